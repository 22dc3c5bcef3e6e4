// Enqueue, pause and resume, checkpoints, listing and removal on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/taskqueue/taskqueue_fixture_test.h"
#include "internal/taskqueue/tasks.h"
#include "internal/taskqueue/tasks_internal.h"

namespace navoq::taskqueue {
namespace {

// Every build belongs to user 1 and knowledge base 2, so its task id is
// "knowledge-build-1-2-<article>" and only the article number tells two builds apart. CreatedAt is
// set because the decoder refuses a payload without it, while PausedAt stays absent and
// ControlUpdatedAt stays zero, as the enqueue contract asks of callers.
KnowledgeBuildPayload build(int64_t article, bool allow_partial = false) {
  KnowledgeBuildPayload p;
  p.AllowPartial = allow_partial;
  p.UserID = 1;
  p.KnowledgeBaseID = 2;
  p.ArticleID = article;
  p.CreatedAt = core::Time::Now();
  return p;
}

class TasksTest : public TaskTableTest {
 protected:
  // Parses the stored payload of row `id` as it is read through the fixture, so assertions can
  // test single keys instead of comparing whole JSON strings.
  core::Json payloadOf(const std::string& id) { return core::ParseJSON(row(id).Payload); }
};

TEST_F(TasksTest, EnqueueInsertsAFreshBuildAndLeavesAnUnfinishedOneAlone) {
  auto first = EnqueueKnowledgeBuild(ctx(), build(3), 0);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->ID, "knowledge-build-1-2-3");
  EXPECT_EQ(first->Queue, "knowledge_build");
  EXPECT_EQ(first->Type, "kestrabel:knowledge:build");
  EXPECT_EQ(first->State, "pending");
  EXPECT_EQ(first->MaxRetry, 2);
  // 3600000 ms is the one-hour Timeout of kKnowledgeBuildKind, which is stored in milliseconds.
  EXPECT_EQ(scalar<int64_t>("SELECT timeout_ms FROM kestrabel_task WHERE id = $1", first->ID),
            3600000);
  core::Json p = core::ParseJSON(first->Payload);
  // The flag is false, so its key is left out. "controlUpdatedAt" is always written and carries
  // the zero instant here.
  EXPECT_FALSE(p.contains("allowPartial"));
  EXPECT_FALSE(p.contains("pausedAt"));
  EXPECT_EQ(p["controlUpdatedAt"], "0001-01-01T00:00:00Z");

  // Active (and any other unfinished state): returned unchanged, no queue-size test, but the
  // queue is still woken.
  auto ch = registerWake("knowledge_build");
  // A hand-written result on an active row lets the test check that the second enqueue returns the
  // stored row rather than a freshly written one.
  exec("UPDATE kestrabel_task SET state = 'active', result = '{\"percent\":40}' WHERE id = $1",
       first->ID);
  auto again = EnqueueKnowledgeBuild(ctx(), build(3, true), 1);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->State, "active");
  // The result comes back with a space after the colon because the column stores JSON in its own
  // normalised form, not the text that was written.
  EXPECT_EQ(again->Result, R"({"percent": 40})");
  EXPECT_FALSE(core::ParseJSON(again->Payload).contains("allowPartial"));
  // The context is cancelled before the wait. Wait can therefore return true only because a signal
  // was already held, which proves the enqueue woke the queue.
  auto [now, cancel] = core::WithCancel(ctx());
  cancel();
  EXPECT_TRUE(ch->Wait(now));  // a signal was waiting
  unregisterWake("knowledge_build");
}

TEST_F(TasksTest, EnqueueResetsAFinishedBuildAndOnlyAnArchivedOneHandsOnItsAnswers) {
  for (const char* finished : {"archived", "completed"}) {
    SCOPED_TRACE(finished);
    // Each finished state uses its own article, 10 or 11, so the two loop passes work on separate
    // rows.
    int64_t article = finished[0] == 'a' ? 10 : 11;
    std::string id = KnowledgeBuildTaskID(1, 2, article);
    ASSERT_TRUE(EnqueueKnowledgeBuild(ctx(), build(article), 0).has_value());
    exec(
        "UPDATE kestrabel_task SET state = $2, retried = 2, result = '{}', last_error = 'x', "
        "last_failed_at = now(), completed_at = now(), created_at = now() - interval '1 day', "
        "payload = payload || '{\"modelResults\":{\"q:1\":\"答案\"}}' WHERE id = $1",
        id, finished);
    auto reset = EnqueueKnowledgeBuild(ctx(), build(article, true), 0);
    ASSERT_TRUE(reset.has_value()) << reset.error().Text();
    EXPECT_EQ(reset->State, "pending");
    EXPECT_EQ(reset->Retried, 0);
    EXPECT_EQ(reset->Result, "");
    EXPECT_EQ(reset->LastErr, "");
    EXPECT_TRUE(reset->LastFailedAt.IsZero());
    EXPECT_TRUE(reset->CompletedAt.IsZero());
    EXPECT_TRUE(scalar<bool>(
        "SELECT created_at > now() - interval '1 hour' FROM kestrabel_task WHERE id = $1", id));
    core::Json p = core::ParseJSON(reset->Payload);
    EXPECT_EQ(p["allowPartial"], true);
    // Only the archived row carries its checkpointed answers into the new payload; a completed one
    // starts without them.
    if (finished[0] == 'a') {
      EXPECT_EQ(p["modelResults"], core::Json::parse(R"({"q:1":"答案"})"));
    } else {
      EXPECT_FALSE(p.contains("modelResults"));
    }
  }
}

TEST_F(TasksTest, QueueSizeCountsOnlyWaitingBuilds) {
  ASSERT_TRUE(EnqueueKnowledgeBuild(ctx(), build(1), 2).has_value());
  ASSERT_TRUE(EnqueueKnowledgeBuild(ctx(), build(2), 2).has_value());
  // After this update one build is pending and one is in retry, so with queue_size 2 both count as
  // waiting and the queue is full.
  exec("UPDATE kestrabel_task SET state = 'retry' WHERE id = $1", KnowledgeBuildTaskID(1, 2, 2));
  auto full = EnqueueKnowledgeBuild(ctx(), build(3), 2);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(core::Is(full.error(), kErrKnowledgeBuildQueueFull));
  EXPECT_EQ(full.error().Text(), "知识构建队列已满");
  // The refused build left no row behind; "gone" is the fixture's state for a missing id.
  EXPECT_EQ(state(KnowledgeBuildTaskID(1, 2, 3)), "gone");
  // The same build again is no new one; an active build does not count; 0 means no limit.
  EXPECT_TRUE(EnqueueKnowledgeBuild(ctx(), build(1), 2).has_value());
  // An active build no longer waits, so the count drops to 1 and build 3 fits under the limit of
  // 2.
  exec("UPDATE kestrabel_task SET state = 'active' WHERE id = $1", KnowledgeBuildTaskID(1, 2, 1));
  EXPECT_TRUE(EnqueueKnowledgeBuild(ctx(), build(3), 2).has_value());
  // With queue_size 0 there is no limit, although three builds already wait.
  EXPECT_TRUE(EnqueueKnowledgeBuild(ctx(), build(4), 0).has_value());
}

TEST_F(TasksTest, PauseAndResumeKeepTheirMarkInThePayload) {
  auto queued = EnqueueKnowledgeBuild(ctx(), build(5), 0);
  ASSERT_TRUE(queued.has_value()) << queued.error().Text();
  std::string id = queued->ID;
  core::Time due = scalar<core::Time>("SELECT process_at FROM kestrabel_task WHERE id = $1", id);

  auto paused = SetKnowledgeBuildPaused(ctx(), id, 1, true);
  ASSERT_TRUE(paused.has_value()) << paused.error().Text();
  core::Json p = core::ParseJSON(paused->Payload);
  ASSERT_TRUE(p.contains("pausedAt"));
  // A pause stamps the same instant into "pausedAt" and "controlUpdatedAt".
  EXPECT_EQ(p["pausedAt"], p["controlUpdatedAt"]);
  EXPECT_EQ(scalar<core::Time>("SELECT process_at FROM kestrabel_task WHERE id = $1", id), due);

  // Pausing twice changes the payload once.
  auto twice = SetKnowledgeBuildPaused(ctx(), id, 1, true);
  ASSERT_TRUE(twice.has_value());
  // The second pause finds the mark already set and rewrites nothing, not even controlUpdatedAt.
  EXPECT_EQ(core::ParseJSON(twice->Payload), p);

  // In state retry the state stays; resuming makes it due at once, before its retry delay.
  exec(
      "UPDATE kestrabel_task SET state = 'retry', process_at = now() + interval '1 hour' "
      "WHERE id = $1",
      id);
  auto resumed = SetKnowledgeBuildPaused(ctx(), id, 1, false);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();
  core::Json r = core::ParseJSON(resumed->Payload);
  EXPECT_FALSE(r.contains("pausedAt"));
  // Removing the pause mark also stamps a new controlUpdatedAt.
  EXPECT_NE(r["controlUpdatedAt"], p["controlUpdatedAt"]);
  EXPECT_EQ(resumed->State, "retry");
  EXPECT_TRUE(scalar<bool>(
      "SELECT process_at <= now() + interval '1 minute' FROM kestrabel_task WHERE id = $1", id));
  // Resuming a build that is not paused changes nothing.
  auto again = SetKnowledgeBuildPaused(ctx(), id, 1, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(core::ParseJSON(again->Payload), r);
}

TEST_F(TasksTest, PauseRefusesWhatIsNotTheCallersBuildAndResumeWaitsForTheAttempt) {
  std::string id = KnowledgeBuildTaskID(1, 2, 6);
  ASSERT_TRUE(EnqueueKnowledgeBuild(ctx(), build(6), 0).has_value());
  insertRow("web-clip-1", "web_clip", "navoq:web-clip:run", R"({"jobId":1})", "pending");
  // The three refusals are: the right build under another user (9), a web-clip row, and an id with
  // no row. Each one fails with the same kErrTaskNotFound.
  for (auto [task, user] :
       {std::pair<std::string, int64_t>{id, 9}, {"web-clip-1", 1}, {"knowledge-build-7-7-7", 7}}) {
    auto got = SetKnowledgeBuildPaused(ctx(), task, user, true);
    ASSERT_FALSE(got.has_value()) << task;
    EXPECT_TRUE(core::Is(got.error(), kErrTaskNotFound)) << task;
    EXPECT_EQ(got.error().Text(), "任务不存在");
  }

  // Pausing an active build cancels its running attempt with the pause cause.
  exec("UPDATE kestrabel_task SET state = 'active' WHERE id = $1", id);
  std::optional<core::Error> cause;
  auto unregister = registerRunning(id, [&](const core::Error& c) { cause = c; });
  ASSERT_TRUE(SetKnowledgeBuildPaused(ctx(), id, 1, true).has_value());
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(core::Is(*cause, kErrTaskPaused));
  // The registration is gone before the resume, yet the resume still fails. The row is still
  // active, meaning the runner has not recorded the paused attempt's outcome.
  unregister();
  auto early = SetKnowledgeBuildPaused(ctx(), id, 1, false);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(core::Is(early.error(), kErrTaskPausing));
  // The refused resume left the pause mark in place.
  EXPECT_TRUE(core::ParseJSON(row(id).Payload).contains("pausedAt"));

  // A finished build is left as it is.
  exec("UPDATE kestrabel_task SET state = 'completed' WHERE id = $1", id);
  // A completed row is returned as it is, so its stale pause mark stays.
  auto done = SetKnowledgeBuildPaused(ctx(), id, 1, false);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(core::ParseJSON(done->Payload).contains("pausedAt"));
}

TEST_F(TasksTest, CheckpointsMergeIntoTheActiveRowOnly) {
  std::string id = KnowledgeBuildTaskID(1, 2, 8);
  ASSERT_TRUE(EnqueueKnowledgeBuild(ctx(), build(8), 0).has_value());
  // The task metadata names the build's id, which is the row that a checkpoint targets. While that
  // row is still pending, the save is refused.
  core::Context run = withTaskMeta(ctx(), taskMeta{id, 0, 2});
  auto stopped = SaveKnowledgeBuildCheckpoint(run, "q:1", "a");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "构建任务已停止，无法保存当前分段");

  exec("UPDATE kestrabel_task SET state = 'active' WHERE id = $1", id);
  // The caller's cancellation does not stop the save.
  auto [cancelled, cancel] = core::WithCancel(run);
  cancel();
  ASSERT_TRUE(SaveKnowledgeBuildCheckpoint(cancelled, "q:1", "first").has_value());
  // The value is stored as a JSON string holding the quotes, not parsed as JSON itself.
  ASSERT_TRUE(SaveKnowledgeBuildCheckpoint(run, "q:2", "\"引号\"").has_value());
  // Saving under an existing key replaces its answer and keeps the other keys.
  ASSERT_TRUE(SaveKnowledgeBuildCheckpoint(run, "q:1", "second").has_value());
  EXPECT_EQ(core::ParseJSON(row(id).Payload)["modelResults"],
            core::Json::parse(R"({"q:1":"second","q:2":"\"引号\""})"));
  // The decoder ignores the saved answers.
  EXPECT_TRUE(DecodeKnowledgeBuildPayload(NewTask(row(id).Type, row(id).Payload)).has_value());
}

TEST_F(TasksTest, ResultWriterStoresJSONWhateverTheState) {
  // The row is already completed, yet the writer still stores the result.
  insertRow("web-clip-2", "web_clip", "navoq:web-clip:run", R"({"jobId":2})", "completed");
  Task t("web-clip-2", "navoq:web-clip:run", R"({"jobId":2})");
  auto n = t.ResultWriter().Write(R"({"percent":100})");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // 15 is the byte length of {"percent":100} as it was passed in, not of the normalised text that
  // gets stored.
  EXPECT_EQ(*n, 15u);
  EXPECT_EQ(row("web-clip-2").Result, R"({"percent": 100})");
  auto bad = t.ResultWriter().Write("not json");
  ASSERT_FALSE(bad.has_value());
  // Text that is no JSON document is refused by the database, and its error code reaches the
  // caller unchanged.
  EXPECT_EQ(db::SqlState(bad.error()), "22P02");
}

TEST_F(TasksTest, ListingAndTaskInfo) {
  ASSERT_TRUE(EnqueueKnowledgeBuild(ctx(), build(1), 0).has_value());
  ASSERT_TRUE(EnqueueKnowledgeBuild(ctx(), build(2), 0).has_value());
  // Moving build 1's updated_at a minute ahead puts it first, although it was enqueued first.
  exec("UPDATE kestrabel_task SET updated_at = now() + interval '1 minute' WHERE id = $1",
       KnowledgeBuildTaskID(1, 2, 1));
  // The user-10 build is left out of the listing for user 1, and so is the web clip despite its
  // "userId":1.
  insertRow("knowledge-build-10-2-3", "knowledge_build", "kestrabel:knowledge:build",
            R"({"userId":10})", "pending");
  insertRow("web-clip-3", "web_clip", "navoq:web-clip:run", R"({"jobId":3,"userId":1})", "pending");
  auto list = ListKnowledgeBuildTasks(ctx(), 1, 10);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  std::vector<std::string> ids;
  for (const TaskInfo& t : *list) ids.push_back(t.ID);
  EXPECT_THAT(ids, ::testing::ElementsAre("knowledge-build-1-2-1", "knowledge-build-1-2-2"));
  // A limit of 1 cuts the two matching builds down to one.
  EXPECT_EQ(ListKnowledgeBuildTasks(ctx(), 1, 1)->size(), 1u);

  auto missing = KnowledgeBuildTaskInfo("knowledge-build-0-0-0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), kErrTaskNotFound));
}

TEST_F(TasksTest, WebClipsAndImportRemoval) {
  // An id of 0 is refused before any database work.
  EXPECT_EQ(EnqueueWebClip(ctx(), 0).error().Text(), "剪藏任务 ID 必须是正整数");
  EXPECT_EQ(RemoveDocumentImportTask(0).error().Text(), "视觉导入任务 ID 必须是正整数");
  ASSERT_TRUE(EnqueueWebClip(ctx(), 4).has_value());
  TaskInfo clip = row("web-clip-4");
  EXPECT_EQ(clip.Queue, "web_clip");
  EXPECT_EQ(clip.Type, "navoq:web-clip:run");
  EXPECT_EQ(clip.MaxRetry, 3);
  EXPECT_EQ(core::ParseJSON(clip.Payload), core::Json::parse(R"({"jobId":4})"));
  EXPECT_EQ(scalar<int64_t>("SELECT timeout_ms FROM kestrabel_task WHERE id = 'web-clip-4'"),
            1200000);
  // A retry row with one attempt counted tests whether the next enqueue touches an unfinished row.
  exec("UPDATE kestrabel_task SET state = 'retry', retried = 1 WHERE id = 'web-clip-4'");
  ASSERT_TRUE(EnqueueWebClip(ctx(), 4).has_value());
  EXPECT_EQ(row("web-clip-4").Retried, 1);  // unfinished: untouched
  exec("UPDATE kestrabel_task SET state = 'archived' WHERE id = 'web-clip-4'");
  ASSERT_TRUE(EnqueueWebClip(ctx(), 4).has_value());
  EXPECT_EQ(row("web-clip-4").State, "pending");
  EXPECT_EQ(row("web-clip-4").Retried, 0);
  // The row was pending, so removal deletes it at once.
  ASSERT_TRUE(RemoveWebClipTask(4).has_value());
  EXPECT_EQ(state("web-clip-4"), "gone");

  // A running import is cancelled and its row stays until the runner records the outcome.
  insertRow("document-import-5", "document_import", "kestrabel:document-import:run",
            R"({"jobId":5})", "active");
  std::optional<core::Error> cause;
  auto unregister = registerRunning("document-import-5", [&](const core::Error& c) { cause = c; });
  ASSERT_TRUE(RemoveDocumentImportTask(5).has_value());
  ASSERT_TRUE(cause.has_value());
  // Removal cancels with the plain cancellation, not the pause cause.
  EXPECT_TRUE(core::Is(*cause, core::kErrCanceled));
  EXPECT_EQ(state("document-import-5"), "active");
  unregister();
  // Once the row is no longer active, a second removal deletes it.
  exec("UPDATE kestrabel_task SET state = 'retry' WHERE id = 'document-import-5'");
  ASSERT_TRUE(RemoveDocumentImportTask(5).has_value());
  EXPECT_EQ(state("document-import-5"), "gone");
}

}  // namespace
}  // namespace navoq::taskqueue
