// The task runner of the server: its queues, the handlers of the task types and the periodic jobs,
// started after the database is ready and shut down in the tear-down before the pool closes.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/taskqueue/runner.h"

namespace navoq::server {

// Starts the runner with the queues "knowledge_build" (the configured knowledge-build
// concurrency), "document_import" (2) and "web_clip" (2). Failure: "启动后台任务执行器失败: %w".
[[nodiscard]] core::Result<std::unique_ptr<taskqueue::Runner>> startTaskRunner(
    const core::Context& ctx, const config::Config& cfg);

// The queues and handlers startTaskRunner passes (exposed for the tests).
taskqueue::RunnerConfig taskRunnerConfig(const config::Config& cfg);

}  // namespace navoq::server
