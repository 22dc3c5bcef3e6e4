/*
 * Turns failures and outcomes into the compact JSON objects of the result line. Failure::Json
 * writes the failure object, AppendJsonString escapes every string value, and ResultLine picks the
 * failure or the success shape and adds the closing line feed.
 */
#include "converter/src/failure.h"

namespace navoq::converter {

std::string Failure::Json() const {
  std::string out = "{\"code\":";
  AppendJsonString(out, Code());
  out += ",\"ok\":false";
  // The page that needs recognition is always the single page of a one-page PDF.
  if (kind == FailureKind::kNeedsOcr) out += ",\"pageCount\":1,\"pages\":[1]";
  out += '}';
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The reservation is only a lower bound, because escapes make the output longer than the input.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Reading bytes as unsigned char sends every byte from 0x80 up to the default branch, so UTF-8
  // sequences are copied unchanged and never checked.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string ResultLine(const Outcome& outcome) {
  std::string out;
  if (!outcome) {
    out = outcome.error().Json();
  } else {
    out.reserve(outcome->markdown.size() + 64);
    // The keys are written in byte order, engine then markdown then ok, to match the failure
    // object's code then ok.
    out = "{\"engine\":";
    AppendJsonString(out, outcome->engine);
    out += ",\"markdown\":";
    AppendJsonString(out, outcome->markdown);
    out += ",\"ok\":true}";
  }
  out += '\n';
  return out;
}

}  // namespace navoq::converter
