// Payload forms, error-text cutting, the wake channels and the task metadata, without a database.
#include <gtest/gtest.h>

#include <thread>

#include "internal/core/text.h"
#include "internal/taskqueue/runner.h"
#include "internal/taskqueue/tasks.h"
#include "internal/taskqueue/tasks_internal.h"

namespace navoq::taskqueue {
namespace {

TEST(PayloadTest, KnowledgeBuildKeysOrderAndOmittedMembers) {
  KnowledgeBuildPayload p;
  p.UserID = 1;
  p.KnowledgeBaseID = 22;
  p.ArticleID = 333;
  // Microseconds are written with six fractional digits.
  p.CreatedAt = core::Time::FromUnixMicros(1767323045123456);
  EXPECT_EQ(EncodeKnowledgeBuildPayload(p), R"({"userId":1,"knowledgeBaseId":22,"articleId":333,)"
                                            R"("createdAt":"2026-01-02T03:04:05.123456Z",)"
                                            R"("controlUpdatedAt":"0001-01-01T00:00:00Z"})");
  p.AllowPartial = true;
  // Whole-second instants are written with no fraction.
  p.PausedAt = core::Time::FromUnixSeconds(1767323045);
  p.ControlUpdatedAt = core::Time::FromUnixSeconds(1767323045);
  EXPECT_EQ(EncodeKnowledgeBuildPayload(p),
            R"({"allowPartial":true,"userId":1,"knowledgeBaseId":22,"articleId":333,)"
            R"("createdAt":"2026-01-02T03:04:05.123456Z","pausedAt":"2026-01-02T03:04:05Z",)"
            R"("controlUpdatedAt":"2026-01-02T03:04:05Z"})");

  auto back = DecodeKnowledgeBuildPayload(NewTask("t", EncodeKnowledgeBuildPayload(p)));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(back->AllowPartial);
  EXPECT_EQ(back->ArticleID, 333);
  EXPECT_EQ(back->CreatedAt, p.CreatedAt);
  EXPECT_EQ(back->PausedAt, p.PausedAt);
  EXPECT_EQ(back->ControlUpdatedAt, p.ControlUpdatedAt);
}

TEST(PayloadTest, KnowledgeBuildDecodeReadsOtherFormsAndRefusesIncompleteOnes) {
  // The decoder accepts an offset other than Z, nine fractional digits and an unknown
  // "modelResults" key.
  auto zero = DecodeKnowledgeBuildPayload(
      NewTask("t", R"({"modelResults":{"k":"v"},"userId":1,"knowledgeBaseId":2,"articleId":3,)"
                   R"("createdAt":"2026-01-02T11:04:05.123456789+08:00",)"
                   R"("controlUpdatedAt":"0001-01-01T00:00:00Z"})"));
  ASSERT_TRUE(zero.has_value()) << zero.error().Text();
  // The zero instant decodes back to core::Time{}, and a missing "pausedAt" stays absent.
  EXPECT_TRUE(zero->ControlUpdatedAt.IsZero());
  EXPECT_FALSE(zero->PausedAt.has_value());
  EXPECT_EQ(zero->CreatedAt, core::Time::FromUnixMicros(1767323045123456));

  struct Case {
    const char* payload;
    // The first four cases parse but are incomplete: a zero user, no createdAt, a negative
    // article, the zero createdAt. The last four fail as JSON: a string id, an unparsable time, a
    // truncated document, an array.
    const char* error;  // nullptr: a JSON error
  };
  const Case cases[] = {
      {R"({"userId":0,"knowledgeBaseId":2,"articleId":3,"createdAt":"2026-01-02T03:04:05Z"})",
       "知识构建任务负载不完整"},
      {R"({"userId":1,"knowledgeBaseId":2,"articleId":3})", "知识构建任务负载不完整"},
      {R"({"userId":1,"knowledgeBaseId":2,"articleId":-3,"createdAt":"2026-01-02T03:04:05Z"})",
       "知识构建任务负载不完整"},
      {R"({"userId":1,"knowledgeBaseId":2,"articleId":3,"createdAt":"0001-01-01T00:00:00Z"})",
       "知识构建任务负载不完整"},
      {R"({"userId":"1","knowledgeBaseId":2,"articleId":3,"createdAt":"2026-01-02T03:04:05Z"})",
       nullptr},
      {R"({"userId":1,"knowledgeBaseId":2,"articleId":3,"createdAt":"yesterday"})", nullptr},
      {"{", nullptr},
      {"[]", nullptr},
  };
  for (const Case& c : cases) {
    auto got = DecodeKnowledgeBuildPayload(NewTask("t", c.payload));
    ASSERT_FALSE(got.has_value()) << c.payload;
    if (c.error) {
      EXPECT_EQ(got.error().Text(), c.error) << c.payload;
    } else {
      // For JSON errors only the absence of the incompleteness text is checked, since the parser's
      // own message is not fixed here.
      EXPECT_NE(got.error().Text(), "知识构建任务负载不完整") << c.payload;
    }
  }
}

TEST(PayloadTest, JobPayloads) {
  EXPECT_EQ(EncodeDocumentImportPayload({7}), R"({"jobId":7})");
  EXPECT_EQ(EncodeWebClipPayload({8}), R"({"jobId":8})");
  EXPECT_EQ(DecodeDocumentImportPayload(NewTask("t", R"({"jobId":7})")).value(), 7);
  EXPECT_EQ(DecodeWebClipPayload(NewTask("t", R"({"jobId":8})")).value(), 8);
  EXPECT_EQ(DecodeDocumentImportPayload(NewTask("t", R"({"jobId":0})")).error().Text(),
            "视觉导入任务负载不完整");
  // An empty object leaves jobId at 0, which counts as incomplete.
  EXPECT_EQ(DecodeWebClipPayload(NewTask("t", R"({})")).error().Text(), "剪藏任务负载不完整");
  auto bad = DecodeWebClipPayload(NewTask("t", "not json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text(), "剪藏任务负载不完整");
}

TEST(PayloadTest, TaskIDs) {
  EXPECT_EQ(KnowledgeBuildTaskID(1, 20, 300), "knowledge-build-1-20-300");
  EXPECT_EQ(DocumentImportTaskID(42), "document-import-42");
  EXPECT_EQ(WebClipTaskID(9), "web-clip-9");
}

TEST(ErrorTextTest, CutsOnACharacterBoundary) {
  std::string chinese;
  while (chinese.size() < 2500) chinese += "错";
  // 834 three-byte characters make 2502 bytes. Cutting at 2000 keeps 666 whole characters, 1998
  // bytes, rather than splitting the 667th.
  std::string cut = cutErrorText(chinese, 2000);
  EXPECT_EQ(cut.size(), 1998u);
  EXPECT_TRUE(core::ValidUTF8(cut));
  EXPECT_EQ(cutErrorText("short", 2000), "short");
  std::string exact(2000, 'a');
  EXPECT_EQ(cutErrorText(exact, 2000), exact);
  // Bytes the text column refuses are replaced rather than failing the bookkeeping.
  EXPECT_EQ(cutErrorText(std::string("a\0b\xff", 4), 2000), "a\uFFFDb\uFFFD");
}

TEST(WakeTest, OneSignalIsKeptAndWakingWithoutARunnerDoesNothing) {
  wake("no-such-queue");  // returns at once
  auto ch = registerWake("wake-test");
  // Registering a queue twice returns the same channel, so every runner of a queue shares one
  // signal slot.
  EXPECT_EQ(ch, registerWake("wake-test"));
  wake("wake-test");
  wake("wake-test");  // absorbed by the waiting signal
  EXPECT_TRUE(ch->Wait(core::Context::Background()));
  auto [done, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // The context is already done and no signal is left, which shows the second wake was absorbed.
  EXPECT_FALSE(ch->Wait(done));  // the second signal was absorbed

  // Whether the thread starts waiting before or after the wake, it gets the signal, because an
  // unconsumed signal is held.
  std::thread waiter([&] { EXPECT_TRUE(ch->Wait(core::Context::Background())); });
  wake("wake-test");
  waiter.join();
  unregisterWake("wake-test");
}

TEST(RunningTest, UnregisterKeepsALaterRegistration) {
  int first = 0, second = 0;
  auto unregister_first = registerRunning("t-1", [&](const core::Error&) { ++first; });
  auto unregister_second = registerRunning("t-1", [&](const core::Error& cause) {
    EXPECT_TRUE(core::Is(cause, core::kErrCanceled));
    ++second;
  });
  // Removing the first registration leaves the second in place, because it replaced the first
  // under the same id.
  unregister_first();
  cancelRunning("t-1");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  unregister_second();
  // With no registration left, cancelling does nothing.
  cancelRunning("t-1");
  EXPECT_EQ(second, 1);
}

TEST(TaskMetaTest, AccessorsOutsideAndInsideARun) {
  core::Context bare = core::Context::Background();
  EXPECT_EQ(GetTaskID(bare), "");
  EXPECT_EQ(GetRetryCount(bare), 0);
  EXPECT_EQ(GetMaxRetry(bare), 0);
  core::Context run = withTaskMeta(bare, taskMeta{"knowledge-build-1-2-3", 1, 2});
  EXPECT_EQ(GetTaskID(run), "knowledge-build-1-2-3");
  EXPECT_EQ(GetRetryCount(run), 1);
  EXPECT_EQ(GetMaxRetry(run), 2);
  // A checkpoint outside a task run stores nothing and succeeds (no database is reached).
  EXPECT_TRUE(SaveKnowledgeBuildCheckpoint(bare, "k", "v").has_value());
  // A result writer without a task id stores nothing.
  EXPECT_EQ(NewTask("t", "{}").ResultWriter().Write("not json").value(), 8u);
}

}  // namespace
}  // namespace navoq::taskqueue
