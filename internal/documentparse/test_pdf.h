// PDF files made by the tests: text pages in a standard font, pages holding only an image,
// pages of Chinese text (a Type0 font with a ToUnicode map, no font program needed for text),
// and encrypted copies written by qpdf.
#pragma once

#include <string>
#include <vector>

namespace navoq::documentparse::testpdf {

struct Page {
  enum class Kind { kText, kImage, kCJK } kind = Kind::kText;
  // kText: lines of Latin-1 text; kCJK: lines of UTF-8 text (BMP characters only).
  std::vector<std::string> lines;
};

inline Page Text(std::vector<std::string> lines) {
  return Page{Page::Kind::kText, std::move(lines)};
}
inline Page Image() { return Page{Page::Kind::kImage, {}}; }
inline Page CJK(std::vector<std::string> lines) { return Page{Page::Kind::kCJK, std::move(lines)}; }

std::string Build(const std::vector<Page>& pages);
// The file rewritten with an encryption dictionary (AES-256); an empty user password still
// encrypts.
std::string Encrypt(const std::string& pdf, const char* user_password);

}  // namespace navoq::documentparse::testpdf
