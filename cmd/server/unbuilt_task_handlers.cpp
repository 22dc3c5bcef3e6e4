/*
 * Builds one placeholder handler per task type, each answering every task with its own message
 * wrapped around kErrNoRetry.
 */
#include "cmd/server/unbuilt_task_handlers.h"

namespace navoq::server {
namespace {

// The message is moved into the lambda, so each handler owns its text; the context and the task
// are ignored.
taskqueue::Handler missing(std::string what) {
  return [what = std::move(what)](const core::Context&, const taskqueue::Task&) -> core::Status {
    return core::Fail(core::Wrap(what, core::Error::Of(taskqueue::kErrNoRetry)));
  };
}

}  // namespace

std::map<std::string, taskqueue::Handler> unbuiltTaskHandlers() {
  return {
      {std::string(taskqueue::kKnowledgeBuildKind.Type),
       missing("本版本尚未包含知识构建功能，无法执行知识构建任务")},
      {std::string(taskqueue::kDocumentImportKind.Type),
       missing("本版本尚未包含文档导入功能，无法执行文档导入任务")},
      {std::string(taskqueue::kWebClipKind.Type),
       missing("本版本尚未包含网页剪藏功能，无法执行网页剪藏任务")},
  };
}

}  // namespace navoq::server
