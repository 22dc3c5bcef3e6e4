/*
 * Checks the runner wiring without starting a runner: the name, order and concurrency of each
 * queue. It also checks that each of the three task types has a handler that fails at once with an
 * error that must not be retried.
 */
#include "cmd/server/task_runner.h"

#include <gtest/gtest.h>

namespace navoq::server {
namespace {

TEST(TaskRunnerWiring, QueuesInOrderAndNoTaskTypeLeftWithoutAFinalAnswer) {
  config::Config cfg;
  cfg.KnowledgeBuild.Concurrency = 5;
  taskqueue::RunnerConfig rc = taskRunnerConfig(cfg);
  ASSERT_EQ(rc.Queues.size(), 3u);
  EXPECT_EQ(rc.Queues[0].Name, "knowledge_build");
  EXPECT_EQ(rc.Queues[0].Concurrency, 5);
  EXPECT_EQ(rc.Queues[1].Name, "document_import");
  EXPECT_EQ(rc.Queues[1].Concurrency, 2);
  EXPECT_EQ(rc.Queues[2].Name, "web_clip");
  EXPECT_EQ(rc.Queues[2].Concurrency, 2);
  EXPECT_EQ(rc.PollInterval, core::Clock::duration::zero());  // the runner's default
  for (const char* type :
       {"kestrabel:knowledge:build", "kestrabel:document-import:run", "navoq:web-clip:run"}) {
    auto it = rc.Handlers.find(type);
    ASSERT_NE(it, rc.Handlers.end()) << type;
    // Until the subsystem lands its tasks are archived at once, never retried in a loop.
    auto st = it->second(core::Context::Background(), taskqueue::NewTask(type, "{}"));
    // has_value false means the handler returned an error. Is finds kErrNoRetry in its chain, and
    // the text must contain the phrase that all three placeholder messages share.
    ASSERT_FALSE(st.has_value()) << type;
    EXPECT_TRUE(core::Is(st.error(), taskqueue::kErrNoRetry)) << type;
    EXPECT_NE(st.error().Text().find("尚未包含"), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace navoq::server
