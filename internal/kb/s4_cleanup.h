// Clean-up of stored objects that nothing of the user refers to any more. An operation that drops
// references (an edit, a purge, a deleted knowledge base) hands the keys in; the clean-up runs in
// the background, never fails the operation and deletes only what no article, wiki page,
// heading-tree row, revision, trash item or original-file registration of the user still names.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/db/db.h"
#include "internal/kb/rows.h"

namespace navoq::kb {

// The key without surrounding blanks and a leading "s4key:", when it begins with
// "uploads/<user id>/"; otherwise "" (uploads/70/a.png is not user 7's).
std::string normalizeOwnedS4ObjectKey(std::string_view key, int64_t user_id);
// Adds the owned keys the text refers to: the whole text when it begins with "s4key:", and every
// "s4key:" followed by characters other than white space, quotes, angle brackets, ")", ",", "]"
// and "}" (so ![x](s4key:uploads/7/a.png) gives uploads/7/a.png).
void addS4ObjectKeysFromString(std::set<std::string>& keys, std::string_view text, int64_t user_id);
// Adds the owned keys of every string anywhere inside the value (not member names).
void collectS4ObjectKeysFromJSONValue(std::set<std::string>& keys, const core::Json& value,
                                      int64_t user_id);
// The distinct owned keys of an article's Markdown and editor JSON (scanned as text when it is
// not valid JSON).
std::vector<std::string> ExtractS4ObjectKeysFromArticleContent(
    const std::optional<std::string>& content_json, std::string_view content_md, int64_t user_id);
std::vector<std::string> collectArticleS4ObjectKeys(const std::vector<ArticleRow>& articles,
                                                    int64_t user_id);
std::vector<std::string> uniqueOwnedS4ObjectKeys(int64_t user_id,
                                                 const std::vector<std::string>& keys);
// The keys of `before` that are not in `after`, in the order of `before`.
std::vector<std::string> RemovedS4ObjectKeys(const std::vector<std::string>& before,
                                             const std::vector<std::string>& after);

// The candidates that the user's articles, wiki pages, heading-tree rows, revisions (content and
// original-file snapshot), trash items or original-file registrations still refer to.
[[nodiscard]] core::Result<std::set<std::string>> loadReferencedS4ObjectKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<std::string>& candidates);
// Deletes the unreferenced ones of `keys` from storage; reports only through the log.
void cleanupUnreferencedS4Objects(const core::Context& ctx, int64_t user_id,
                                  const std::vector<std::string>& keys, std::string_view action);
// Returns at once; the clean-up runs on a background thread once one of two process-wide slots
// is free, with 120 seconds from then. Nothing is started when no owned key is left.
void ScheduleUnreferencedS4Cleanup(int64_t user_id, const std::vector<std::string>& keys,
                                   std::string_view action);
// Tests: waits until every scheduled clean-up has ended.
void WaitS4CleanupsForTesting();

}  // namespace navoq::kb
