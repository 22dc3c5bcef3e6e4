// PDF fixtures written byte by byte for the tests: numbered objects, a correct cross-reference
// table and a trailer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace navoq::converter::pdf::testing {

class PdfBuilder {
 public:
  // Adds an object and returns its number (1, 2, ...).
  int Add(std::string body);
  // Reserves a number whose body is set later.
  int Reserve() { return Add("null"); }
  void Set(int number, std::string body) {
    objects_.at(static_cast<size_t>(number - 1)) = std::move(body);
  }
  int size() const { return static_cast<int>(objects_.size()); }

  // The whole file; `trailer` holds the trailer's entries besides /Size, e.g. "/Root 1 0 R".
  std::string Build(std::string_view trailer) const;

 private:
  std::vector<std::string> objects_;
};

std::string Ref(int number);

// A stream object body holding `data` unfiltered, with `dict` entries besides /Length.
std::string Stream(std::string_view data, std::string_view dict = "");

// A one-page file: catalog, pages node with a US-letter box, the page with `page_extra` entries
// (e.g. "/Contents 4 0 R") and the resources dictionary `resources`. `content` (if not empty)
// becomes the page's content stream.
std::string OnePage(std::string_view content, std::string_view resources = "<< >>",
                    std::string_view page_extra = "");

// Resources naming /F1 as Helvetica in WinAnsiEncoding (no font program needed for text).
std::string HelveticaResources();

// The file rewritten by the object writer with an encryption dictionary; `r6` selects AES-256
// (R6) over RC4-128 (R4).
std::string Encrypt(const std::string& pdf, const char* user_password, bool r6);

}  // namespace navoq::converter::pdf::testing
