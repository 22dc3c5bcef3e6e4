// Rows of the task table that belong to document imports.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace navoq::taskqueue {

// "document-import-<job id>".
std::string DocumentImportTaskID(int64_t job_id);

// Removes the queued task of an import job: a job id below 1 is the error
// "视觉导入任务 ID 必须是正整数"; otherwise the task row is deleted unless it is active (an active
// row stays until the runner records its outcome). Runs on a context of its own, so a caller's
// cancellation does not cut it short.
[[nodiscard]] core::Status RemoveDocumentImportTask(int64_t job_id);

}  // namespace navoq::taskqueue
