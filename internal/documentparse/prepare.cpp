/*
 * Turns one uploaded document into Markdown units. prepare checks the input and picks a route from
 * the extension: Markdown goes straight to the unit callback, and any other format has its bytes
 * written into a fresh task directory, where either the converter runs once or the PDF route takes
 * over. A preparation object carries the context, the running Markdown total and the last reported
 * page across its stage, convert and deliver calls. The converter's stdout is read by
 * parseConversion through resultReader, a strict JSON scanner, and then strictString, integer and
 * pageList check each member's raw text.
 */
#include "internal/documentparse/prepare.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "internal/core/text.h"
#include "internal/documentparse/files.h"
#include "internal/documentparse/preparation.h"
#include "internal/documentparse/runner.h"
#include "internal/documentparse/task_directory.h"

namespace navoq::documentparse {
namespace detail {
namespace {

// Matched against the lower-cased extension, so every entry must be lower case; md, markdown and
// pdf are matched separately in supportedFormat.
constexpr std::array<std::string_view, 20> kConverterFormats = {
    "csv",  "doc",  "docm", "docx", "epub", "odp", "ods", "odt",  "pot",  "pps",
    "ppsm", "ppsx", "ppt",  "pptm", "pptx", "rtf", "xls", "xlsb", "xlsm", "xlsx"};

// Every converter answer that is off the expected format becomes this one error; the tests show
// its code is not treated as permanent.
core::Error protocolError() { return NewError(kCodeProtocol); }

// The parts of the converter's result line: a strict reader over the JSON grammar that keeps
// the raw text of every top-level member, so duplicates, nulls, trailing data and loose string
// escapes can all be refused.
class resultReader {
 public:
  explicit resultReader(std::string_view s) : s_(s) {}

  // The kind is set from the value's first character, before the rest of the value is read.
  enum class kind { kString, kNumber, kBool, kNull, kArray, kObject };
  struct member {
    std::string name;
    // The exact text of the value with no surrounding white space, as a view into the reader's
    // input, so that input must outlive the members.
    std::string_view raw;
    kind k = kind::kNull;
  };

  // The members of the one object the text holds, or false.
  bool readObject(std::vector<member>& out) {
    ws();
    if (!eat('{')) return false;
    ws();
    // An empty object is accepted only when nothing but white space follows it.
    if (eat('}')) return atEnd();
    while (true) {
      ws();
      member m;
      if (!string(&m.name)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      // start marks where the value begins, so raw covers exactly the value's text once value()
      // has advanced i_.
      size_t start = i_;
      if (!value(&m.k, 0)) return false;
      m.raw = s_.substr(start, i_ - start);
      out.push_back(std::move(m));
      ws();
      if (eat(',')) continue;
      // The object must end the text, so a second value after it, as in `{...} {}`, fails.
      if (eat('}')) return atEnd();
      return false;
    }
  }

  // Decodes one JSON string at the start of `raw`; a lone surrogate escape decodes as U+FFFD.
  static bool decodeString(std::string_view raw, std::string* out) {
    // A fresh reader over raw, so the string must fill the whole of raw; any character after the
    // closing quote fails.
    resultReader r(raw);
    return r.string(out) && r.i_ == raw.size();
  }

 private:
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }
  // Skips only the four JSON white-space characters; other white space is left for the grammar to
  // refuse.
  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a truncated word such as "tru" compares unequal
    // instead of reading past the end.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Needs four hex digits and advances i_ only on success; for example "00e9" gives 0xE9.
  bool hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[i_ + k]);
      if (h < 0) return false;
      *v = (*v << 4) | static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }
  // Writes one code point as 1 to 4 bytes; for example 0xE9 is below 0x800 and becomes 0xC3 0xA9.
  // A null out only validates.
  static void appendUTF8(std::string* out, uint32_t cp) {
    if (out == nullptr) return;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // A null out validates without building any text, which is how value() checks strings that are
  // not member names.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      // JSON requires control bytes below 0x20 to be escaped, so a raw one fails the string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          if (out) out->push_back(e);
          break;
        case 'b':
          if (out) out->push_back('\b');
          break;
        case 'f':
          if (out) out->push_back('\f');
          break;
        case 'n':
          if (out) out->push_back('\n');
          break;
        case 'r':
          if (out) out->push_back('\r');
          break;
        case 't':
          if (out) out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            size_t back = i_;
            i_ += 2;
            uint32_t lo;
            if (hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // When the second escape is not a low surrogate, the reader rewinds so that escape
              // is read again on its own and the high one becomes U+FFFD.
              i_ = back;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone low surrogate also decodes as U+FFFD; strictString refuses both lone cases
            // afterwards.
            cp = 0xFFFD;
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // Running out of text before the closing quote fails.
    return false;
  }
  bool number() {
    size_t start = i_;
    eat('-');
    if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
    // A leading zero takes no more digits, so in "01" the 1 is left unread and the enclosing
    // object then fails on it.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // A fraction and an exponent each need at least one digit, so "1." and "1e" fail.
    if (eat('.')) {
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    return i_ > start;
  }
  bool value(kind* k, int depth) {
    // Nesting deeper than 64 levels fails instead of recursing without bound.
    if (depth > 64 || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') {
      *k = kind::kString;
      return string(nullptr);
    }
    if (c == 't' || c == 'f') {
      *k = kind::kBool;
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      *k = kind::kNull;
      return literal("null");
    }
    if (c == '[' || c == '{') {
      bool obj = c == '{';
      *k = obj ? kind::kObject : kind::kArray;
      ++i_;
      ws();
      // Empty container, as in [] or {}.
      if (eat(obj ? '}' : ']')) return true;
      while (true) {
        ws();
        if (obj) {
          if (!string(nullptr)) return false;
          ws();
          if (!eat(':')) return false;
          ws();
        }
        kind inner;
        if (!value(&inner, depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        // After each element only a comma or the closing bracket may follow; a trailing comma
        // fails because another element is then required.
        return eat(obj ? '}' : ']');
      }
    }
    *k = kind::kNumber;
    return number();
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A JSON string whose every \u escape is well formed and whose surrogate escapes come in
// high-low pairs; the decoded text.
std::optional<std::string> strictString(std::string_view raw) {
  // Also refuses any non-string value, which is how callers check that a member holds a string.
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  std::string decoded;
  // decodeString has already validated and decoded the text, mapping lone surrogates to U+FFFD;
  // the loop below refuses those cases on the raw escapes.
  if (!resultReader::decodeString(raw, &decoded)) return std::nullopt;
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (raw[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    auto code = [&](size_t at) -> int {
      if (at + 6 > raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return -1;
      int v = 0;
      auto [end, ec] = std::from_chars(raw.data() + at + 2, raw.data() + at + 6, v, 16);
      return ec == std::errc() && end == raw.data() + at + 6 ? v : -1;
    };
    int cp = code(i);
    if (cp < 0) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int lo = code(i + 6);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // 11 plus the loop's own step moves past both six-character escapes of the pair.
      i += 11;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    } else {
      // 5 plus the loop's step moves past one six-character escape.
      i += 5;
    }
  }
  return decoded;
}

// A JSON integer (no fraction or exponent) that fits an int.
std::optional<int64_t> integer(std::string_view raw) {
  // raw is already valid JSON text. A fraction or an exponent stops from_chars before the end, so
  // "1.0" fails, and values outside int are refused.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size() || v < INT_MIN || v > INT_MAX) {
    return std::nullopt;
  }
  return v;
}

// "pages": an array of integers, each above 0.
std::optional<std::vector<int64_t>> pageList(std::string_view raw) {
  std::vector<int64_t> pages;
  // Starts just past the '[' that the caller has confirmed by checking for kind kArray.
  size_t i = 1;
  auto skip = [&] {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r'))
      ++i;
  };
  skip();
  if (i < raw.size() && raw[i] == ']') return pages;
  while (i < raw.size()) {
    skip();
    size_t start = i;
    // A token runs to the next separator, so a nested value such as [[1]] yields "[1", which
    // integer refuses.
    while (i < raw.size() && raw[i] != ',' && raw[i] != ']' && raw[i] != ' ' && raw[i] != '\t' &&
           raw[i] != '\n' && raw[i] != '\r') {
      ++i;
    }
    auto v = integer(raw.substr(start, i - start));
    // Zero and negative pages are refused, so [0] fails.
    if (!v || *v <= 0) return std::nullopt;
    pages.push_back(*v);
    skip();
    if (i < raw.size() && raw[i] == ',') {
      ++i;
      continue;
    }
    if (i < raw.size() && raw[i] == ']') return pages;
    return std::nullopt;
  }
  // Text that ends without a closing ']' fails.
  return std::nullopt;
}

std::string absolutePath(const std::string& dir) {
  // Absolute and empty paths are returned unchanged; an empty one then fails the directory check
  // in prepare.
  if (dir.empty() || dir.front() == '/') return dir;
  char buf[PATH_MAX + 1];
  // A getcwd failure returns "", which prepare reports as an io error.
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  std::string out(buf);
  std::string_view rest = dir;
  // For example, with the working directory /a, "./work" becomes "/a/work".
  if (rest.starts_with("./")) rest.remove_prefix(2);
  return out + "/" + std::string(rest);
}

}  // namespace

std::string supportedFormat(std::string_view file_name) {
  // Trailing white space is stripped first, so "Report.DOCX " yields "docx".
  while (!file_name.empty() && std::isspace(static_cast<unsigned char>(file_name.back()))) {
    file_name.remove_suffix(1);
  }
  size_t slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // The dot is searched for only in the last element, so "dir.docx/file" has none. For "a." the
  // extension is empty and matches no format, while ".md" gives "md".
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "md" || ext == "markdown" || ext == "pdf") return ext;
  for (std::string_view f : kConverterFormats) {
    if (ext == f) return ext;
  }
  return "";
}

core::Result<conversion> parseConversion(std::string_view output) {
  // Size is checked before anything else, so an oversized answer is a resource limit, not a
  // protocol error.
  if (output.size() > kConversionStdoutLimit) return core::Fail(NewError(kCodeResourceLimit));
  // UTF-8 is checked over the whole line up front, so string decoding needs no byte checks of its
  // own.
  if (!core::ValidUTF8(output)) return core::Fail(protocolError());
  std::vector<resultReader::member> members;
  if (!resultReader(output).readObject(members)) return core::Fail(protocolError());

  const resultReader::member *ok = nullptr, *code = nullptr, *pages = nullptr, *engine = nullptr,
                             *markdown = nullptr, *page_count = nullptr;
  for (const auto& m : members) {
    const resultReader::member** slot = m.name == "ok"          ? &ok
                                        : m.name == "code"      ? &code
                                        : m.name == "pages"     ? &pages
                                        : m.name == "engine"    ? &engine
                                        : m.name == "markdown"  ? &markdown
                                        : m.name == "pageCount" ? &page_count
                                                                : nullptr;
    // Each member must be known, appear once and not be null; even "pages":null fails.
    if (slot == nullptr || *slot != nullptr || m.k == resultReader::kind::kNull) {
      return core::Fail(protocolError());
    }
    *slot = &m;
  }
  if (ok == nullptr || ok->k != resultReader::kind::kBool) return core::Fail(protocolError());

  // ok has kind kBool, so its raw text is either "true" or "false".
  if (ok->raw == "true") {
    // ok, markdown and engine are all present and none is repeated, so a size of exactly 3 means
    // no other member is present.
    if (members.size() != 3 || markdown == nullptr || engine == nullptr) {
      return core::Fail(protocolError());
    }
    auto md = strictString(markdown->raw);
    auto eng = strictString(engine->raw);
    if (!md || !eng || (*eng != kEngineDocument && *eng != kEngineSpreadsheet)) {
      return core::Fail(protocolError());
    }
    // The limit is measured on the decoded text, not on the escaped raw form.
    if (md->size() > kMaxUnitMarkdown) return core::Fail(NewError(kCodeResourceLimit));
    return conversion{std::move(*md), false};
  }

  // A failure line must carry a code and must not carry markdown or engine.
  if (markdown != nullptr || engine != nullptr || code == nullptr) {
    return core::Fail(protocolError());
  }
  auto c = strictString(code->raw);
  if (!c) return core::Fail(protocolError());
  std::optional<std::vector<int64_t>> page_list;
  if (pages != nullptr) {
    if (pages->k != resultReader::kind::kArray) return core::Fail(protocolError());
    page_list = pageList(pages->raw);
    if (!page_list) return core::Fail(protocolError());
  }
  std::optional<int64_t> count;
  if (page_count != nullptr) {
    count = integer(page_count->raw);
    if (!count || *count < 0) return core::Fail(protocolError());
  }
  // The converter's own failure codes become Errors with that code; any pages and pageCount are
  // checked but then ignored.
  if (*c == kCodeIO || *c == kCodeEncrypted || *c == kCodeMalformed || *c == kCodeMissingPart ||
      *c == kCodeUnsupported || *c == kCodeResourceLimit) {
    return core::Fail(NewError(*c));
  }
  // needsOcr is accepted only as pages [1] with pageCount 1; every other needsOcr form, and any
  // unknown code, falls through to protocol.
  if (*c == "needsOcr" && page_list && *page_list == std::vector<int64_t>{1} && count &&
      *count == 1) {
    return conversion{std::nullopt, true};
  }
  return core::Fail(protocolError());
}

void preparation::setTaskDirectory(const std::string& dir) {
  // Later calls that pass ctx_ carry the task directory under taskDirectoryKey.
  ctx_ = core::WithValue(ctx_, taskDirectoryKey, dir);
}

core::Status preparation::stage(std::string_view name) {
  // The context is checked both before and after the callback, so a cancellation during progress
  // reporting is reported.
  if (auto e = ctx_.Err()) return core::Fail(*e);
  // Saved so that deliver reports its progress under the current stage.
  stage_ = std::string(name);
  if (on_stage_) on_stage_(stage_, last_page_, page_total_);
  if (auto e = ctx_.Err()) return core::Fail(*e);
  return core::Ok();
}

core::Status preparation::deliver(int page, const std::optional<std::string>& markdown,
                                  const std::string& image_path, const std::vector<Asset>& assets) {
  if (auto e = ctx_.Err()) return core::Fail(*e);
  if (markdown) {
    // The second test is written as a subtraction so it cannot overflow. For example, with
    // 15728640 bytes already delivered only 1048576 remain, so a 2 MiB unit fails even though it
    // is within the per-unit limit.
    if (markdown->size() > kMaxUnitMarkdown ||
        markdown->size() > kMaxDocumentMarkdown - markdown_total_) {
      return core::Fail(NewError(kCodeResourceLimit));
    }
    if (!core::ValidUTF8(*markdown)) return core::Fail(NewError(kCodeMalformed));
    // Counted before the callback runs, whatever the callback then returns.
    markdown_total_ += markdown->size();
  }
  core::Status delivered = on_unit_(page, markdown, image_path, assets);
  // last_page_ and the progress report move only when the callback succeeds, so a failed unit is
  // never reported as done.
  if (delivered) {
    last_page_ = page;
    if (on_stage_) on_stage_(stage_, page, page_total_);
  }
  // A context error takes precedence over the callback's status; otherwise the callback's status,
  // error included, is returned unchanged.
  if (auto e = ctx_.Err()) return core::Fail(*e);
  return delivered;
}

core::Result<conversion> preparation::convert(const std::string& input, std::string_view format,
                                              const std::string& dir) {
  if (auto e = ctx_.Err()) return core::Fail(*e);
  // Stdout is capped at kConversionStdoutLimit; TRY returns the runner's error, for example
  // commandFailed with the exit code.
  std::string out =
      TRY(runner_.run(ctx_, cfg_.Command, dir, {"--input", input, "--format", std::string(format)},
                      kConversionStdoutLimit));
  // A deadline that ends the run is reported as the context's error, not as whatever its partial
  // output would parse to.
  if (auto e = ctx_.Err()) return core::Fail(*e);
  return parseConversion(out);
}

core::Status prepare(const core::Context& parent, const Config& cfg, commandRunner& runner,
                     std::string_view file_name, std::string_view document,
                     const std::string& work_dir, const StageCallback& on_stage,
                     const UnitCallback& on_unit) {
  // The normalized Timeout bounds the whole call, from the checks through the converter runs and
  // every callback.
  Config c = cfg.normalized();
  auto [ctx, cancel] = core::WithTimeout(parent, c.Timeout);
  if (auto e = ctx.Err()) return core::Fail(*e);
  // Emptiness is checked before the name, so an empty document is malformed whatever its
  // extension.
  if (document.empty()) return core::Fail(NewError(kCodeMalformed));
  if (static_cast<int64_t>(document.size()) > kMaxDocumentBytes) {
    return core::Fail(NewError(kCodeResourceLimit));
  }
  std::string format = supportedFormat(file_name);
  if (format.empty()) return core::Fail(NewError(kCodeUnsupported));
  // on_unit is required, while on_stage may be empty; stage and deliver check it before calling.
  if (!on_unit) return core::Fail(NewError(kCodeIO));

  // The page total starts at 0 for a PDF and at 1 for every other format.
  preparation p(ctx, c, runner, on_stage, on_unit, format == "pdf" ? 0 : 1);
  TRY(p.stage(kStageParsing));

  // Markdown needs neither a work directory nor the converter, and is limited like a single
  // converted unit.
  if (format == "md" || format == "markdown") {
    if (document.size() > kMaxUnitMarkdown) return core::Fail(NewError(kCodeResourceLimit));
    if (!core::ValidUTF8(document)) return core::Fail(NewError(kCodeMalformed));
    return p.deliver(1, std::string(document), "", {});
  }

  std::string dir = absolutePath(work_dir);
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory is refused too.
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::Fail(NewError(kCodeIO));
  }
  std::string task_dir = TRY(makeTempDir(dir, "documentparse-"));
  p.setTaskDirectory(task_dir);
  auto body = [&]() -> core::Status {
    // The name comes from the lower-cased format, so slides.PPTX is written as source.pptx.
    std::string source = task_dir + "/source." + format;
    TRY(writeOwnerOnly(source, document));
    if (auto e = p.ctx().Err()) return core::Fail(*e);
    if (format == "pdf") return p.pdf(source, task_dir);
    conversion conv = TRY(p.convert(source, format, task_dir));
    // A non-PDF document that asks for OCR cannot be prepared.
    if (conv.needs_ocr) return core::Fail(NewError(kCodeUnsupported));
    return p.deliver(1, conv.markdown, "", {});
  };
  // body runs to its end before removeTreeAfter receives its status, so the task directory exists
  // during every converter run and unit callback.
  return removeTreeAfter(body(), task_dir);
}

}  // namespace detail

core::Status Prepare(const core::Context& ctx, const Config& cfg, std::string_view file_name,
                     std::string_view document, const std::string& work_dir,
                     const StageCallback& on_stage, const UnitCallback& on_unit) {
  // detail::prepare takes the runner as a parameter; this entry point always supplies an
  // execRunner.
  detail::execRunner runner;
  return detail::prepare(ctx, cfg, runner, file_name, document, work_dir, on_stage, on_unit);
}

}  // namespace navoq::documentparse
