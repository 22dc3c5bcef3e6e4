// The task table: every background task of the server is one row of kestrabel_task.
//
// A task's id is derived from the thing it works on (an article, an import job, a clip job), so
// asking twice for the same work never makes two tasks: an enqueue leaves an unfinished row with
// the same id untouched and resets a finished one. The runner (runner.h) claims and executes the
// rows; this file holds the three task kinds, their payloads, what a handler receives, the pause,
// resume and checkpoint operations of knowledge builds and the removal of import and clip tasks.
//
//   auto info = taskqueue::EnqueueKnowledgeBuild(ctx, payload, cfg.KnowledgeBuild.QueueSize);
//   if (!info && core::Is(info.error(), taskqueue::kErrKnowledgeBuildQueueFull)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"

namespace navoq::taskqueue {

// Resume asked while the paused build is still running.
inline constexpr core::ErrorId kErrTaskPausing{"任务正在暂停，请稍后继续"};
// The cancellation cause a running build gets when it is paused.
inline constexpr core::ErrorId kErrTaskPaused{"任务已暂停"};
// The knowledge-build queue holds as many waiting builds as its configured size.
inline constexpr core::ErrorId kErrKnowledgeBuildQueueFull{"知识构建队列已满"};
// No row with that id, or not the caller's knowledge build.
inline constexpr core::ErrorId kErrTaskNotFound{"任务不存在"};
// A handler error that wraps it is final: the task is archived at once.
inline constexpr core::ErrorId kErrNoRetry{"任务不再重试"};

// The state column. completed and archived are the finished states.
using TaskState = std::string;
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateRetry = "retry";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateArchived = "archived";

// What a kind of task is queued with. With MaxRetry n a task makes at most n + 1 attempts.
struct TaskKind {
  std::string_view Queue;
  std::string_view Type;
  int MaxRetry;
  std::chrono::milliseconds Timeout;
};
inline constexpr TaskKind kKnowledgeBuildKind{"knowledge_build", "kestrabel:knowledge:build", 2,
                                              std::chrono::hours(1)};
inline constexpr TaskKind kDocumentImportKind{"document_import", "kestrabel:document-import:run", 4,
                                              std::chrono::hours(6)};
inline constexpr TaskKind kWebClipKind{"web_clip", "navoq:web-clip:run", 3,
                                       std::chrono::minutes(20)};

// Stores a handler's progress or result document in its task row.
class ResultWriter {
 public:
  explicit ResultWriter(std::string task_id) : task_id_(std::move(task_id)) {}
  // Stores `bytes` (a JSON document) as the row's result whatever the row's state, on a context
  // of its own. With an empty task id nothing is stored. Returns the byte count, or the database
  // error (also for bytes that are no JSON document).
  [[nodiscard]] core::Result<size_t> Write(std::string_view bytes) const;

 private:
  std::string task_id_;
};

// What a handler receives: the task's type and JSON payload; its id stays private.
class Task {
 public:
  Task(std::string id, std::string type, std::string payload)
      : id_(std::move(id)), type_(std::move(type)), payload_(std::move(payload)) {}
  const std::string& Type() const { return type_; }
  const std::string& Payload() const { return payload_; }
  taskqueue::ResultWriter ResultWriter() const { return taskqueue::ResultWriter(id_); }

 private:
  friend const std::string& taskID(const Task& t);
  std::string id_;
  std::string type_;
  std::string payload_;
};

// A task of `type` with `payload` and no id, to decode the payload of a loaded row.
Task NewTask(std::string type, std::string payload);

// A whole row, for callers that show or inspect tasks. Absent times are the zero instant.
struct TaskInfo {
  std::string ID;
  std::string Queue;
  std::string Type;
  std::string Payload;
  TaskState State;
  int Retried = 0;
  int MaxRetry = 0;
  std::string Result;   // empty when NULL
  std::string LastErr;  // empty when NULL
  core::Time LastFailedAt;
  core::Time CompletedAt;
  core::Time UpdatedAt;
};

// Payloads, each stored as a JSON object in the payload column. An instant is written in RFC
// 3339; the zero instant (core::Time{}) is written 0001-01-01T00:00:00Z.

// Keys in this order: "allowPartial" (left out when false), "userId", "knowledgeBaseId",
// "articleId", "createdAt", "pausedAt" (left out when absent), "controlUpdatedAt" (always).
// The stored object may also carry "modelResults" (checkpointed model answers), which the
// decoder ignores.
struct KnowledgeBuildPayload {
  bool AllowPartial = false;
  int64_t UserID = 0;
  int64_t KnowledgeBaseID = 0;
  int64_t ArticleID = 0;
  core::Time CreatedAt;
  std::optional<core::Time> PausedAt;
  core::Time ControlUpdatedAt;
};
struct DocumentImportPayload {
  int64_t JobID = 0;  // "jobId"
};
struct WebClipPayload {
  int64_t JobID = 0;  // "jobId"
};

std::string EncodeKnowledgeBuildPayload(const KnowledgeBuildPayload& p);
std::string EncodeDocumentImportPayload(const DocumentImportPayload& p);
std::string EncodeWebClipPayload(const WebClipPayload& p);

// Knowledge builds.

// "knowledge-build-<user id>-<knowledge-base id>-<article id>".
std::string KnowledgeBuildTaskID(int64_t user_id, int64_t knowledge_base_id, int64_t article_id);

// Queues the build of an article. The caller fills CreatedAt with the current time and leaves
// PausedAt absent and ControlUpdatedAt zero. An unfinished row of the same id is returned as it
// is (no queue-size test); a finished one is reset, an archived one handing its "modelResults" on
// to the new payload. With queue_size above 0, kErrKnowledgeBuildQueueFull when that many builds
// already wait (pending or retry). Wakes the knowledge-build queue.
[[nodiscard]] core::Result<TaskInfo> EnqueueKnowledgeBuild(const core::Context& ctx,
                                                           const KnowledgeBuildPayload& payload,
                                                           int queue_size);
// The row of `task_id` (read on a context of its own); kErrTaskNotFound without one.
[[nodiscard]] core::Result<TaskInfo> KnowledgeBuildTaskInfo(const std::string& task_id);
// The user's knowledge builds, most recently updated first, at most `limit`.
[[nodiscard]] core::Result<std::vector<TaskInfo>> ListKnowledgeBuildTasks(const core::Context& ctx,
                                                                          int64_t user_id,
                                                                          int limit);
// Pauses or resumes the user's build and returns the row after the change. The pause mark
// ("pausedAt" in the payload) keeps the row from being claimed; pausing a running build cancels
// its attempt with the cause kErrTaskPaused; resuming makes the row due at once. A finished row
// and a row already in the asked state are left as they are. kErrTaskNotFound for a missing row,
// another user's or one that is no knowledge build; kErrTaskPausing when resuming while the
// paused attempt still runs. Calls run one at a time in the process.
[[nodiscard]] core::Result<TaskInfo> SetKnowledgeBuildPaused(const core::Context& ctx,
                                                             const std::string& task_id,
                                                             int64_t user_id, bool paused);
// Saves one model answer of the running build under "modelResults" of its payload, so that a
// retried, resumed or restarted build reuses it. Outside a task run nothing is stored. Runs on a
// context detached from the caller's cancellation, for at most 5 seconds. Fails with
// "构建任务已停止，无法保存当前分段" when the row is not an active knowledge build.
[[nodiscard]] core::Status SaveKnowledgeBuildCheckpoint(const core::Context& ctx,
                                                        std::string_view key,
                                                        std::string_view value);
// The payload of a build task: a JSON error as it came; "知识构建任务负载不完整" unless the three
// ids are above 0 and CreatedAt is set.
[[nodiscard]] core::Result<KnowledgeBuildPayload> DecodeKnowledgeBuildPayload(const Task& task);

// Document imports.

// "document-import-<job id>".
std::string DocumentImportTaskID(int64_t job_id);
// Queues the task of a runnable import job ("视觉导入任务 ID 必须是正整数" for an id of 0 or
// less). A missing job or one that is not runnable queues nothing and succeeds; the store's
// errors come back unchanged. A job still waiting to be prepared is due when its lease or retry
// wait ends (when that lies ahead), any other now; an unfinished row stays untouched, a finished
// one is reset. Wakes the import queue.
[[nodiscard]] core::Status EnqueueDocumentImport(const core::Context& ctx, int64_t job_id);
// Removes the task of an import job: a job id below 1 is the error
// "视觉导入任务 ID 必须是正整数"; otherwise a running attempt in this process is cancelled and the
// row is deleted unless it is active (an active row stays until the runner records the attempt's
// outcome). Runs on a context of its own, so a caller's cancellation does not cut it short.
[[nodiscard]] core::Status RemoveDocumentImportTask(int64_t job_id);
// The job id of an import task: a JSON error as it came; "视觉导入任务负载不完整" for a jobId of 0
// or less.
[[nodiscard]] core::Result<int64_t> DecodeDocumentImportPayload(const Task& task);

// Web clips.

// "web-clip-<job id>".
std::string WebClipTaskID(int64_t job_id);
// Queues the task of a clip job ("剪藏任务 ID 必须是正整数" for an id of 0 or less): an
// unfinished row stays untouched, a finished one is reset. Wakes the clip queue.
[[nodiscard]] core::Status EnqueueWebClip(const core::Context& ctx, int64_t job_id);
// Cancels a running attempt of the clip's task and deletes the row unless it is active.
[[nodiscard]] core::Status RemoveWebClipTask(int64_t job_id);
// The job id of a clip task: a JSON error as it came; "剪藏任务负载不完整" for a jobId of 0 or
// less.
[[nodiscard]] core::Result<int64_t> DecodeWebClipPayload(const Task& task);

// The running task's metadata in a handler's context; "" and 0 outside a task run.
std::string GetTaskID(const core::Context& ctx);
int GetRetryCount(const core::Context& ctx);
int GetMaxRetry(const core::Context& ctx);

}  // namespace navoq::taskqueue
