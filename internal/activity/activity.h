// A light diary of the user's reading and manual editing of articles, for the home page's
// footprints and recaps.
//
// Events of one kind on one article that recur within 300 seconds of the last one are folded into
// one row (an activity span), so the table grows with spans, not with events.
//
//   auto recorded = activity::RecordRead(ctx, db::Pool(), user_id, article_id, visible_seconds);
//   activity::RecordEditBestEffort(ctx, db::Pool(), user_id, article_id);  // after the save
#pragma once

#include <cstdint>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"

namespace navoq::activity {

// What recording needs of the connection: execute a statement (the pool or an open transaction).
using Execer = db::Execer;

// A span stays open while its activity recurs within this many seconds of its last activity.
inline constexpr int kSpanGapSeconds = 300;
// Reported reading seconds count at most this much per event.
inline constexpr int kMaxReadSeconds = 60;

// Records a read of `seconds` (clamped to 0..60) on `ex`. The newest open read span of
// the article extends by the smaller of the seconds and the whole seconds since its last activity
// plus 5; otherwise a new span starts. False (and no error) when the article does not exist or
// belongs to another user; a database error is returned.
[[nodiscard]] core::Result<bool> RecordRead(const core::Context& ctx, Execer& ex, int64_t user_id,
                                            int64_t article_id, int64_t seconds);

// Records a manual edit (0 seconds) on `ex`. Never fails its caller: a failure is logged at
// warning level as "记录文档编辑失败" with articleId and error.
void RecordEditBestEffort(const core::Context& ctx, Execer& ex, int64_t user_id,
                          int64_t article_id);

}  // namespace navoq::activity
