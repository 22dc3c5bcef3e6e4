// What keeps an import consistent across repeated requests, concurrent task runs and restarts:
// creation with an idempotency key and the fingerprint of a job's frozen inputs, the object keys
// of the images a preparation writes, and the execution snapshot of a task run. The store's
// methods for these (Create, FindIdempotent, ClaimPreparation, SetPreparationProgress,
// CommitPreparation, FailPreparation, ReleaseInterruptedPreparations) are declared with the store
// in document_import_store.h.
//
// Create (job, optional pages):
// - the image policy is "keep_and_recognize" when empty, else one of "auto", "text_only",
//   "images_only" ("无效的图片处理策略" otherwise); given pages must pass the page-plan limits
//   and set TotalPages and ProcessedPages; user, knowledge base, file name and title are required
//   ("视觉导入任务字段不完整");
// - a job in stage "preparing", or one with an idempotency key, must be a preparation job: stage
//   "preparing", no pages, a UUID key and a source key ("准备任务必须为空页并提供原件和 UUID 幂等
//   键"); it gets the fingerprint of its frozen inputs;
// - a key already spent by the same user returns that earlier job when the fingerprints agree,
//   else kErrIdempotencyConflict (also when the earlier job was deleted). Keys compare ignoring
//   case.
//
// The preparation lease: ClaimPreparation hands out a random 32-digit token valid for the lease;
// progress, the committed plan and a failure are accepted only with the current token before the
// lease ends (kErrPreparationUnavailable otherwise), so a late writer whose lease expired and was
// taken over can never write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/context.h"
#include "internal/taskqueue/document_import_records.h"

namespace navoq::taskqueue {

// A UUID text (8-4-4-4-12 hexadecimal digits, either case) whose third group begins with a
// version digit 1 to 8 and whose fourth group begins with 8, 9, a or b.
bool ValidDocumentImportIdempotencyKey(std::string_view key);

// SHA-256 (64 lower-case hex digits) of the compact JSON of the job's frozen inputs: user,
// knowledge base, parent folder, model configuration, file name, title, source key, source type,
// concurrency and image policy ("keep_and_recognize" when empty).
std::string documentImportFingerprint(const DocumentImportJob& job);

// Object keys of an import (user, job and preparation token of the lease; pages and pictures
// count from 1).
// "uploads/<user>/document-import/<job>/<token>/page-<page>.png"
std::string DocumentImportPageImageKey(int64_t user_id, int64_t job_id, std::string_view token,
                                       int32_t page_no);
// "uploads/<user>/document-assets/<job>/<token>/page-<page>-preview.png"
std::string DocumentImportPreviewKey(int64_t user_id, int64_t job_id, std::string_view token,
                                     int32_t page_no);
// "uploads/<user>/document-assets/<job>/<token>/page-<page>-image-<picture>.png"
std::string DocumentImportAssetKey(int64_t user_id, int64_t job_id, std::string_view token,
                                   int32_t page_no, int picture);
// DocumentImportAssetKey below "document-import" instead: a picture of a "text_only" job, which
// only feeds recognition.
std::string DocumentImportOCRAssetKey(int64_t user_id, int64_t job_id, std::string_view token,
                                      int32_t page_no, int picture);
// True for a key below "uploads/<user>/document-import/<job>/": the job's own transient images.
bool DocumentImportOwnsImage(std::string_view key, int64_t user_id, int64_t job_id);

// The execution state of one task run. The task runner gives every attempt a fresh one; the
// store's Get captures the first job the run reads; the run's own claim advances it; the failure
// hook freezes it and touches the job only while the job still matches.
core::Context WithDocumentImportExecution(const core::Context& ctx);
// Moves the snapshot from `before` to `after` when it is captured, not frozen, equals `before`,
// and `after` keeps before's replay count (a user's replay is never adopted).
void AdvanceDocumentImportExecution(const core::Context& ctx, const DocumentImportJob& before,
                                    const DocumentImportJob& after);
// Freezes the state and returns the snapshot and whether one was captured; a context without a
// state gives an empty snapshot and false.
std::pair<DocumentImportExecution, bool> FailedDocumentImportExecution(const core::Context& ctx);

}  // namespace navoq::taskqueue
