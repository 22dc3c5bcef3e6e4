/*
 * Implements the header list and the Request declared in request.h. Make splits a target into a
 * raw query and a raw path, reduces an absolute-form target to its path, and stores the
 * percent-decoded path; every Request is expected to come from it. Query and Cookie parse on each
 * call rather than caching. ReadBody meters every read against the body limit through body_read_
 * and body_limit_hit_, which it shares with ReadAllBody, so once the limit trips, every later read
 * fails.
 */
#include "internal/httpx/request.h"

#include <algorithm>

#include "internal/core/text.h"

namespace navoq::httpx {

namespace {

// ASCII only: bytes outside A–Z, including UTF-8 sequences, pass unchanged, so EqualFold folds
// only ASCII letters.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// -1 marks a non-hex digit, which unescape treats as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; with `plus_is_space` a "+" reads as a blank (query form).
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" needs two more characters: "%4" (size 2, i+2 = 2) fails, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits form one byte, e.g. "%2B" gives 2*16+11 = 43, "+". Any byte can result,
      // including NUL, which Make checks for afterwards.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Serves a string in slices. pos_ never passes data_.size(), so the subtraction cannot underflow,
// and at the end k is 0, which a reader takes as end of body.
class stringBody : public BodySource {
 public:
  explicit stringBody(std::string s) : data_(std::move(s)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

// Lengths are compared first, so equal-length names are the only ones compared byte by byte.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Returns the first field in insertion order. The view refers to the stored string, so it lasts
// only while fields_ is not changed.
std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// An absent field and a present empty field both give empty text; Find tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view());
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// The first matching field is overwritten in place so that it keeps its position.
void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  // Removal starts after the kept field, so only later duplicates of the name go.
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// Appends even when the name exists, which is how several Cookie fields can coexist and be read by
// Values.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// Removes every field of the name, in any letter case.
void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

std::unique_ptr<BodySource> StringBody(std::string body) {
  return std::make_unique<stringBody>(std::move(body));
}

// The split happens at the first "?", before any decoding, so an encoded "%3F" stays inside the
// path.
core::Result<std::unique_ptr<Request>> Request::Make(Init init) {
  auto r = std::make_unique<Request>();
  std::string_view target = init.target;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  // Without a "?", raw_query_ stays empty.
  if (q != std::string_view::npos) r->raw_query_ = std::string(target.substr(q + 1));
  // An absolute-form target ("http://host/path") carries its path after the authority.
  if (!raw_path.empty() && raw_path.front() != '/') {
    size_t scheme = raw_path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
  }
  // Only "OPTIONS *" may name no path; everything else must be a path from the root.
  bool asterisk = raw_path == "*" && init.method == "OPTIONS" && q == std::string_view::npos;
  // Targets such as "" or "a/b" fail here, before any decoding.
  if (!asterisk && (raw_path.empty() || raw_path.front() != '/')) {
    return core::Fail(core::Errorf("invalid request target {:?}", std::string(target)));
  }
  // Decoded without plus_is_space, so a "+" in the path stays a "+".
  auto path = unescape(raw_path, false);
  if (!path) return core::Fail(core::Errorf("invalid URL escape in {:?}", std::string(raw_path)));
  // A NUL would cut the name at the file system while the rest of the path (its extension, say)
  // still decides how the answer is made.
  if (path->find('\0') != std::string::npos) {
    return core::Fail(core::Errorf("NUL in URL path {:?}", std::string(raw_path)));
  }
  r->raw_path_ = std::string(raw_path);
  r->path_ = std::move(*path);
  r->method_ = std::move(init.method);
  r->version_ = init.version;
  r->headers_ = std::move(init.headers);
  r->content_length_ = init.content_length;
  r->has_body_ = init.has_body;
  // A missing body becomes an empty string body, so ReadBody never calls through a null source.
  r->body_ = init.body ? std::move(init.body) : StringBody("");
  r->remote_addr_ = std::move(init.remote_addr);
  r->client_ip_ = std::move(init.client_ip);
  r->ctx_ = std::move(init.ctx);
  r->lift_deadlines_ = std::move(init.lift_deadlines);
  return r;
}

// Takes the first part whose decoded key matches. A part whose key or value holds a broken escape
// is skipped and the search goes on to later parts.
std::optional<std::string> Request::Query(std::string_view name) const {
  for (const std::string& part : core::Split(raw_query_, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = unescape(std::string_view(part).substr(0, eq), true);
    if (!key || *key != name) continue;
    // "flag" without "=" yields empty text, not nullopt.
    if (eq == std::string::npos) return std::string();
    auto value = unescape(std::string_view(part).substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

// Searches every Cookie field, pair by pair split on ";", and trims blanks around names and
// values. The first match wins.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : headers_.Values("Cookie")) {
    for (const std::string& part : core::Split(line, ";")) {
      std::string_view p = core::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (core::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = core::TrimSpace(p.substr(eq + 1));
      // Quotes are stripped once and only when both ends carry one; a lone '"' (size 1) is kept as
      // it is.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

core::Result<size_t> Request::ReadBody(char* buf, size_t n) {
  // The limit failure is sticky: once hit, no more bytes are read from the source.
  if (body_limit_hit_) return core::Fail(core::Error::Of(kErrBodyTooLarge));
  if (n == 0) return 0;
  size_t want = n;
  if (body_limit_ >= 0) {
    // Ask for one byte past the limit so an overrun shows up as soon as it exists.
    int64_t room = body_limit_ - body_read_ + 1;
    // This covers a limit lowered below what was already read: one byte is still requested, and
    // any byte read then exceeds the limit.
    if (room <= 0) room = 1;
    want = std::min<size_t>(n, static_cast<size_t>(room));
  }
  auto got = body_->Read(buf, want);
  if (!got) return got;
  body_read_ += static_cast<int64_t>(*got);
  if (body_limit_ >= 0 && body_read_ > body_limit_) {
    body_limit_hit_ = true;
    return core::Fail(core::Error::Of(kErrBodyTooLarge));
  }
  return got;
}

// Loops on 64 KiB ReadBody calls until a read returns 0 (end of body) or fails. On failure, the
// bytes gathered so far are dropped and only the error is returned.
core::Result<std::string> Request::ReadAllBody() {
  std::string out;
  if (content_length_ > 0 && (body_limit_ < 0 || content_length_ <= body_limit_)) {
    // Memory is reserved from the declared length only when it fits the limit, and never more than
    // 64<<20 = 67108864 bytes.
    out.reserve(static_cast<size_t>(std::min<int64_t>(content_length_, 64 << 20)));
  }
  char buf[64 * 1024];
  while (true) {
    auto n = ReadBody(buf, sizeof buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Linear search; an absent parameter gives an empty view.
std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// A name already present keeps its slot and gets the new value, so names stay unique.
void Request::SetParam(std::string name, std::string value) {
  for (auto& [k, v] : params_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

}  // namespace navoq::httpx
