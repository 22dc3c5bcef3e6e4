/*
 * Builds the task runner's configuration from the server configuration and starts the runner. The
 * configuration holds three queues with their concurrency and the placeholder handlers of
 * unbuiltTaskHandlers.
 */
#include "cmd/server/task_runner.h"

#include "cmd/server/unbuilt_task_handlers.h"

namespace navoq::server {

taskqueue::RunnerConfig taskRunnerConfig(const config::Config& cfg) {
  taskqueue::RunnerConfig rc;
  // Only the knowledge-build queue takes its concurrency from the configuration; the other two are
  // fixed at 2. The tests check this order.
  rc.Queues = {
      {std::string(taskqueue::kKnowledgeBuildKind.Queue), cfg.KnowledgeBuild.Concurrency},
      {std::string(taskqueue::kDocumentImportKind.Queue), 2},
      {std::string(taskqueue::kWebClipKind.Queue), 2},
  };
  rc.Handlers = unbuiltTaskHandlers();
  return rc;
}

core::Result<std::unique_ptr<taskqueue::Runner>> startTaskRunner(const core::Context& ctx,
                                                                 const config::Config& cfg) {
  return TRY_WRAP(taskqueue::StartRunner(ctx, taskRunnerConfig(cfg)), "启动后台任务执行器失败");
}

}  // namespace navoq::server
