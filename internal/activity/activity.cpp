/*
 * Tracks per-user, per-article activity as spans that collect active seconds and an event count
 * for one kind. record first tries to extend the newest span of that kind whose last activity lies
 * within kSpanGapSeconds, and opens a new span only when no row was extended. RecordRead clamps
 * the reported seconds first, while RecordEditBestEffort records an edit with zero seconds and
 * only logs a failure.
 */
#include "internal/activity/activity.h"

#include <algorithm>
#include <string_view>

#include "internal/core/log.h"

namespace navoq::activity {
namespace {

// The credit is bounded by the wall-clock time since the last activity (plus 5 seconds of slack),
// so a client cannot report more reading than actually passed. SET expressions see the old row.
constexpr std::string_view kExtendSpan = R"sql(
UPDATE navoq_article_activity
SET last_active_at = now(),
    active_seconds = active_seconds + LEAST($4::int,
        GREATEST(round(extract(epoch FROM now() - last_active_at))::int, 0) + 5),
    event_count = event_count + 1
WHERE id = (
    SELECT id FROM navoq_article_activity
    WHERE article_id = $1 AND user_id = $2 AND kind = $3::text
      AND last_active_at > now() - make_interval(secs => $5::int)
    ORDER BY last_active_at DESC, id DESC
    LIMIT 1))sql";

// Inserts only when article $1 belongs to user $2, so an unknown article or another user's article
// inserts nothing; a new span starts with the reported seconds as given.
constexpr std::string_view kOpenSpan = R"sql(
INSERT INTO navoq_article_activity (user_id, knowledge_base_id, article_id, kind, active_seconds)
SELECT a.user_id, a.knowledge_base_id, a.id, $3::text, $4::int
FROM kestrabel_kb_article a
WHERE a.id = $1 AND a.user_id = $2)sql";

core::Result<bool> record(const core::Context& ctx, Execer& ex, std::string_view kind,
                          int32_t seconds, int64_t user_id, int64_t article_id) {
  // Parameters map to $1 article, $2 user, $3 kind, $4 seconds, $5 gap; example: 120 seconds
  // reported 30 seconds after the last activity adds LEAST(120, 30 + 5) = 35.
  auto extended =
      ex.Exec(ctx, kExtendSpan, article_id, user_id, kind, seconds, int32_t{kSpanGapSeconds});
  if (!extended) return core::Fail(extended.error());
  if (extended->RowsAffected() > 0) return true;
  auto opened = ex.Exec(ctx, kOpenSpan, article_id, user_id, kind, seconds);
  if (!opened) return core::Fail(opened.error());
  // False when nothing was inserted, that is, when the article did not match the user.
  return opened->RowsAffected() > 0;
}

}  // namespace

core::Result<bool> RecordRead(const core::Context& ctx, Execer& ex, int64_t user_id,
                              int64_t article_id, int64_t seconds) {
  const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, kMaxReadSeconds));
  return record(ctx, ex, "read", clamped, user_id, article_id);
}

void RecordEditBestEffort(const core::Context& ctx, Execer& ex, int64_t user_id,
                          int64_t article_id) {
  // With zero seconds the update adds LEAST(0, elapsed + 5) = 0, so an edit only moves
  // last_active_at and counts an event, or opens a span of 0 seconds.
  auto recorded = record(ctx, ex, "edit", 0, user_id, article_id);
  // Only an error is logged; a false result, where no span was recorded, passes silently.
  if (!recorded) {
    core::LogWarn("记录文档编辑失败",
                  {{"articleId", static_cast<long long>(article_id)}, {"error", recorded.error()}});
  }
}

}  // namespace navoq::activity
