// UTF-8 and Unicode text helpers. Invalid bytes read as U+FFFD, one byte at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace navoq::core {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first code point of `s`: (code point, bytes used). Empty input gives
// (kRuneError, 0); an invalid or truncated sequence gives (kRuneError, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of `c` (surrogates and values past U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t c);

// Number of code points (each invalid byte counts as one).
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// `s` with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view r);
// The first `n` code points of `s`.
std::string_view TruncateRunes(std::string_view s, size_t n);

// Unicode white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the space separators.
bool IsSpace(char32_t c);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Lexical clean of a slash-separated path, as Go's path.Clean: repeated slashes and "." segments
// go, a name followed by ".." goes with it, ".." right after the root of a rooted path goes, ""
// becomes ".". The file system is not consulted. A URL path is cleaned as CleanPath("/" + p).
//   "a/./b/../c" → "a/c"   "a/../../b" → "../b"   "/../a" → "/a"   "a/b/" → "a/b"
std::string CleanPath(std::string_view path);

// Full-width ASCII forms (U+FF01–U+FF5E) to ASCII and the ideographic space to a space;
// half-width Katakana and Hangul forms to their standard forms.
std::string FoldWidth(std::string_view s);

// Han ideographs (unified, extensions and compatibility), Hiragana, Katakana and Hangul.
bool IsCJK(char32_t c);

}  // namespace navoq::core
