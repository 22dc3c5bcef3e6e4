// Small text, hash, time and JSON helpers of the library. Their results are stored by other
// parts of the system (content hashes, page keys, excerpts) and compared later, so each rule is
// exact and every caller must get byte-identical results.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"

namespace navoq::kb {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);
// SHA-256 of the first `max_bytes` bytes read from the open file `fd` (from its current offset),
// 64 lower-case hexadecimal digits; a read error is the operating system's error.
[[nodiscard]] core::Result<std::string> sha256FileHex(int fd, int64_t max_bytes);
// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);
// 32-bit FNV-1a over code points (not bytes; an invalid byte counts as U+FFFD), 8 lower-case
// hexadecimal digits: fnvHash8("") == "811c9dc5".
std::string fnvHash8(std::string_view text);

// FormatISO: UTC, three fraction digits, "Z".
std::string iso(core::Time t);
// RFC 3339 in the server's time zone with its offset and up to nine fraction digits.
std::string localTime(core::Time t);
// null when absent, else iso(t).
core::Json isoPtr(const std::optional<core::Time>& t);

// Absent gives ""; otherwise the text without surrounding Unicode white space.
std::string derefStr(const std::optional<std::string>& s);
std::string trimSpace(std::string_view s);
// Unicode simple lower-case mapping of every code point.
std::string lowerText(std::string_view s);

// A JSON value as text: "true"/"false"; a whole number in decimal ("3" for 3.0); any other
// number in its shortest positional form ("0.5", never an exponent); an integer the decoder kept
// exactly in its exact decimal form; a text unchanged; null, a list or a map gives "".
std::string toStr(const core::Json& v);

// A JSON list column: absent, blank or not a JSON array gives an empty list; otherwise each
// element through toStr, trimmed, empty results dropped, order kept.
std::vector<std::string> parseStringArray(const std::optional<std::string>& text);
// The value's JSON text; absent when it cannot be encoded.
std::optional<std::string> marshalJSON(const core::Json& v);
// Absent, blank, invalid JSON or not an object gives none; otherwise the decoded object.
std::optional<core::Json> parseJSONObject(const std::optional<std::string>& text);

// The canonical wiki page key: trimmed and lower-cased; " / \ # ? & =" become "-"; only a-z,
// 0-9, U+4E00..U+9FA5, "-", "." and "_" kept; runs of "-" collapsed (also across dropped
// characters) and trimmed from both ends; nothing left gives "page-" and the first 12 digits of
// sha256Hex of the unchanged input. "  Hello World/Foo " → "hello-world-foo".
std::string normalizePageKey(std::string_view key);
// normalizePageKey without the fallback: empty when no character is kept.
std::string pageKeyText(std::string_view key);

// A plain-text excerpt of Markdown: fenced code removed, inline code unwrapped, images removed,
// links replaced by their target, the marks # > * _ - ~ | blanked, white space collapsed, then
// trimmed; longer than `n` code points: the first `n`, trailing blanks and tabs removed, "..."
// appended.
std::string summarizePlainText(std::string_view markdown, size_t n);

// Sorts in place by the texts' bytes and returns the list.
std::vector<std::string>& sortStrings(std::vector<std::string>& list);
std::vector<int64_t> setToSortedSlice(const std::set<int64_t>& ids);
// The id as decimal text, or null when absent.
core::Json nullableIDString(const std::optional<int64_t>& id);

}  // namespace navoq::kb
