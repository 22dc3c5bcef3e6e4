#include "internal/taskqueue/tasks.h"

#include "internal/core/context.h"
#include "internal/db/db.h"

namespace navoq::taskqueue {
namespace {

constexpr std::string_view kDeleteInactiveTask =
    "DELETE FROM kestrabel_task WHERE id = $1 AND state <> 'active'";

}  // namespace

std::string DocumentImportTaskID(int64_t job_id) {
  return "document-import-" + std::to_string(job_id);
}

core::Status RemoveDocumentImportTask(int64_t job_id) {
  if (job_id < 1) return core::Fail("视觉导入任务 ID 必须是正整数");
  TRY(db::Pool().Exec(core::Context::Background(), kDeleteInactiveTask,
                      DocumentImportTaskID(job_id)));
  return core::Ok();
}

}  // namespace navoq::taskqueue
