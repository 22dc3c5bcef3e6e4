/*
 * Writes nlohmann JSON values to text by hand, and parses text into them with a bound on nesting
 * depth. writeValue walks a value recursively, sending numbers to to_chars or AppendJSONFloat and
 * strings to AppendJSONString; it adds newlines and depth times indent spaces only when indent is
 * non-negative. Parsing goes through parseLimited, which drives nlohmann's SAX parser with
 * DepthLimitedSax and turns every failure into an error that leaves out the input text. ParseJSON
 * and ParseOrderedJSON return a discarded value instead of an error.
 */
#include "internal/core/json.h"

#include <charconv>
#include <cmath>

#include "internal/core/text.h"

namespace navoq::core {
namespace {

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, uint32_t c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

template <typename J>
void writeValue(std::string& out, const J& v, const JsonWriteOptions& opts, int depth) {
  // With indent 2 at depth 1 this writes a newline and two spaces. A negative indent gives compact
  // output with no whitespace at all.
  auto newline = [&](int d) {
    if (opts.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * opts.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      // 24 bytes hold any 64-bit integer in decimal, sign included; the longest form is 20
      // characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float:
      AppendJSONFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>(), opts.escape_html);
      return;
    // Binary values have no JSON form, so they are written as null.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeValue(out, e, opts, depth + 1);
      }
      // An empty container closes right after its opening bracket ("[]"). A non-empty one puts its
      // closing bracket on its own line at the parent's depth.
      if (!first) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJSONString(out, it.key(), opts.escape_html);
        out += ':';
        if (opts.indent >= 0) out += ' ';
        writeValue(out, it.value(), opts, depth + 1);
      }
      if (!first) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
            appendU(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = DecodeRune(s.substr(i));
    if (cp == kRuneError && len <= 1) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    // The line and paragraph separators are escaped. Every other valid multibyte sequence is
    // copied byte for byte.
    if (cp == 0x2028 || cp == 0x2029) {
      appendU(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  // Non-zero magnitudes below 1e-6 or at 1e21 and above use scientific notation; everything else,
  // zero included, uses the shortest fixed form. For example, 0.5 gives "0.5" and 1e21 gives
  // "1e+21".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7", as the usual encoders write it.
    size_t n = t.size();
    // This matches only an exponent of the form "e-0D" at the end, so "1e-10" and "1e+21" pass
    // through unchanged.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      std::string fixed(t.substr(0, n - 2));
      fixed += t[n - 1];
      out += fixed;
      return;
    }
  }
  out += t;
}

std::string WriteJSON(const Json& value, const JsonWriteOptions& opts) {
  std::string out;
  writeValue(out, value, opts, 0);
  return out;
}

// This differs from the overload above only in the value type; both start at depth 0.
std::string WriteJSON(const OrderedJson& value, const JsonWriteOptions& opts) {
  std::string out;
  writeValue(out, value, opts, 0);
  return out;
}

namespace {

// The DOM builder of nlohmann with a bound on the nesting depth: past it, the parse stops.
template <typename J>
class DepthLimitedSax {
 public:
  // The true lets the DOM builder throw on a parse error, and parseLimited catches what it throws.
  explicit DepthLimitedSax(J& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  // Depth is counted when an object or array opens. When enter refuses, the DOM builder is never
  // told, and returning false stops sax_parse.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  bool end_object() {
    // An end event comes only for a container that enter admitted, so depth_ returns to its value
    // before that container.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    // With kMaxJSONDepth at N, the N-th nested container is accepted and the one after it aborts
    // the parse.
    if (++depth_ > kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

template <typename J>
Result<J> parseLimited(std::string_view text, bool whole) {
  // Text that starts with kBOM is refused before parsing, with a fixed message.
  if (text.starts_with(kBOM)) {
    return Fail("invalid character '\xC3\xAF' looking for beginning of value");
  }
  J result;
  DepthLimitedSax<J> sax(result);
  try {
    // When whole is true, nothing but whitespace may follow the value. When it is false, parsing
    // stops after the first value.
    J::sax_parse(text, &sax, J::input_format_t::json, whole);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Truncated input of any kind is reported with the single message "unexpected EOF".
    if (what.find("unexpected end of input") != std::string::npos) {
      return Fail("unexpected EOF");
    }
    // The parser quotes the text it last read; that text is the caller's input (a key, a
    // password) and must not reach an error message or the log.
    if (size_t cut = what.find("; last read:"); cut != std::string::npos) what.resize(cut);
    return Fail(Errorf("invalid character: {}", what));
  } catch (const nlohmann::json::exception& e) {
    // Numbers out of range (out_of_range 406) and the like: input no decoder can hold.
    return Fail(Errorf("invalid character: {}", e.what()));
  }
  // A depth abort makes sax_parse return false without throwing, so it is checked here, and the
  // partly built result is dropped.
  if (sax.too_deep()) {
    return Fail(Errorf("invalid character: JSON nested deeper than {} levels", kMaxJSONDepth));
  }
  return result;
}

}  // namespace

Result<Json> ParseJSONText(std::string_view text) { return parseLimited<Json>(text, true); }

// Any text after the first value is ignored, not reported.
Result<Json> ParseFirstJSONValue(std::string_view text) { return parseLimited<Json>(text, false); }

Json ParseJSON(std::string_view text) {
  auto r = parseLimited<Json>(text, true);
  // A discarded value marks the failure, and the error's text is lost.
  return r ? std::move(*r) : Json(Json::value_t::discarded);
}

OrderedJson ParseOrderedJSON(std::string_view text) {
  auto r = parseLimited<OrderedJson>(text, true);
  return r ? std::move(*r) : OrderedJson(OrderedJson::value_t::discarded);
}

}  // namespace navoq::core
