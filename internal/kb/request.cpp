/*
 * Reads and checks loosely typed JSON request bodies, adapts library handlers to HTTP responses,
 * and runs the database checks that library operations start with. `Library` wraps a handler so
 * that `run` turns its result into an error response, a 200 JSON answer or nothing. Handlers call
 * `readBody`, then `field` and the typed readers built on `integerValue`. The ownership queries
 * filter on both the row id and `user_id`, so another user's row reads the same as a missing one
 * (404). Tags go through `normalizeTags` first and are then written by `replaceArticleTags`, which
 * deletes and re-inserts.
 */
#include "internal/kb/request.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "internal/core/text.h"
#include "internal/kb/helpers.h"

namespace navoq::kb {
// `std::from_chars` rejects a leading '+', so one is stripped here. The whole text must be
// consumed, so "12x" and " 12" give none, and an out-of-range value sets an error code and gives
// none. For example, "+42" gives 42, while "+" and "++1" give none.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> integerValue(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::number_integer:
      return v.get<int64_t>();
    case core::Json::value_t::number_unsigned:
      // An unsigned value above INT64_MAX has no signed form and is refused.
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v.get<uint64_t>());
    case core::Json::value_t::number_float: {
      // Only finite floats with no fraction in [−2^63, 2^63) are accepted. The upper bound is
      // exclusive because 2^63 itself does not fit. For example, 3.0 gives 3, 3.5 gives none and
      // 1e19 gives none.
      double f = v.get<double>();
      // Only a number equal to its own truncation to a 64-bit integer counts.
      if (!std::isfinite(f) || f != std::trunc(f) || f < -9223372036854775808.0 ||
          f >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<int64_t>(f);
    }
    case core::Json::value_t::string: {
      // Surrounding space is trimmed first, so "  7 " gives 7. Booleans, arrays and objects fall
      // through to none.
      std::string_view s = core::TrimSpace(v.get_ref<const std::string&>());
      if (s.empty()) return std::nullopt;
      return parseInt64(s);
    }
    default:
      return std::nullopt;
  }
}

namespace {

constexpr int kMaxTags = 20;
constexpr size_t kMaxTagRunes = 80;

// $1 is the knowledge base id and $2 is the user id. A base owned by someone else returns no row.
constexpr std::string_view kSelectKBOwner =
    "SELECT id, user_id, name, description, created_at, updated_at "
    "FROM kestrabel_kb_knowledge_base WHERE id = $1 AND user_id = $2 LIMIT 1";

constexpr std::string_view kSelectNodeOwner =
    "SELECT id, user_id, knowledge_base_id, parent_id, type, name, sort_order, created_at, "
    "updated_at FROM kestrabel_kb_node WHERE id = $1 AND user_id = $2 LIMIT 1";

// parent_id IS NOT DISTINCT FROM $3 matches the root when $3 is NULL.
constexpr std::string_view kSelectMaxSortOrder =
    "SELECT COALESCE(MAX(sort_order), 0)::int FROM kestrabel_kb_node "
    "WHERE user_id = $1 AND knowledge_base_id = $2 AND parent_id IS NOT DISTINCT FROM $3::bigint";

// The ORDER BY is what makes loadTags return tags in ascending order.
constexpr std::string_view kSelectTags =
    "SELECT tag FROM kestrabel_kb_article_tag WHERE article_id = $1 ORDER BY tag ASC";

constexpr std::string_view kDeleteTags =
    "DELETE FROM kestrabel_kb_article_tag WHERE article_id = $1";

// The conflict clause turns a tag that repeats within one list into a no-op instead of a failed
// insert.
constexpr std::string_view kInsertTag =
    "INSERT INTO kestrabel_kb_article_tag (article_id, tag) VALUES ($1, $2) "
    "ON CONFLICT (article_id, tag) DO NOTHING";

}  // namespace

// The outer result carries an error. An empty inner optional means the handler already wrote its
// own response, so nothing more is written.
void run(httpx::Request& req, httpx::ResponseWriter& w, const LibraryHandler& handler) {
  LibraryResult out = handler(req, w);
  if (!out) return httpx::HandleError(req, w, out.error());
  if (out->has_value()) httpx::OK(req, w, **out);
}

// The handler is moved into the closure once, and every request borrows it through `run`.
httpx::Handler Library(LibraryHandler handler) {
  return
      [h = std::move(handler)](httpx::Request& req, httpx::ResponseWriter& w) { run(req, w, h); };
}

const auth::User& currentUser(const httpx::Request& req) {
  // The static default user keeps the returned reference valid even when no user is attached.
  static const auth::User kNone;
  auth::UserPtr user = auth::CurrentUser(req);
  return user ? *user : kNone;
}

core::Result<core::Json> readBody(httpx::Request& req) {
  // Every failure is wrapped with the same message and carries an HttpError 400 detail, so the
  // client never sees the underlying cause.
  auto refuse = [](const core::Error& cause) {
    return core::Fail(core::Wrap(std::string(kMsgBadBody), cause)
                          .WithDetail(httpx::HttpError{400, std::string(kMsgBadBody)}));
  };
  auto raw = req.ReadAllBody();
  if (!raw) return refuse(raw.error());
  auto value = httpx::ParseFirstJSON(*raw);
  if (!value) return refuse(value.error());
  // A literal null body counts as an empty object. Any other non-object value is refused.
  if (value->is_null()) return core::Json::object();
  if (!value->is_object()) return refuse(core::Error("json: cannot unmarshal into a map"));
  return std::move(*value);
}

const core::Json* field(const core::Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

core::Result<int64_t> reqID(const core::Json* value, std::string_view message) {
  // A missing member arrives as nullptr. That case, a non-integer and a value of 0 or below (for
  // example 0, −3 or "abc") all give the same 400 with `message`.
  std::optional<int64_t> id = value ? integerValue(*value) : std::nullopt;
  if (!id || *id <= 0) return core::Fail(badReq(message));
  return *id;
}

std::optional<int64_t> parseOptionalID(const core::Json& body, std::string_view key) {
  const core::Json* v = field(body, key);
  if (v == nullptr) return std::nullopt;
  std::optional<int64_t> id = integerValue(*v);
  // An invalid or non-positive value is treated the same as an absent one.
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

std::string trimmedString(const core::Json& body, std::string_view key) {
  const core::Json* v = field(body, key);
  return v ? trimSpace(toStr(*v)) : std::string();
}

core::Result<std::optional<std::string>> nullableTrimmed(const core::Json& body,
                                                         std::string_view key, size_t max_runes) {
  const core::Json* v = field(body, key);
  if (v == nullptr) return std::optional<std::string>();
  std::string s = trimSpace(toStr(*v));
  if (s.empty()) return std::optional<std::string>();
  // Length is counted in code points, not bytes: a limit of 10 admits ten Chinese characters even
  // though they take 30 bytes. The error names the member, for example "title 长度不能超过 100".
  if (core::RuneCount(s) > max_runes) {
    return core::Fail(badReq(fmt::format("{} 长度不能超过 {}", key, max_runes)));
  }
  return std::optional<std::string>(std::move(s));
}

bool rawBool(const core::Json& body, std::string_view key) {
  const core::Json* v = field(body, key);
  // Only a real JSON true gives true; the text "true" or the number 1 does not.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

core::Error badReq(std::string_view message) {
  return httpx::NewHttpError(400, std::string(message));
}

core::Error notFoundErr(std::string_view message) {
  return httpx::NewHttpError(404, message.empty() ? "数据不存在" : std::string(message));
}

core::Result<KBRow> assertKnowledgeBaseOwner(const core::Context& ctx, db::RowQueryer& q,
                                             int64_t user_id, int64_t knowledge_base_id) {
  auto row = q.QueryRow(ctx, kSelectKBOwner, knowledge_base_id, user_id);
  if (!row) {
    // Only a missing row becomes the 404. Any other database error passes through unchanged, and
    // `run` maps it to 500.
    if (core::Is(row.error(), db::kErrNoRows)) return core::Fail(notFoundErr(kMsgKBNotFound));
    return core::Fail(row.error());
  }
  return scanKB(*row);
}

core::Result<NodeRow> assertNodeOwner(const core::Context& ctx, db::RowQueryer& q, int64_t user_id,
                                      int64_t node_id) {
  auto row = q.QueryRow(ctx, kSelectNodeOwner, node_id, user_id);
  if (!row) {
    if (core::Is(row.error(), db::kErrNoRows)) return core::Fail(notFoundErr(kMsgNodeNotFound));
    return core::Fail(row.error());
  }
  return scanNode(*row);
}

core::Result<std::optional<NodeRow>> assertFolderParent(const core::Context& ctx, db::RowQueryer& q,
                                                        int64_t user_id, int64_t knowledge_base_id,
                                                        std::optional<int64_t> parent_id) {
  if (!parent_id) return std::optional<NodeRow>();
  // TRY passes on the 404 when the node is not the user's. The node must then be a folder of this
  // same knowledge base, else 400.
  NodeRow node = TRY(assertNodeOwner(ctx, q, user_id, *parent_id));
  if (node.KnowledgeBaseID != knowledge_base_id || node.Type != kTypeFolder) {
    return core::Fail(badReq(kMsgBadParent));
  }
  return std::optional<NodeRow>(std::move(node));
}

core::Result<int32_t> nextSortOrder(const core::Context& ctx, db::RowQueryer& q, int64_t user_id,
                                    int64_t knowledge_base_id, std::optional<int64_t> parent_id) {
  // A root parent is sent as NULL, which the IS NOT DISTINCT FROM comparison matches. COALESCE
  // makes an empty level read 0, so the first child gets 1.
  auto row = TRY(q.QueryRow(ctx, kSelectMaxSortOrder, user_id, knowledge_base_id, parent_id));
  int32_t max_order = 0;
  TRY(row.Scan(max_order));
  return max_order + 1;
}

core::Result<std::vector<std::string>> loadTags(const core::Context& ctx, db::Queryer& q,
                                                int64_t article_id) {
  auto rows = TRY(q.Query(ctx, kSelectTags, article_id));
  std::vector<std::string> tags;
  for (const db::Row& row : rows) {
    std::string tag;
    TRY(row.Scan(tag));
    tags.push_back(std::move(tag));
  }
  return tags;
}

core::Result<std::vector<std::string>> normalizeTags(const core::Json& list) {
  std::vector<std::string> tags;
  // A non-list value yields an empty list, not an error.
  if (!list.is_array()) return tags;
  for (const core::Json& e : list) {
    std::string tag = trimSpace(toStr(e));
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  // Counted before duplicates are removed.
  if (tags.size() > kMaxTags) return core::Fail(badReq(kMsgTooManyTags));
  std::vector<std::string> out;
  for (std::string& tag : tags) {
    if (core::RuneCount(tag) > kMaxTagRunes) return core::Fail(badReq(kMsgTagTooLong));
    // Duplicate lookup is a linear scan, which is bounded by the 20-tag limit checked above.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
  return out;
}

core::Status replaceArticleTags(const core::Context& ctx, db::Execer& ex, int64_t article_id,
                                const std::vector<std::string>& tags) {
  // The old rows are removed before any insert. Whether the delete and the inserts take effect
  // together depends on what `ex` is.
  TRY(ex.Exec(ctx, kDeleteTags, article_id));
  for (const std::string& tag : tags) TRY(ex.Exec(ctx, kInsertTag, article_id, tag));
  return core::Ok();
}

}  // namespace navoq::kb
