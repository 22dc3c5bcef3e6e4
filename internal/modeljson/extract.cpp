#include "internal/modeljson/extract.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/modeljson/repair.h"

namespace navoq::modeljson {

namespace {

// Longest piece of the offending token quoted in a parse error. The parser quotes the whole
// token it was reading, which for an unterminated string is the rest of the reply.
constexpr std::size_t kMaxTokenRunes = 40;

// Records the type of the top-level value, or the first parse error, without building a
// document.
class CheckSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Root = JSONCheck::Root;

  explicit CheckSax(std::size_t text_size) : text_size_(text_size) {}

  JSONCheck Result() && {
    if (!failed_) check_.root = root_;
    return std::move(check_);
  }

  bool null() override { return Note(Root::kNull); }
  bool boolean(bool) override { return Note(Root::kBoolean); }
  bool number_integer(number_integer_t) override { return Note(Root::kNumber); }
  bool number_unsigned(number_unsigned_t) override { return Note(Root::kNumber); }
  bool number_float(number_float_t, const string_t&) override { return Note(Root::kNumber); }
  bool string(string_t&) override { return Note(Root::kString); }
  bool binary(binary_t&) override { return Note(Root::kString); }
  bool start_object(std::size_t) override { return Note(Root::kObject); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return Note(Root::kArray); }
  bool end_array() override { return true; }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    failed_ = true;
    check_.root = Root::kInvalid;
    check_.offset = position < text_size_ ? position : text_size_;
    check_.error = Message(ex.what(), last_token);
    return false;
  }

 private:
  bool Note(Root r) {
    if (!seen_) {
      seen_ = true;
      root_ = r;
    }
    return true;
  }

  // The parser's message without its "[json.exception.parse_error.101] " tag, with the quoted
  // token cut short.
  static std::string Message(std::string_view what, const std::string& last_token) {
    std::string msg(what);
    if (msg.starts_with("[json.exception.")) {
      if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
    }
    if (core::RuneCount(last_token) > kMaxTokenRunes) {
      std::string quoted = "'" + last_token + "'";
      if (auto at = msg.find(quoted); at != std::string::npos) {
        std::string cut =
            "'" + core::ToValidUTF8(core::TruncateRunes(last_token, kMaxTokenRunes)) + "…'";
        msg.replace(at, quoted.size(), cut);
      }
    }
    return core::ToValidUTF8(msg);
  }

  std::size_t text_size_;
  JSONCheck check_;
  Root root_ = Root::kInvalid;
  bool seen_ = false;
  bool failed_ = false;
};

constexpr char32_t kLeftSingleQuote = 0x2018;
constexpr char32_t kRightSingleQuote = 0x2019;
constexpr char32_t kLeftDoubleQuote = 0x201C;
constexpr char32_t kRightDoubleQuote = 0x201D;

Extraction Invalid(const JSONCheck& first) {
  Extraction e;
  e.status = Extraction::Status::kInvalid;
  if (first.root == JSONCheck::Root::kInvalid) {
    e.error = first.error;
    e.offset = first.offset;
    e.syntax = true;
  } else {
    e.error = "type error: expected a JSON object, got ";
    switch (first.root) {
      case JSONCheck::Root::kArray:
        e.error += "array";
        break;
      case JSONCheck::Root::kString:
        e.error += "string";
        break;
      case JSONCheck::Root::kNumber:
        e.error += "number";
        break;
      default:
        e.error += "boolean";
        break;
    }
  }
  return e;
}

}  // namespace

JSONCheck CheckJSON(std::string_view text) {
  // The parser skips a leading byte-order mark, but only white space may surround the object.
  if (text.starts_with("\xEF\xBB\xBF")) {
    JSONCheck check;
    check.root = JSONCheck::Root::kInvalid;
    check.offset = 1;
    check.error = "parse error at byte 1: unexpected byte-order mark";
    return check;
  }
  CheckSax sax(text.size());
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  JSONCheck check = std::move(sax).Result();
  // The parser takes a NUL byte outside a string for the end of the input and would accept
  // "{}\0anything"; inside a string it is refused as a control character before this point.
  if (check.root != JSONCheck::Root::kInvalid) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      check.root = JSONCheck::Root::kInvalid;
      check.offset = nul + 1;
      check.error = "parse error at byte " + std::to_string(nul + 1) + ": unexpected NUL character";
    }
  }
  return check;
}

bool completeContainers(std::string_view text) {
  char32_t closing_quote = 0;  // 0 while outside a quote
  std::vector<char> open;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = core::DecodeRune(text.substr(i));
    if (closing_quote != 0) {
      i += n;
      if (c == '\\') {
        if (i < text.size()) i += core::DecodeRune(text.substr(i)).second;
      } else if (c == closing_quote) {
        closing_quote = 0;
      }
      continue;
    }
    switch (c) {
      case '/':
        if (text.substr(i, 2) == "//") {
          auto lf = text.find('\n', i + 2);
          i = lf == std::string_view::npos ? text.size() : lf + 1;
          continue;
        }
        if (text.substr(i, 2) == "/*") {
          auto end = text.find("*/", i + 2);
          if (end == std::string_view::npos) return false;
          i = end + 2;
          continue;
        }
        break;
      case '"':
      case '\'':
        closing_quote = c;
        break;
      case kLeftSingleQuote:
        closing_quote = kRightSingleQuote;
        break;
      case kLeftDoubleQuote:
        closing_quote = kRightDoubleQuote;
        break;
      case '.':
        if (text.substr(i, 3) == "...") return false;
        break;
      case '{':
      case '[':
        open.push_back(static_cast<char>(c));
        break;
      case '}':
      case ']':
        if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return false;
        open.pop_back();
        break;
      default:
        break;
    }
    i += n;
  }
  return closing_quote == 0 && open.empty();
}

Extraction ExtractObject(std::string_view reply) {
  JSONCheck first = CheckJSON(reply);
  if (first.root == JSONCheck::Root::kObject) {
    Extraction e;
    e.status = Extraction::Status::kPlain;
    e.text = std::string(reply);
    return e;
  }
  if (first.root == JSONCheck::Root::kNull) {
    Extraction e;
    e.status = Extraction::Status::kNull;
    return e;
  }

  std::string_view candidate = core::TrimSpace(reply);
  // Only these two exact openings count as a fence; "```JSON", "```json \n" or another language
  // name leave the text as it is.
  if (candidate.starts_with("```json\n") || candidate.starts_with("```\n")) {
    std::size_t body = candidate.find('\n') + 1;
    if (!candidate.ends_with("```") || candidate.size() < body + 3) return Invalid(first);
    candidate = core::TrimSpace(candidate.substr(body, candidate.size() - 3 - body));
  }
  if (candidate.empty() || candidate.size() > kMaxRepairBytes || candidate.front() != '{' ||
      candidate.back() != '}' || !completeContainers(candidate)) {
    return Invalid(first);
  }

  std::optional<std::string> repaired = Repair(candidate);
  if (!repaired || CheckJSON(*repaired).root != JSONCheck::Root::kObject) return Invalid(first);
  Extraction e;
  e.status = Extraction::Status::kRepaired;
  e.text = std::move(*repaired);
  return e;
}

}  // namespace navoq::modeljson
