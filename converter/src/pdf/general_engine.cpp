// The general document engine's PDF converter, on the poppler text library: the words of its
// text output device, laid out as Markdown. The device counts the page's work and, once a bound
// of limits.h is passed, stops drawing: every further form is skipped, every further character
// dropped and the content parser told to stop, so the page ends as resourceLimit at once.
#include <poppler/GfxFont.h>
#include <poppler/GfxState.h>
#include <poppler/PDFDoc.h>
#include <poppler/TextOutputDev.h>

#include <memory>
#include <unordered_set>

#include "converter/src/pdf/document.h"
#include "converter/src/pdf/layout.h"
#include "converter/src/pdf/limits.h"
#include "converter/src/pdf/pdf.h"
#include "converter/src/pdf/text.h"

namespace navoq::converter::pdf {
namespace {

class BoundedTextDev final : public TextOutputDev {
 public:
  BoundedTextDev() : TextOutputDev(nullptr, false, 0, false, false) {}

  bool exhausted() const { return exhausted_; }

  // Asked before each form is entered: once exhausted, forms go to drawForm, which does nothing.
  bool useDrawForm() override { return exhausted_; }
  void drawForm(Ref) override {}
  void beginForm(Ref id) override {
    if (++forms_ > kMaxFormsDrawn) exhausted_ = true;
    TextOutputDev::beginForm(id);
  }

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x,
                double origin_y, CharCode c, int bytes, const Unicode* u, int u_len) override {
    if (exhausted_) return;
    if (++chars_ > static_cast<long>(kMaxCharsDrawn)) {
      exhausted_ = true;
      return;
    }
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, c, bytes, u, u_len);
  }

  // The text library looks each font change up among every font it has seen, and a form's
  // fonts are new objects each time the form is drawn: the work of those look-ups is bounded.
  void updateFont(GfxState* state) override {
    if (exhausted_) return;
    fonts_seen_.insert(state->getFont().get());
    font_lookups_ += static_cast<long>(fonts_seen_.size());
    if (font_lookups_ > kMaxFontLookups) {
      exhausted_ = true;
      return;
    }
    TextOutputDev::updateFont(state);
  }

  // The content parser calls this after every eleventh operator of a stream.
  static bool Abort(void* self) {
    auto* dev = static_cast<BoundedTextDev*>(self);
    dev->operators_ += 11;
    if (dev->operators_ > kMaxOperators) dev->exhausted_ = true;
    return dev->exhausted_;
  }

 private:
  long forms_ = 0, chars_ = 0, operators_ = 0, font_lookups_ = 0;
  std::unordered_set<const GfxFont*> fonts_seen_;
  bool exhausted_ = false;
};

EngineOutcome Failure(FailureKind kind, std::string message) {
  EngineOutcome out;
  out.failure = kind;
  out.message = std::move(message);
  return out;
}

}  // namespace

EngineOutcome GeneralPdfToMarkdown(Document& doc) {
  PDFDoc& pdf = doc.pdf();
  if (pdf.getNumPages() != 1) {
    return Failure(FailureKind::kUnsupported, "the text library sees another page count");
  }
  if (pdf.getPage(1) == nullptr) {
    return Failure(FailureKind::kUnsupported, "the text library cannot open the page");
  }

  BoundedTextDev dev;
  pdf.displayPageSlice(&dev, 1, 72, 72, 0, false, false, false, -1, -1, -1, -1,
                       BoundedTextDev::Abort, &dev);
  if (dev.exhausted()) {
    return Failure(FailureKind::kResourceLimit, "the page's drawing exceeds the work bounds");
  }

  std::vector<TextWord> words;
  if (std::unique_ptr<TextWordList> list = dev.makeWordList()) {
    words.reserve(static_cast<size_t>(list->getLength()));
    for (int i = 0; i < list->getLength(); ++i) {
      ::TextWord* word = list->get(i);
      TextWord w;
      w.text.reserve(static_cast<size_t>(word->getLength()));
      for (int c = 0; c < word->getLength(); ++c) AppendUtf8(w.text, *word->getChar(c));
      word->getBBox(&w.x0, &w.y0, &w.x1, &w.y1);
      w.font_size = word->getFontSize();
      w.space_after = word->hasSpaceAfter();
      words.push_back(std::move(w));
    }
  }

  std::string markdown = LayoutMarkdown(words);
  TextQuality quality = MeasureText(markdown);
  if (quality.empty()) {
    EngineOutcome out = Failure(FailureKind::kNeedsOcr, "the page has no text");
    out.ocr_pages = {1};
    out.page_count = 1;
    return out;
  }
  if (quality.garbled()) {
    return Failure(FailureKind::kUnsupported, "the page's text maps to no readable characters");
  }
  EngineOutcome out;
  out.ok = true;
  out.markdown = std::move(markdown);
  return out;
}

}  // namespace navoq::converter::pdf
