#include "internal/kb/article_source.h"

namespace navoq::kb {
namespace {

constexpr std::string_view kSelectSourceTypes =
    "SELECT article_id, source_type FROM kestrabel_kb_article_source "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

constexpr std::string_view kSelectSourceKeys =
    "SELECT object_key FROM kestrabel_kb_article_source "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

}  // namespace

core::Result<std::map<int64_t, std::string>> loadArticleSourceTypes(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids) {
  std::map<int64_t, std::string> out;
  if (article_ids.empty()) return out;
  auto rows = TRY(q.Query(ctx, kSelectSourceTypes, user_id, article_ids));
  for (const db::Row& row : rows) {
    int64_t id = 0;
    std::string type;
    TRY(row.Scan(id, type));
    out[id] = std::move(type);
  }
  return out;
}

core::Result<std::vector<std::string>> loadArticleSourceKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids) {
  std::vector<std::string> out;
  if (article_ids.empty()) return out;
  auto rows = TRY(q.Query(ctx, kSelectSourceKeys, user_id, article_ids));
  for (const db::Row& row : rows) {
    std::string key;
    TRY(row.Scan(key));
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace navoq::kb
