#include "internal/modeljson/repair.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "internal/core/text.h"
#include "internal/modeljson/extract.h"

namespace navoq::modeljson {

namespace {

constexpr char32_t kLeftSingleQuote = 0x2018;
constexpr char32_t kRightSingleQuote = 0x2019;
constexpr char32_t kLeftDoubleQuote = 0x201C;
constexpr char32_t kRightDoubleQuote = 0x201D;

// The mark that closes a string opened by `c`, or 0 when `c` opens none.
char32_t ClosingQuote(char32_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\'':
      return '\'';
    case kLeftSingleQuote:
      return kRightSingleQuote;
    case kLeftDoubleQuote:
      return kRightDoubleQuote;
    default:
      return 0;
  }
}

bool IsQuoteMark(char32_t c) {
  return c == '"' || c == '\'' || c == kLeftSingleQuote || c == kRightSingleQuote ||
         c == kLeftDoubleQuote || c == kRightDoubleQuote;
}

bool IsInvalidByte(char32_t c, std::size_t n) { return c == core::kRuneError && n == 1; }

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Characters of a bare word: an unquoted key or a constant such as True. Letters and digits of any
// script (keys are often Chinese), "_", "$" and "-"; never white space, quotes, punctuation of
// the JSON grammar or an invalid byte.
bool IsWordRune(char32_t c, std::size_t n) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '$' ||
           c == '-';
  }
  return !IsInvalidByte(c, n) && !core::IsSpace(c) && !IsQuoteMark(c);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at the start of `s`, or -1.
int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = HexValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

class Repairer {
 public:
  explicit Repairer(std::string_view in) : in_(in) { out_.reserve(in.size() + 16); }

  std::optional<std::string> Run() {
    while (true) {
      if (!SkipSpaceAndComments()) return std::nullopt;
      if (pos_ >= in_.size()) break;
      auto [c, n] = core::DecodeRune(in_.substr(pos_));
      // Every branch either consumes input or fails, except the missing comma, which only
      // changes the state to one that must consume.
      switch (state_) {
        case State::kDone:
          return std::nullopt;
        case State::kColon:
          if (c != ':') return std::nullopt;
          out_ += ':';
          ++pos_;
          state_ = State::kValue;
          break;
        case State::kKey:
          if (c == '}') {
            if (!Close('}')) return std::nullopt;
          } else if (char32_t closing = ClosingQuote(c); closing != 0) {
            BeginItem();
            pos_ += n;
            if (!ReadString(closing)) return std::nullopt;
            state_ = State::kColon;
          } else if (IsWordRune(c, n) && c != '-') {
            BeginItem();
            std::string_view word = ReadWord();
            out_ += '"';
            out_ += word;
            out_ += '"';
            state_ = State::kColon;
          } else {
            return std::nullopt;
          }
          break;
        case State::kElement:
          if (c == ']') {
            if (!Close(']')) return std::nullopt;
            break;
          }
          BeginItem();
          if (!StartValue(c, n)) return std::nullopt;
          break;
        case State::kValue:
          if (!StartValue(c, n)) return std::nullopt;
          break;
        case State::kAfterValue:
          if (c == ',') {
            ++pos_;
            state_ = stack_.back().object ? State::kKey : State::kElement;
          } else if (c == '}' || c == ']') {
            if (!Close(static_cast<char>(c))) return std::nullopt;
          } else {
            // No comma, but the next member or element begins here.
            state_ = stack_.back().object ? State::kKey : State::kElement;
          }
          break;
      }
    }
    if (state_ != State::kDone) return std::nullopt;
    return std::move(out_);
  }

 private:
  enum class State {
    kValue,       // a value must follow: the top level, or after a key's colon
    kElement,     // in an array after "[" or ",": an element or "]"
    kKey,         // in an object after "{" or ",": a key or "}"
    kColon,       // after a key
    kAfterValue,  // in a container after a value: ",", the closing bracket, or the next item
    kDone,        // the top-level value is complete
  };
  struct Frame {
    bool object;
    bool has_items;
  };

  // Skips JSON and Unicode white space and comments; false on an unterminated block comment.
  bool SkipSpaceAndComments() {
    while (pos_ < in_.size()) {
      char ch = in_[pos_];
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
        ++pos_;
        continue;
      }
      if (ch == '/' && pos_ + 1 < in_.size()) {
        if (in_[pos_ + 1] == '/') {
          auto lf = in_.find('\n', pos_ + 2);
          pos_ = lf == std::string_view::npos ? in_.size() : lf + 1;
          continue;
        }
        if (in_[pos_ + 1] == '*') {
          auto end = in_.find("*/", pos_ + 2);
          if (end == std::string_view::npos) return false;
          pos_ = end + 2;
          continue;
        }
      }
      if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\v' || ch == '\f') {
        auto [c, n] = core::DecodeRune(in_.substr(pos_));
        if (!IsInvalidByte(c, n) && core::IsSpace(c)) {
          pos_ += n;
          continue;
        }
      }
      break;
    }
    return true;
  }

  // Writes the comma that separates a new member or element from the one before it.
  void BeginItem() {
    Frame& top = stack_.back();
    if (top.has_items) out_ += ',';
    top.has_items = true;
  }

  void EndValue() { state_ = stack_.empty() ? State::kDone : State::kAfterValue; }

  bool Close(char bracket) {
    if (stack_.empty() || stack_.back().object != (bracket == '}')) return false;
    stack_.pop_back();
    out_ += bracket;
    ++pos_;
    EndValue();
    return true;
  }

  bool StartValue(char32_t c, std::size_t n) {
    if (c == '{' || c == '[') {
      bool object = c == '{';
      stack_.push_back(Frame{object, false});
      out_ += static_cast<char>(c);
      ++pos_;
      state_ = object ? State::kKey : State::kElement;
      return true;
    }
    if (char32_t closing = ClosingQuote(c); closing != 0) {
      pos_ += n;
      if (!ReadString(closing)) return false;
    } else if (IsDigit(c) || c == '-') {
      if (!ReadNumber()) return false;
    } else if (IsWordRune(c, n)) {
      std::string_view word = ReadWord();
      if (word == "true" || word == "True") {
        out_ += "true";
      } else if (word == "false" || word == "False") {
        out_ += "false";
      } else if (word == "null" || word == "None") {
        out_ += "null";
      } else {
        return false;
      }
    } else {
      return false;
    }
    EndValue();
    return true;
  }

  std::string_view ReadWord() {
    std::size_t start = pos_;
    while (pos_ < in_.size()) {
      auto [c, n] = core::DecodeRune(in_.substr(pos_));
      if (!IsWordRune(c, n)) break;
      pos_ += n;
    }
    return in_.substr(start, pos_ - start);
  }

  bool ReadNumber() {
    std::size_t start = pos_;
    while (pos_ < in_.size()) {
      char ch = in_[pos_];
      if (!(IsDigit(ch) || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E')) break;
      ++pos_;
    }
    std::string number(in_.substr(start, pos_ - start));
    // A number the JSON parser would overflow is no repair.
    if (!IsJSONNumber(number) || std::isinf(std::strtod(number.c_str(), nullptr))) return false;
    out_ += number;
    return true;
  }

  // Reads a string whose opening quote has been consumed, up to `closing`, and writes it as a JSON
  // string.
  bool ReadString(char32_t closing) {
    out_ += '"';
    while (pos_ < in_.size()) {
      auto [c, n] = core::DecodeRune(in_.substr(pos_));
      if (c == closing && !IsInvalidByte(c, n)) {
        pos_ += n;
        out_ += '"';
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return false;
        ReadEscape(closing);
        continue;
      }
      AppendStringRune(c, n);
      pos_ += n;
    }
    return false;
  }

  // Handles the character after a backslash (at pos_).
  void ReadEscape(char32_t closing) {
    char ch = in_[pos_];
    switch (ch) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        out_ += '\\';
        out_ += ch;
        ++pos_;
        return;
      case 'u':
        if (ReadUnicodeEscape()) return;
        break;
      default: {
        auto [c, n] = core::DecodeRune(in_.substr(pos_));
        if (IsQuoteMark(c) || c == closing) {
          // An escaped quote mark: the mark itself, which needs no escape in a JSON string.
          AppendStringRune(c, n);
          pos_ += n;
          return;
        }
        break;
      }
    }
    // Not an escape JSON knows: keep the backslash as a character and read what follows it as
    // ordinary text.
    out_ += "\\\\";
  }

  // Reads "uXXXX" at pos_; false (nothing consumed) when four hex digits do not follow. A lone
  // surrogate, which the JSON parser refuses, becomes U+FFFD.
  bool ReadUnicodeEscape() {
    int v = Hex4(in_.substr(pos_ + 1));
    if (v < 0) return false;
    if (v >= 0xD800 && v <= 0xDBFF && in_.substr(pos_ + 5, 2) == "\\u") {
      int low = Hex4(in_.substr(pos_ + 7));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out_ += '\\';
        out_ += in_.substr(pos_, 11);
        pos_ += 11;
        return true;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      out_ += "\\ufffd";
    } else {
      out_ += '\\';
      out_ += in_.substr(pos_, 5);
    }
    pos_ += 5;
    return true;
  }

  void AppendStringRune(char32_t c, std::size_t n) {
    if (IsInvalidByte(c, n)) {
      core::AppendRune(out_, core::kRuneError);
      return;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\r':
        out_ += "\\r";
        return;
      case '\t':
        out_ += "\\t";
        return;
      default:
        break;
    }
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out_ += "\\u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 0xF];
      return;
    }
    out_ += in_.substr(pos_, n);
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<Frame> stack_;
  State state_ = State::kValue;
};

}  // namespace

std::optional<std::string> Repair(std::string_view text) {
  if (CheckJSON(text).root != JSONCheck::Root::kInvalid) return std::string(text);
  return Repairer(text).Run();
}

}  // namespace navoq::modeljson
