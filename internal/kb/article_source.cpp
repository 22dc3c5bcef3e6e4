#include "internal/kb/article_source.h"

namespace navoq::kb {
namespace {

constexpr std::string_view kSelectSourceTypes =
    "SELECT article_id, source_type FROM kestrabel_kb_article_source "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

constexpr std::string_view kSelectSourceKeys =
    "SELECT object_key FROM kestrabel_kb_article_source "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

constexpr std::string_view kInsertSource = R"sql(
INSERT INTO kestrabel_kb_article_source
    (article_id, user_id, object_key, file_name, source_type, size_bytes, sha256, page_count,
     import_job_id, origin_path, origin_modified_at, source_url)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12))sql";

constexpr std::string_view kInsertSourceBlocks = R"sql(
INSERT INTO kestrabel_kb_article_source_block (article_id, block_index, block_hash, locator)
SELECT $1, u.i::int, u.h, u.l::jsonb
FROM unnest($2::bigint[], $3::text[], $4::text[]) WITH ORDINALITY AS u(i, h, l, n)
ORDER BY u.n)sql";

}  // namespace

core::Status insertArticleSource(const core::Context& ctx, db::Execer& ex, int64_t user_id,
                                 int64_t article_id, const std::optional<articleSource>& source) {
  if (!source) return core::Ok();
  const articleSource& s = *source;
  std::optional<int64_t> job;
  if (s.ImportJobID != 0) job = s.ImportJobID;
  TRY(ex.Exec(ctx, kInsertSource, article_id, user_id, s.ObjectKey, s.FileName, s.SourceType,
              s.SizeBytes, s.SHA256, s.PageCount, job, s.OriginPath, s.OriginModifiedAt,
              s.SourceURL));
  if (s.Entries.empty()) return core::Ok();
  std::vector<int64_t> indexes;
  std::vector<std::string> hashes, locators;
  for (const sourcemap::Entry& e : s.Entries) {
    indexes.push_back(e.Index);
    hashes.push_back(e.Hash);
    locators.push_back(sourcemap::LocatorJSON(e.Locator));
  }
  return insertArticleSourceBlocks(ctx, ex, article_id, indexes, hashes, locators);
}

core::Status insertArticleSourceBlocks(const core::Context& ctx, db::Execer& ex, int64_t article_id,
                                       const std::vector<int64_t>& indexes,
                                       const std::vector<std::string>& hashes,
                                       const std::vector<std::string>& locators) {
  if (indexes.empty()) return core::Ok();
  TRY(ex.Exec(ctx, kInsertSourceBlocks, article_id, indexes, hashes, locators));
  return core::Ok();
}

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
