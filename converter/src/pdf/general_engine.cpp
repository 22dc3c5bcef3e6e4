// The general document engine's PDF converter, on the poppler text library.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "converter/src/pdf/layout.h"
#include "converter/src/pdf/pdf.h"
#include "converter/src/pdf/text.h"

namespace navoq::converter::pdf {
namespace {

void Discard(const std::string&, void*) {}

EngineOutcome Failure(EngineFailureKind kind, std::string message) {
  EngineOutcome out;
  out.kind = kind;
  out.message = std::move(message);
  return out;
}

}  // namespace

EngineOutcome GeneralPdfToMarkdown(std::string_view data) {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(Discard, nullptr); });

  if (data.size() > static_cast<size_t>(INT_MAX)) {
    return Failure(EngineFailureKind::kResourceLimit, "file too large for the text library");
  }
  // The library reads the caller's bytes in place.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc)
    return Failure(EngineFailureKind::kUnsupported, "the text library cannot open the file");
  // A locked document is never asked for its pages.
  if (doc->is_locked()) return Failure(EngineFailureKind::kEncrypted, "password protected");
  if (doc->pages() != 1) {
    return Failure(EngineFailureKind::kUnsupported, "the text library sees another page count");
  }
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  if (!page)
    return Failure(EngineFailureKind::kUnsupported, "the text library cannot open the page");

  std::vector<poppler::text_box> boxes = page->text_list(poppler::page::text_list_include_font);
  std::vector<TextWord> words;
  words.reserve(boxes.size());
  for (const poppler::text_box& box : boxes) {
    poppler::ustring units = box.text();
    poppler::rectf r = box.bbox();
    TextWord w;
    w.text = Utf16ToUtf8(std::u16string(units.begin(), units.end()));
    w.x0 = r.left();
    w.y0 = r.top();
    w.x1 = r.right();
    w.y1 = r.bottom();
    w.font_size = box.has_font_info() ? box.get_font_size() : 0;
    w.space_after = box.has_space_after();
    words.push_back(std::move(w));
  }

  std::string markdown = LayoutMarkdown(words);
  TextQuality quality = MeasureText(markdown);
  if (quality.empty()) {
    EngineOutcome out = Failure(EngineFailureKind::kNeedsOcr, "the page has no text");
    out.ocr_pages = {1};
    out.page_count = 1;
    return out;
  }
  if (quality.garbled()) {
    return Failure(EngineFailureKind::kUnsupported,
                   "the page's text maps to no readable characters");
  }
  EngineOutcome out;
  out.ok = true;
  out.markdown = std::move(markdown);
  return out;
}

}  // namespace navoq::converter::pdf
