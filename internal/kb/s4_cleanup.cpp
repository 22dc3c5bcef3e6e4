/*
 * Finds the "s4key:" object references under uploads/<user id>/ in stored content, and deletes the
 * candidate objects that no row of the user still names. ScheduleUnreferencedS4Cleanup keeps only
 * the user's own keys and hands a closure to the process-wide cleanupScheduler. The scheduler runs
 * it on its own thread once a slot is free, under a 120-second context.
 * cleanupUnreferencedS4Objects asks loadReferencedS4ObjectKeys for the candidates still in use,
 * deletes the rest from local storage and reports only through the log. Every extraction helper
 * passes its keys through normalizeOwnedS4ObjectKey, so another user's key never counts as a
 * reference or a candidate.
 */
#include "internal/kb/s4_cleanup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/core/log.h"
#include "internal/core/regex.h"
#include "internal/core/text.h"
#include "internal/storage/storage.h"

namespace navoq::kb {
namespace {

// Limits how many clean-ups do work at once, not how many threads exist. Further threads are
// started but block on cv_ until busy_ drops below this value.
constexpr int kCleanupSlots = 2;
// The timeout is created inside the scheduled closure, so it starts only after a slot has been
// taken.
constexpr auto kCleanupTimeLimit = std::chrono::seconds(120);

// Only content_json and content_md are read, so a key that appears only in content_meta_json keeps
// nothing.
constexpr std::string_view kSelectArticleContent =
    "SELECT content_json, content_md FROM kestrabel_kb_article WHERE user_id = $1";
constexpr std::string_view kSelectWikiContent =
    "SELECT content_md FROM kestrabel_kb_wiki_page WHERE user_id = $1";
constexpr std::string_view kSelectTreeContent =
    "SELECT content_md FROM kestrabel_kb_wiki_tree_node WHERE user_id = $1";
constexpr std::string_view kSelectRevisionContent =
    "SELECT content_json, content_md FROM kestrabel_kb_article_revision WHERE user_id = $1";
// $2 is the candidate array, so only candidates come back. A candidate is returned when a
// revision's source object_key equals it or a trash item's object_keys array contains it.
constexpr std::string_view kSelectKeptBySnapshots = R"sql(
SELECT k FROM unnest($2::text[]) AS k
WHERE EXISTS (SELECT 1 FROM kestrabel_kb_article_revision r
              WHERE r.user_id = $1 AND r.source->>'object_key' = k)
   OR EXISTS (SELECT 1 FROM kestrabel_kb_trash_item t
              WHERE t.user_id = $1 AND k = ANY(t.object_keys)))sql";
// Registered original files of articles: each candidate that appears as an object_key of the user
// is returned.
constexpr std::string_view kSelectKeptBySources =
    "SELECT object_key FROM kestrabel_kb_article_source "
    "WHERE user_id = $1 AND object_key = ANY($2::text[])";

// At most two clean-ups at a time. Each runs on a thread of its own; finished threads are joined
// when the next clean-up starts, the rest when the process ends.
class cleanupScheduler {
 public:
  // The scheduler is a function-local static, so this runs at process exit and blocks until every
  // started clean-up has finished.
  ~cleanupScheduler() { Wait(); }

  // running_ is raised under the lock before the thread exists, so a Wait that begins at once
  // still counts this work even while it waits for a slot.
  void Start(std::function<void()> work) {
    std::lock_guard lock(mu_);
    reapLocked();
    ++running_;
    // The flag is shared between the thread and its list entry, so reapLocked can tell a finished
    // thread without joining one that is still working.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(std::jthread([this, done, work = std::move(work)] {
                            {
                              std::unique_lock l(mu_);
                              // With two clean-ups busy, a third thread sleeps here until one of
                              // them lowers busy_ and notifies.
                              cv_.wait(l, [&] { return busy_ < kCleanupSlots; });
                              ++busy_;
                            }
                            work();
                            {
                              std::lock_guard l(mu_);
                              --busy_;
                              // Both counters drop in one locked step. notify_all then wakes slot
                              // waiters and any Wait caller together.
                              --running_;
                              cv_.notify_all();
                            }
                            // Set last, outside the lock, so a reaped thread has nothing left but
                            // to return and its join ends at once.
                            done->store(true);
                          }),
                          done);
  }

  void Wait() {
    std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> threads;
    {
      std::unique_lock lock(mu_);
      // Waits for all work to finish, then takes the whole list. The jthreads are destroyed, and
      // so joined, after the lock is released.
      cv_.wait(lock, [&] { return running_ == 0; });
      threads.swap(threads_);
    }
    threads.clear();  // joins
  }

 private:
  // Joins the threads that have finished their work (each returns at once).
  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Erasing destroys the jthread, which joins it; entries whose flag is still false are kept.
      it = it->second->load() ? threads_.erase(it) : std::next(it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  int running_ = 0;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

cleanupScheduler& scheduler() {
  static cleanupScheduler s;
  return s;
}

// Merges one row's Markdown and editor JSON keys into the set; duplicates collapse.
void addContent(std::set<std::string>& keys, const std::optional<std::string>& content_json,
                std::string_view content_md, int64_t user_id) {
  for (std::string& k : ExtractS4ObjectKeysFromArticleContent(content_json, content_md, user_id)) {
    keys.insert(std::move(k));
  }
}

}  // namespace

// The prefix is stripped before trimming. For example, "s4key: uploads/7/a.png" with user 7
// becomes "uploads/7/a.png", while the same text for user 8 gives "".
std::string normalizeOwnedS4ObjectKey(std::string_view key, int64_t user_id) {
  std::string k(core::TrimSpace(storage::StripS4KeyPrefix(key)));
  std::string prefix = "uploads/" + std::to_string(user_id) + "/";
  if (k.empty() || !k.starts_with(prefix)) return {};
  return k;
}

void addS4ObjectKeysFromString(std::set<std::string>& keys, std::string_view text,
                               int64_t user_id) {
  // Compiled once. FindAndConsume moves input past each match, so the loop visits each occurrence
  // once and stops when none is left.
  static const core::Regex& kRef = core::StaticRegex(R"(s4key:([^\s'"<>),\]}]+))");
  auto add = [&](std::string_view k) {
    std::string owned = normalizeOwnedS4ObjectKey(k, user_id);
    if (!owned.empty()) keys.insert(std::move(owned));
  };
  // For a bare value such as "s4key:uploads/7/a.png", this call and the regex yield the same key,
  // which the set stores once.
  if (text.starts_with(storage::kS4KeyPrefix)) add(text);
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (core::Regex::FindAndConsume(&input, kRef, &match)) {
    add(std::string_view(match.data(), match.size()));
  }
}

void collectS4ObjectKeysFromJSONValue(std::set<std::string>& keys, const core::Json& value,
                                      int64_t user_id) {
  // Only strings are searched. Numbers, booleans and null are skipped, and for objects only the
  // member values are visited.
  if (value.is_string()) {
    addS4ObjectKeysFromString(keys, value.get_ref<const std::string&>(), user_id);
  } else if (value.is_structured()) {
    for (const core::Json& e : value) collectS4ObjectKeysFromJSONValue(keys, e, user_id);
  }
}

std::vector<std::string> ExtractS4ObjectKeysFromArticleContent(
    const std::optional<std::string>& content_json, std::string_view content_md, int64_t user_id) {
  std::set<std::string> keys;
  if (!content_md.empty()) addS4ObjectKeysFromString(keys, content_md, user_id);
  // Blank JSON is skipped. Text that fails to parse is scanned as plain text, so references in
  // malformed JSON still keep their objects.
  if (content_json && !core::TrimSpace(*content_json).empty()) {
    core::Json j = core::ParseJSON(*content_json);
    if (j.is_discarded()) {
      addS4ObjectKeysFromString(keys, *content_json, user_id);
    } else {
      collectS4ObjectKeysFromJSONValue(keys, j, user_id);
    }
  }
  // Built from a set, so the result is sorted and holds each key once.
  return std::vector<std::string>(keys.begin(), keys.end());
}

std::vector<std::string> collectArticleS4ObjectKeys(const std::vector<ArticleRow>& articles,
                                                    int64_t user_id) {
  std::set<std::string> keys;
  for (const ArticleRow& a : articles) addContent(keys, a.ContentJson, a.ContentMd, user_id);
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Drops keys of other users and empty ones. The result is sorted and holds each key once, so each
// candidate is looked up and deleted at most once.
std::vector<std::string> uniqueOwnedS4ObjectKeys(int64_t user_id,
                                                 const std::vector<std::string>& keys) {
  std::set<std::string> owned;
  for (const std::string& k : keys) {
    std::string n = normalizeOwnedS4ObjectKey(k, user_id);
    if (!n.empty()) owned.insert(std::move(n));
  }
  return std::vector<std::string>(owned.begin(), owned.end());
}

// A key repeated in before appears in the result as often as it appears there, unless after holds
// it.
std::vector<std::string> RemovedS4ObjectKeys(const std::vector<std::string>& before,
                                             const std::vector<std::string>& after) {
  std::set<std::string> kept(after.begin(), after.end());
  std::vector<std::string> out;
  for (const std::string& k : before) {
    if (!kept.contains(k)) out.push_back(k);
  }
  return out;
}

// With no candidates this returns an empty set without any query. Any failing query or scan
// returns its error, and the partial result is dropped.
core::Result<std::set<std::string>> loadReferencedS4ObjectKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<std::string>& candidates) {
  std::set<std::string> found;
  if (candidates.empty()) return found;
  const std::set<std::string> wanted(candidates.begin(), candidates.end());
  std::set<std::string> refs;
  // Each table's keys are gathered into refs, then only the wanted ones move into found. refs is
  // emptied so the next table starts fresh.
  auto keep = [&] {
    for (const std::string& k : refs) {
      if (wanted.contains(k)) found.insert(k);
    }
    refs.clear();
  };
  // Articles, wiki pages, heading-tree rows, revisions: the content of each row of the user.
  auto scanContent = [&](std::string_view sql) -> core::Status {
    auto rows = TRY(q.Query(ctx, sql, user_id));
    for (const db::Row& row : rows) {
      std::optional<std::string> json;
      std::string md;
      // The article and revision queries select two columns, and the scan follows that order. The
      // wiki and tree queries select one column and use scanText.
      TRY(row.Scan(json, md));
      addContent(refs, json, md, user_id);
    }
    keep();
    return core::Ok();
  };
  auto scanText = [&](std::string_view sql) -> core::Status {
    auto rows = TRY(q.Query(ctx, sql, user_id));
    for (const db::Row& row : rows) {
      std::string md;
      TRY(row.Scan(md));
      addS4ObjectKeysFromString(refs, md, user_id);
    }
    keep();
    return core::Ok();
  };
  TRY(scanContent(kSelectArticleContent));
  TRY(scanText(kSelectWikiContent));
  TRY(scanText(kSelectTreeContent));
  TRY(scanContent(kSelectRevisionContent));
  // Both queries take the candidate array as $2 and return matching candidates directly, so no
  // filtering against wanted is needed.
  for (std::string_view sql : {kSelectKeptBySnapshots, kSelectKeptBySources}) {
    auto rows = TRY(q.Query(ctx, sql, user_id, candidates));
    for (const db::Row& row : rows) {
      std::string k;
      TRY(row.Scan(k));
      found.insert(std::move(k));
    }
  }
  return found;
}

// A failed reference scan deletes nothing and only logs. A failed delete is counted and logged,
// and the loop goes on with the next key.
void cleanupUnreferencedS4Objects(const core::Context& ctx, int64_t user_id,
                                  const std::vector<std::string>& keys, std::string_view action) {
  std::vector<std::string> candidates = uniqueOwnedS4ObjectKeys(user_id, keys);
  if (candidates.empty()) return;
  auto referenced = loadReferencedS4ObjectKeys(ctx, db::Pool(), user_id, candidates);
  if (!referenced) {
    core::LogWarn("S4 图片引用扫描失败，已保留业务操作结果",
                  {{"action", action},
                   {"userId", static_cast<long long>(user_id)},
                   {"candidateCount", static_cast<unsigned long>(candidates.size())},
                   {"err", referenced.error()}});
    return;
  }
  long long deleted = 0, failed = 0;
  for (const std::string& key : candidates) {
    if (referenced->contains(key)) continue;
    if (auto st = storage::DeleteLocalObject(key); !st) {
      ++failed;
      core::LogWarn("S4 图片对象清理失败", {{"action", action},
                                            {"userId", static_cast<long long>(user_id)},
                                            {"objectKey", key},
                                            {"err", st.error()}});
    } else {
      ++deleted;
    }
  }
  // The summary is logged only when at least one delete was attempted, so a run where every
  // candidate is still referenced logs nothing.
  if (deleted + failed > 0) {
    core::LogInfo("S4 图片清理完成", {{"action", action},
                                      {"userId", static_cast<long long>(user_id)},
                                      {"deletedCount", deleted},
                                      {"failedCount", failed}});
  }
}

// Keys are filtered here so that no thread is started when none is owned. action is copied into a
// std::string because the view may not outlive this call.
void ScheduleUnreferencedS4Cleanup(int64_t user_id, const std::vector<std::string>& keys,
                                   std::string_view action) {
  std::vector<std::string> owned = uniqueOwnedS4ObjectKeys(user_id, keys);
  if (owned.empty()) return;
  scheduler().Start([user_id, owned = std::move(owned), action = std::string(action)] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kCleanupTimeLimit);
    // An exception escaping a std::jthread's function would call std::terminate, so everything is
    // caught and logged inside the thread.
    try {
      cleanupUnreferencedS4Objects(ctx, user_id, owned, action);
    } catch (const std::exception& e) {
      core::LogError(
          "S4 图片清理发生异常，已保留业务操作结果",
          {{"action", action}, {"userId", static_cast<long long>(user_id)}, {"panic", e.what()}});
    } catch (...) {
      core::LogError("S4 图片清理发生异常，已保留业务操作结果",
                     {{"action", action},
                      {"userId", static_cast<long long>(user_id)},
                      {"panic", "unknown exception"}});
    }
    // Releases the timeout after the work ends, whether or not it threw.
    cancel();
  });
}

// Blocks until the running count is zero, so every clean-up started before this call has ended.
void WaitS4CleanupsForTesting() { scheduler().Wait(); }

}  // namespace navoq::kb
