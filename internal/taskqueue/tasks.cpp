/*
 * Keeps background tasks as rows of one task table and gives the operations that enqueue, read,
 * pause, checkpoint and remove them, plus in-process registries that link rows to the threads
 * running them. Each enqueue runs in a transaction that locks any existing row, leaves a pending,
 * active or retry row alone, and otherwise upserts it back to pending with its outcome columns
 * cleared; the queue's wake channel is signaled only after the commit. Payloads are JSON objects
 * written with a fixed key order and read leniently: a missing or null member becomes zero, and
 * completeness is checked afterwards. Running attempts register a cancel function under their task
 * ID, which pause and remove look up and call outside the registry mutex.
 */
#include "internal/taskqueue/tasks.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/core/json.h"
#include "internal/taskqueue/document_import_store.h"
#include "internal/taskqueue/tasks_internal.h"

namespace navoq::taskqueue {
namespace {

using core::Context;
using core::Result;
using core::Status;

// 0001-01-01T00:00:00Z, the zero instant of the payloads, as Unix microseconds.
constexpr int64_t kZeroInstantMicros = -62135596800LL * 1000000;

// A zero Time is written as the zero-instant text, not formatted, so that instantMember maps it
// back to a zero Time through kZeroInstantMicros and the round trip keeps it zero.
std::string formatInstant(core::Time t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  return core::FormatRFC3339(t);
}

// A decoding failure of a payload member, worded as the JSON decoder words a type mismatch.
core::Error jsonFieldError(std::string_view key, std::string_view want) {
  // Callers pass "int64", "time.Time" or "bool" as `want`, so one message shape covers every
  // member type.
  return core::Errorf("json: cannot unmarshal into field {} of type {}", key, want);
}

// A parse error propagates unchanged; valid JSON that is not an object (array, number, string)
// fails here, so the member lookups of the decoders only ever run on objects.
Result<core::Json> parsePayloadObject(const Task& task) {
  core::Json j = TRY(core::ParseJSONText(task.Payload()));
  if (!j.is_object()) return core::Fail(core::Error("json: cannot unmarshal non-object payload"));
  return j;
}

// A missing or null member reads as 0, which the decoders then reject as incomplete because every
// ID must be positive. A float is accepted only when it has no fractional part: 42.0 gives 42,
// while 42.5 or a string fails with an int64 type error.
Result<int64_t> int64Member(const core::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return core::Fail(jsonFieldError(key, "int64"));
}

// Three outcomes: absent or null gives an empty optional, the zero-instant text gives a present
// zero Time, anything else gives the parsed instant. This keeps "pausedAt absent" apart from
// "pausedAt present"; callers that use value_or(Time{}) fold both into zero.
Result<std::optional<core::Time>> instantMember(const core::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<core::Time>();
  if (!it->is_string()) return core::Fail(jsonFieldError(key, "time.Time"));
  auto t = core::ParseRFC3339(it->get<std::string>());
  if (!t) return core::Fail(jsonFieldError(key, "time.Time"));
  if (t->unix_micros == kZeroInstantMicros) return std::optional<core::Time>(core::Time{});
  return std::optional<core::Time>(*t);
}

// Shared by the document-import and web-clip decoders; a missing, null or non-positive jobId fails
// with the caller's `incomplete` message.
Result<int64_t> decodeJobID(const Task& task, std::string_view incomplete) {
  core::Json j = TRY(parsePayloadObject(task));
  int64_t id = TRY(int64Member(j, "jobId"));
  if (id <= 0) return core::Fail(core::Error(std::string(incomplete)));
  return id;
}

// The payload is a one-member object, e.g. job 7 gives {"jobId":7}.
std::string jobPayload(int64_t job_id) {
  core::OrderedJson j;
  j["jobId"] = job_id;
  return core::WriteJSON(j);
}

// These three states mean the queue still owns the row; every enqueue path returns without
// rewriting such a row, while completed and archived rows may be reset to pending.
bool unfinished(const TaskState& s) {
  return s == kStatePending || s == kStateActive || s == kStateRetry;
}

// The registries of this process.
struct Registries {
  // Taken shared by wake() lookups and exclusively by register and unregister.
  std::shared_mutex wake_mu;
  // std::less<> lets wake() look up a string_view key without building a std::string.
  std::map<std::string, std::shared_ptr<WakeChannel>, std::less<>> wake;

  // One cell per registration, so that an unregister deletes only its own entry.
  struct RunningCell {
    CancelCauseFunc cancel;
  };
  std::mutex running_mu;
  // Holds, per task ID, the cell of the latest registration; an older registration's cell is
  // replaced, not kept.
  std::map<std::string, std::shared_ptr<RunningCell>, std::less<>> running;

  // Held for the whole of each pause or resume.
  std::mutex control_mu;
};

Registries& registries() {
  static Registries* r = new Registries();  // outlives every thread, also at exit
  return *r;
}

const core::ContextKey<taskMeta> kTaskMetaKey{"taskqueue.taskMeta"};

// Returns null when the context carries no task metadata; the Get accessors below then fall back
// to an empty ID or 0.
const taskMeta* metaOf(const Context& ctx) { return ctx.Value(kTaskMetaKey); }

}  // namespace

// Task and result writer.

const std::string& taskID(const Task& t) { return t.id_; }

// The task gets an empty ID; within this file it only wraps a stored type and payload so the
// Decode functions can read them.
Task NewTask(std::string type, std::string payload) {
  return Task("", std::move(type), std::move(payload));
}

// $2 is cast to jsonb, so the bytes must be valid JSON or the Exec fails.
constexpr std::string_view kUpdateResult =
    "UPDATE kestrabel_task SET result = $2::jsonb, updated_at = $3 WHERE id = $1";

// With no task ID the bytes count as written and are dropped. Otherwise the whole buffer replaces
// the result column under a background context, so a canceled caller does not stop the write; a
// database error is returned instead of a size.
Result<size_t> ResultWriter::Write(std::string_view bytes) const {
  if (task_id_.empty()) return bytes.size();
  TRY(db::Pool().Exec(Context::Background(), kUpdateResult, task_id_, bytes, core::Time::Now()));
  return bytes.size();
}

// Payloads.

std::string EncodeKnowledgeBuildPayload(const KnowledgeBuildPayload& p) {
  // allowPartial is written only when true and pausedAt only when set, so an absent pausedAt means
  // not paused; createdAt and controlUpdatedAt are always written, as zero-instant text when zero.
  core::OrderedJson j = core::OrderedJson::object();
  if (p.AllowPartial) j["allowPartial"] = true;
  j["userId"] = p.UserID;
  j["knowledgeBaseId"] = p.KnowledgeBaseID;
  j["articleId"] = p.ArticleID;
  j["createdAt"] = formatInstant(p.CreatedAt);
  if (p.PausedAt) j["pausedAt"] = formatInstant(*p.PausedAt);
  j["controlUpdatedAt"] = formatInstant(p.ControlUpdatedAt);
  return core::WriteJSON(j);
}

std::string EncodeDocumentImportPayload(const DocumentImportPayload& p) {
  return jobPayload(p.JobID);
}

std::string EncodeWebClipPayload(const WebClipPayload& p) { return jobPayload(p.JobID); }

// A non-boolean allowPartial fails; PausedAt keeps the absent/present distinction while the other
// two instants collapse to zero when absent.
Result<KnowledgeBuildPayload> DecodeKnowledgeBuildPayload(const Task& task) {
  core::Json j = TRY(parsePayloadObject(task));
  KnowledgeBuildPayload p;
  if (auto it = j.find("allowPartial"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::Fail(jsonFieldError("allowPartial", "bool"));
    p.AllowPartial = it->get<bool>();
  }
  p.UserID = TRY(int64Member(j, "userId"));
  p.KnowledgeBaseID = TRY(int64Member(j, "knowledgeBaseId"));
  p.ArticleID = TRY(int64Member(j, "articleId"));
  p.CreatedAt = TRY(instantMember(j, "createdAt")).value_or(core::Time{});
  p.PausedAt = TRY(instantMember(j, "pausedAt"));
  p.ControlUpdatedAt = TRY(instantMember(j, "controlUpdatedAt")).value_or(core::Time{});
  // A zero CreatedAt counts as incomplete whether the member was absent, null or the zero-instant
  // text.
  if (p.UserID <= 0 || p.KnowledgeBaseID <= 0 || p.ArticleID <= 0 || p.CreatedAt.IsZero()) {
    return core::Fail(core::Error("知识构建任务负载不完整"));
  }
  return p;
}

Result<int64_t> DecodeDocumentImportPayload(const Task& task) {
  return decodeJobID(task, "视觉导入任务负载不完整");
}

Result<int64_t> DecodeWebClipPayload(const Task& task) {
  return decodeJobID(task, "剪藏任务负载不完整");
}

// Rows.

constexpr std::string_view kSelectTask =
    "SELECT id, queue, type, payload::text, state, retried, max_retry, result::text, "
    "COALESCE(last_error, ''), COALESCE(last_failed_at, 'epoch'), "
    "COALESCE(completed_at, 'epoch'), updated_at FROM kestrabel_task WHERE id = $1";
// The locking variant holds the row until the transaction ends, so concurrent enqueues or pauses
// of one ID run one after the other.
constexpr std::string_view kSelectTaskForUpdate =
    "SELECT id, queue, type, payload::text, state, retried, max_retry, result::text, "
    "COALESCE(last_error, ''), COALESCE(last_failed_at, 'epoch'), "
    "COALESCE(completed_at, 'epoch'), updated_at FROM kestrabel_task WHERE id = $1 FOR UPDATE";

// An absent row fails with kErrTaskNotFound so callers can tell it from a query error. Null text
// columns come back empty and null instants as the epoch; a null result becomes an empty string.
// `lock` only has effect when `q` is a transaction.
Result<TaskInfo> loadTaskInfo(const Context& ctx, db::Queryer& q, std::string_view id, bool lock) {
  auto rows = TRY(q.Query(ctx, lock ? kSelectTaskForUpdate : kSelectTask, id));
  if (rows.empty()) return core::Fail(core::Error::Of(kErrTaskNotFound));
  TaskInfo t;
  std::optional<std::string> result;
  TRY(rows[0].Scan(t.ID, t.Queue, t.Type, t.Payload, t.State, t.Retried, t.MaxRetry, result,
                   t.LastErr, t.LastFailedAt, t.CompletedAt, t.UpdatedAt));
  t.Result = result.value_or("");
  return t;
}

// On conflict the row is reset to a fresh pending run: retried goes to 0 and result, errors, start
// and completion times are cleared; created_at and updated_at both take $8.
constexpr std::string_view kUpsertTask =
    "INSERT INTO kestrabel_task (id, queue, type, payload, state, retried, max_retry, timeout_ms, "
    "process_at, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4::jsonb, 'pending', 0, $5, $6, $7, $8, $8) "
    "ON CONFLICT (id) DO UPDATE SET queue = EXCLUDED.queue, type = EXCLUDED.type, "
    "payload = EXCLUDED.payload, state = 'pending', retried = 0, max_retry = EXCLUDED.max_retry, "
    "timeout_ms = EXCLUDED.timeout_ms, process_at = EXCLUDED.process_at, result = NULL, "
    "last_error = NULL, last_failed_at = NULL, started_at = NULL, completed_at = NULL, "
    "created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at";

Status upsertTask(const Context& ctx, db::Execer& e, std::string_view id, std::string_view queue,
                  std::string_view type, std::string_view payload, int max_retry,
                  std::chrono::milliseconds timeout, core::Time process_at) {
  // The timeout is stored as an integer count of milliseconds.
  TRY(e.Exec(ctx, kUpsertTask, id, queue, type, payload, max_retry,
             static_cast<int64_t>(timeout.count()), process_at, core::Time::Now()));
  return core::Ok();
}

// If Begin fails the body never runs. When the body fails, the rollback runs under a context that
// ignores cancellation so a canceled `ctx` still releases the row locks; its own error is ignored
// and the body's status returned. Otherwise the commit's status is the result.
Status inTx(const Context& ctx, const std::function<Status(db::Tx&)>& body) {
  db::Tx tx = TRY(db::Pool().Begin(ctx));
  if (Status st = body(tx); !st) {
    (void)tx.Rollback(core::WithoutCancel(ctx));
    return st;
  }
  return tx.Commit(ctx);
}

// Registries.

void WakeChannel::Send() {
  // Sends before the next Wait collapse into one signal; a second Send finds signaled_ already set
  // and returns.
  std::lock_guard lock(mu_);
  if (signaled_) return;
  signaled_ = true;
  cv_.notify_one();
}

bool WakeChannel::Wait(const Context& ctx) {
  // Registered before the lock is taken and released after it is let go: the callback takes it.
  core::DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The OnDone callback notifies under mu_, so cancellation cannot slip in between the predicate
  // check and the sleep.
  cv_.wait(lock, [&] { return signaled_ || ctx.Done(); });
  // When both the signal and cancellation hold, the signal wins: it is consumed and true returned.
  if (!signaled_) return false;
  signaled_ = false;
  return true;
}

// One channel per queue: a second registration of the same queue gets the same channel, so both
// waiters share its single signal.
std::shared_ptr<WakeChannel> registerWake(const std::string& queue) {
  Registries& r = registries();
  std::unique_lock lock(r.wake_mu);
  auto& ch = r.wake[queue];
  if (!ch) ch = std::make_shared<WakeChannel>();
  return ch;
}

void unregisterWake(const std::string& queue) {
  Registries& r = registries();
  std::unique_lock lock(r.wake_mu);
  // Erases the queue's channel however many times it was registered; later wakes of that queue are
  // dropped until it is registered again.
  r.wake.erase(queue);
}

// The shared_ptr is copied under the shared lock and Send runs after release, so the channel lives
// through a concurrent unregister and wake_mu is never held during Send. A queue with no channel
// is ignored.
void wake(std::string_view queue) {
  std::shared_ptr<WakeChannel> ch;
  {
    Registries& r = registries();
    std::shared_lock lock(r.wake_mu);
    auto it = r.wake.find(queue);
    if (it == r.wake.end()) return;
    ch = it->second;
  }
  ch->Send();
}

std::function<void()> registerRunning(const std::string& task_id, CancelCauseFunc cancel) {
  auto cell = std::make_shared<Registries::RunningCell>();
  cell->cancel = std::move(cancel);
  Registries& r = registries();
  {
    std::lock_guard lock(r.running_mu);
    r.running[task_id] = cell;
  }
  // The unregister erases the entry only if it still holds this cell. Example: attempt A registers
  // cell1, attempt B registers cell2 under the same ID, and A's later unregister sees cell2, not
  // cell1, and keeps B's entry.
  return [task_id, cell] {
    Registries& reg = registries();
    std::lock_guard lock(reg.running_mu);
    auto it = reg.running.find(task_id);
    if (it != reg.running.end() && it->second == cell) reg.running.erase(it);
  };
}

// Returns an empty function when nothing is registered; the cancel function is copied so it can be
// called after the lock is let go.
CancelCauseFunc findRunning(const std::string& task_id) {
  Registries& r = registries();
  std::lock_guard lock(r.running_mu);
  auto it = r.running.find(task_id);
  if (it == r.running.end()) return {};
  return it->second->cancel;
}

void cancelRunning(const std::string& task_id) {
  // Called outside the running mutex: the cancel function wakes the attempt's waiters.
  if (CancelCauseFunc cancel = findRunning(task_id)) cancel(core::Error::Of(core::kErrCanceled));
}

core::Context withTaskMeta(const Context& ctx, taskMeta meta) {
  return core::WithValue(ctx, kTaskMetaKey, std::move(meta));
}

std::string GetTaskID(const Context& ctx) {
  const taskMeta* m = metaOf(ctx);
  return m ? m->id : "";
}
int GetRetryCount(const Context& ctx) {
  const taskMeta* m = metaOf(ctx);
  return m ? m->retried : 0;
}
int GetMaxRetry(const Context& ctx) {
  const taskMeta* m = metaOf(ctx);
  return m ? m->maxRetry : 0;
}

// Knowledge builds.

std::string KnowledgeBuildTaskID(int64_t user_id, int64_t knowledge_base_id, int64_t article_id) {
  // The ID depends only on the three IDs, e.g. 1, 2, 3 gives "knowledge-build-1-2-3", so repeated
  // enqueues of one article always hit the same row.
  return fmt::format("knowledge-build-{}-{}-{}", user_id, knowledge_base_id, article_id);
}

// Only pending and retry rows count as waiting; active rows do not.
constexpr std::string_view kCountWaitingBuilds =
    "SELECT count(*) FROM kestrabel_task WHERE queue = $1 AND state IN ('pending', 'retry')";

Result<TaskInfo> EnqueueKnowledgeBuild(const Context& ctx, const KnowledgeBuildPayload& payload,
                                       int queue_size) {
  std::string body = EncodeKnowledgeBuildPayload(payload);
  const std::string id =
      KnowledgeBuildTaskID(payload.UserID, payload.KnowledgeBaseID, payload.ArticleID);
  const TaskKind& kind = kKnowledgeBuildKind;
  TaskInfo out;
  // Under the row lock, an unfinished row is returned as it stands, without the queue limit. An
  // archived row hands its saved modelResults to the new body. With queue_size > 0 the enqueue
  // fails once waiting rows reach it, e.g. a limit of 3 with 3 waiting is full. Otherwise the row
  // is upserted due now and read back.
  TRY(inTx(ctx, [&](db::Tx& tx) -> Status {
    auto existing = loadTaskInfo(ctx, tx, id, true);
    if (!existing && !core::Is(existing.error(), kErrTaskNotFound)) {
      return core::Fail(existing.error());
    }
    if (existing && unfinished(existing->State)) {
      out = std::move(*existing);
      return core::Ok();
    }
    if (existing && existing->State == kStateArchived) {
      // The saved answers of a failed build are reused by its next run.
      core::Json stored = core::ParseJSON(existing->Payload);
      core::OrderedJson fresh = core::ParseOrderedJSON(body);
      if (stored.is_object() && fresh.is_object()) {
        if (auto it = stored.find("modelResults"); it != stored.end()) {
          // The stored member is written and reparsed to move it from the unordered into the
          // ordered JSON type; if either payload is not an object the body stays unchanged.
          fresh["modelResults"] = core::OrderedJson::parse(core::WriteJSON(*it));
          body = core::WriteJSON(fresh);
        }
      }
    }
    if (queue_size > 0) {
      auto row = TRY(tx.QueryRow(ctx, kCountWaitingBuilds, kind.Queue));
      int64_t waiting = 0;
      TRY(row.Scan(waiting));
      if (waiting >= queue_size) return core::Fail(core::Error::Of(kErrKnowledgeBuildQueueFull));
    }
    TRY(upsertTask(ctx, tx, id, kind.Queue, kind.Type, body, kind.MaxRetry, kind.Timeout,
                   core::Time::Now()));
    out = TRY(loadTaskInfo(ctx, tx, id, false));
    return core::Ok();
  }));
  // The queue is woken on every successful path, also when an unfinished row was returned
  // untouched.
  wake(kind.Queue);
  return out;
}

// Reads without a lock under a background context.
Result<TaskInfo> KnowledgeBuildTaskInfo(const std::string& task_id) {
  return loadTaskInfo(Context::Background(), db::Pool(), task_id, false);
}

constexpr std::string_view kSelectUserBuildIDs =
    "SELECT id FROM kestrabel_task WHERE type = $1 AND payload->>'userId' = $2 "
    "ORDER BY updated_at DESC LIMIT $3";

// IDs are matched on the payload's userId as decimal text, newest update first, up to `limit`,
// then each row is reloaded on its own; a row deleted between the two reads is skipped.
Result<std::vector<TaskInfo>> ListKnowledgeBuildTasks(const Context& ctx, int64_t user_id,
                                                      int limit) {
  auto rows = TRY(db::Pool().Query(ctx, kSelectUserBuildIDs, kKnowledgeBuildKind.Type,
                                   std::to_string(user_id), limit));
  std::vector<TaskInfo> out;
  for (const db::Row& row : rows) {
    std::string id;
    TRY(row.Scan(id));
    auto info = loadTaskInfo(ctx, db::Pool(), id, false);
    if (!info) {
      if (core::Is(info.error(), kErrTaskNotFound)) continue;  // removed in between
      return core::Fail(info.error());
    }
    out.push_back(std::move(*info));
  }
  return out;
}

// pausedAt is removed before the patch is merged, so resuming drops it. When pausing ($3 true)
// process_at is kept; when resuming it becomes now, so the row is due at once.
constexpr std::string_view kUpdatePauseMark =
    "UPDATE kestrabel_task SET payload = (payload - 'pausedAt') || $2::jsonb, "
    "process_at = CASE WHEN $3 THEN process_at ELSE $4 END, updated_at = $4 WHERE id = $1";

Result<TaskInfo> SetKnowledgeBuildPaused(const Context& ctx, const std::string& task_id,
                                         int64_t user_id, bool paused) {
  // control_mu makes every pause and resume in this process run one at a time.
  std::lock_guard control(registries().control_mu);
  CancelCauseFunc cancel;
  TRY(inTx(ctx, [&](db::Tx& tx) -> Status {
    TaskInfo row = TRY(loadTaskInfo(ctx, tx, task_id, true));
    auto payload = DecodeKnowledgeBuildPayload(NewTask(row.Type, row.Payload));
    // A wrong type, an unreadable payload or another user's row all report not found, the same as
    // an absent row.
    if (!payload || row.Type != kKnowledgeBuildKind.Type || payload->UserID != user_id) {
      return core::Fail(core::Error::Of(kErrTaskNotFound));
    }
    // A finished row is left as it is and returned without error.
    if (row.State == kStateCompleted || row.State == kStateArchived) return core::Ok();
    const bool marked = payload->PausedAt.has_value();
    if (paused && row.State == kStateActive) cancel = findRunning(task_id);
    // Resuming while the paused attempt is still active fails with kErrTaskPausing instead of
    // clearing the mark.
    if (!paused && marked && row.State == kStateActive) {
      return core::Fail(core::Error::Of(kErrTaskPausing));
    }
    if (paused == marked) return core::Ok();  // already in the asked state
    core::Time now = core::Time::Now();
    core::OrderedJson patch;
    patch["controlUpdatedAt"] = formatInstant(now);
    if (paused) patch["pausedAt"] = formatInstant(now);
    TRY(tx.Exec(ctx, kUpdatePauseMark, task_id, db::Jsonb{core::WriteJSON(patch)}, paused, now));
    return core::Ok();
  }));
  // The cancel runs after the commit, with kErrTaskPaused as the cause. A repeated pause of an
  // active row still cancels even though nothing was written.
  if (paused && cancel) cancel(core::Error::Of(kErrTaskPaused));
  if (!paused) wake(kKnowledgeBuildKind.Queue);
  return loadTaskInfo(ctx, db::Pool(), task_id, false);
}

// Merges key→value as a string into modelResults, creating the object if needed, only for an
// active build row.
constexpr std::string_view kSaveCheckpoint =
    "UPDATE kestrabel_task SET payload = jsonb_set(payload, '{modelResults}', "
    "COALESCE(payload->'modelResults', '{}'::jsonb) || jsonb_build_object($2::text, $3::text)) "
    "WHERE id = $1 AND type = $4 AND state = 'active'";

Status SaveKnowledgeBuildCheckpoint(const Context& ctx, std::string_view key,
                                    std::string_view value) {
  std::string id = GetTaskID(ctx);
  if (id.empty()) return core::Ok();
  // A fresh context detached from the caller's cancellation and bounded to 5 seconds lets a
  // checkpoint still land while the attempt is being canceled.
  auto [save_ctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(5));
  auto tag = db::Pool().Exec(save_ctx, kSaveCheckpoint, id, key, value, kKnowledgeBuildKind.Type);
  cancel();
  if (!tag) return core::Fail(tag.error());
  // Zero rows means the row is gone, not active or not a build; the save then fails with a fixed
  // message.
  if (tag->RowsAffected() != 1) return core::Fail("构建任务已停止，无法保存当前分段");
  return core::Ok();
}

// Document imports and web clips.

constexpr std::string_view kDeleteInactiveTask =
    "DELETE FROM kestrabel_task WHERE id = $1 AND state <> 'active'";

namespace {
Status removeTask(const std::string& id) {
  // The running attempt is canceled first; the delete then skips an active row, and no error is
  // reported when nothing was deleted.
  cancelRunning(id);
  TRY(db::Pool().Exec(Context::Background(), kDeleteInactiveTask, id));
  return core::Ok();
}
}  // namespace

std::string DocumentImportTaskID(int64_t job_id) {
  return "document-import-" + std::to_string(job_id);
}

Status RemoveDocumentImportTask(int64_t job_id) {
  // Zero and negative IDs fail before any cancel or delete.
  if (job_id < 1) return core::Fail("视觉导入任务 ID 必须是正整数");
  return removeTask(DocumentImportTaskID(job_id));
}

std::string WebClipTaskID(int64_t job_id) { return "web-clip-" + std::to_string(job_id); }

namespace {

// Puts the task `id` of `kind` in the table unless an unfinished row holds it, then wakes the
// kind's queue.
Status enqueueUnlessUnfinished(const Context& ctx, const std::string& id, const TaskKind& kind,
                               const std::string& payload, core::Time process_at) {
  // Same lock and unfinished check as knowledge builds, without a queue limit or payload
  // carry-over; the queue is woken even when nothing was written.
  TRY(inTx(ctx, [&](db::Tx& tx) -> Status {
    auto existing = loadTaskInfo(ctx, tx, id, true);
    if (!existing && !core::Is(existing.error(), kErrTaskNotFound)) {
      return core::Fail(existing.error());
    }
    if (existing && unfinished(existing->State)) return core::Ok();
    return upsertTask(ctx, tx, id, kind.Queue, kind.Type, payload, kind.MaxRetry, kind.Timeout,
                      process_at);
  }));
  wake(kind.Queue);
  return core::Ok();
}

}  // namespace

Status EnqueueWebClip(const Context& ctx, int64_t job_id) {
  if (job_id <= 0) return core::Fail("剪藏任务 ID 必须是正整数");
  return enqueueUnlessUnfinished(ctx, WebClipTaskID(job_id), kWebClipKind,
                                 EncodeWebClipPayload({job_id}), core::Time::Now());
}

Status EnqueueDocumentImport(const Context& ctx, int64_t job_id) {
  if (job_id <= 0) return core::Fail("视觉导入任务 ID 必须是正整数");
  DocumentImportStore store = DocumentImports();
  auto job = store.Get(ctx, job_id);
  if (!job) {
    // A missing job, or one not runnable below, is not an error: nothing is enqueued and Ok
    // returned.
    if (core::Is(job.error(), kErrDocumentImportNotFound)) return core::Ok();
    return core::Fail(job.error());
  }
  std::vector<DocumentImportPage> pages = TRY(store.Pages(ctx, job_id));
  if (!DocumentImportRunnable(&*job, pages)) return core::Ok();
  core::Time process_at = core::Time::Now();
  if (DocumentImportNeedsPreparation(*job)) {
    // A preparation that waits for its retry time or whose lease another run still holds is not
    // claimed before either ends.
    core::Time wait_until = std::max(job->PrepareNextAttemptAt, job->PrepareLeaseUntil);
    if (wait_until > process_at) process_at = wait_until;
  }
  return enqueueUnlessUnfinished(ctx, DocumentImportTaskID(job_id), kDocumentImportKind,
                                 EncodeDocumentImportPayload({job_id}), process_at);
}

Status RemoveWebClipTask(int64_t job_id) { return removeTask(WebClipTaskID(job_id)); }

}  // namespace navoq::taskqueue
