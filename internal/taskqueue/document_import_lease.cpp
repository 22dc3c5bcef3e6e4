/*
 * Implements idempotent creation of document-import jobs, the object keys of an import's images, a
 * per-run execution snapshot carried in the context, and the preparation lease. Create writes the
 * idempotency row, job row and pages on one transaction, and a spent key returns the earlier job
 * only when the input fingerprints agree. ClaimPreparation issues a random token with a lease end.
 * SetPreparationProgress, CommitPreparation and FailPreparation each pass preparationFence against
 * that token before writing, and ReleaseInterruptedPreparations clears leftover tokens. The
 * execution state is captured once, advanced by the run's own claims and frozen when the failure
 * hook reads it, all under its mutex.
 */
#include "internal/taskqueue/document_import_lease.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/random.h"
#include "internal/core/text.h"
#include "internal/taskqueue/document_import_rows.h"
#include "internal/taskqueue/document_import_store.h"

namespace navoq::taskqueue {
namespace {

using detail::inTx;

// Wraps a shared error id into an error value; callers test for these ids with core::Is.
core::Error sentinel(const core::ErrorId& id) { return core::Error::Of(id); }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// EVP_Digest with SHA-256 writes 32 bytes and sets len to 32, so the hex text is 64 characters.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// An empty policy counts as keep-and-recognize, so a request that leaves it empty fingerprints the
// same as the stored job, where Create filled in the default.
std::string_view imagePolicyOrDefault(std::string_view policy) {
  return policy.empty() ? kImportImageKeepAndRecognize : policy;
}

// --- The execution state of a task run ---

struct ExecutionState {
  // Guards the three fields below; the state is reached through a shared_ptr under kExecutionKey,
  // so every lookup finds this one mutex.
  std::mutex mu;
  // Identity of the job as this run last saw it: id, replay count, preparation attempt and token.
  DocumentImportExecution snapshot;
  // Set only by the first captureDocumentImportExecution; until then
  // AdvanceDocumentImportExecution does nothing.
  bool captured = false;
  // Set by FailedDocumentImportExecution; after that neither capture nor advance changes the
  // snapshot.
  bool frozen = false;
};

const core::ContextKey<std::shared_ptr<ExecutionState>> kExecutionKey{
    "navoq.document-import-execution"};

// Null when the context was not made by WithDocumentImportExecution; every caller then returns
// without effect.
ExecutionState* executionState(const core::Context& ctx) {
  const auto* state = ctx.Value(kExecutionKey);
  return state ? state->get() : nullptr;
}

// Two snapshots differ when the id, replay count, preparation attempt or token differ, so a new
// claim or a replay makes the job no longer match.
DocumentImportExecution snapshotOf(const DocumentImportJob& job) {
  return DocumentImportExecution{job.ID, job.ReplayCount, job.PrepareAttempt, job.PrepareToken};
}

}  // namespace

// Example: "123e4567-e89b-42d3-a456-426614174000" has length 36, hyphens at 8, 13, 18 and 23,
// version '4' at index 14 and variant 'a' at index 19, so it passes.
bool ValidDocumentImportIdempotencyKey(std::string_view key) {
  // The groups sum to 32 digits plus 4 hyphens, which is exactly 36, so once the size check passes
  // no index in the loop runs past the end.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (key.size() != 36) return false;
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (key[pos] != '-') return false;
      ++pos;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos)
      if (!isHex(key[pos])) return false;
  }
  // Index 14 is the first digit of the third group, index 19 the first of the fourth.
  const char version = key[14];
  // Digits already have bit 0x20 set ('8' is 0x38), so the OR only turns 'A' and 'B' into 'a' and
  // 'b'.
  const char variant = static_cast<char>(key[19] | 0x20);  // lower-case a letter
  return version >= '1' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// Fields go into an ordered JSON object in a fixed order, so equal inputs give equal text and
// hash. An absent parent or model becomes null, and an absent source key hashes like an empty one.
// Id, status, stage and page counts are left out, so progress never changes the fingerprint.
std::string documentImportFingerprint(const DocumentImportJob& job) {
  core::OrderedJson o = core::OrderedJson::object();
  o["UserID"] = job.UserID;
  o["KnowledgeBaseID"] = job.KnowledgeBaseID;
  o["ParentNodeID"] = job.ParentNodeID ? core::OrderedJson(*job.ParentNodeID) : nullptr;
  o["ModelConfigID"] = job.ModelConfigID ? core::OrderedJson(*job.ModelConfigID) : nullptr;
  o["FileName"] = job.FileName;
  o["Title"] = job.Title;
  o["SourceKey"] = job.SourceKey.value_or("");
  o["SourceType"] = job.SourceType;
  o["Concurrency"] = job.Concurrency;
  o["ImagePolicy"] = imagePolicyOrDefault(job.ImagePolicy);
  return sha256Hex(core::WriteJSON(o));
}

// The lease token is a path segment, so images of an abandoned attempt never share a key with
// those of the next claim.
std::string DocumentImportPageImageKey(int64_t user_id, int64_t job_id, std::string_view token,
                                       int32_t page_no) {
  return fmt::format("uploads/{}/document-import/{}/{}/page-{}.png", user_id, job_id, token,
                     page_no);
}

std::string DocumentImportPreviewKey(int64_t user_id, int64_t job_id, std::string_view token,
                                     int32_t page_no) {
  return fmt::format("uploads/{}/document-assets/{}/{}/page-{}-preview.png", user_id, job_id, token,
                     page_no);
}

std::string DocumentImportAssetKey(int64_t user_id, int64_t job_id, std::string_view token,
                                   int32_t page_no, int picture) {
  return fmt::format("uploads/{}/document-assets/{}/{}/page-{}-image-{}.png", user_id, job_id,
                     token, page_no, picture);
}

// Swaps the first "/document-assets/" for "/document-import/": user 7, job 42, token t, page 3,
// picture 1 gives "uploads/7/document-import/42/t/page-3-image-1.png", which
// DocumentImportOwnsImage counts as the job's own.
std::string DocumentImportOCRAssetKey(int64_t user_id, int64_t job_id, std::string_view token,
                                      int32_t page_no, int picture) {
  std::string key = DocumentImportAssetKey(user_id, job_id, token, page_no, picture);
  constexpr std::string_view kFrom = "/document-assets/";
  if (size_t at = key.find(kFrom); at != std::string::npos)
    key.replace(at, kFrom.size(), "/document-import/");
  return key;
}

bool DocumentImportOwnsImage(std::string_view key, int64_t user_id, int64_t job_id) {
  // The slash after the job id keeps job 4 from claiming keys of job 42.
  return key.starts_with(fmt::format("uploads/{}/document-import/{}/", user_id, job_id));
}

core::Context WithDocumentImportExecution(const core::Context& ctx) {
  // A fresh state starts neither captured nor frozen, so the first job read by this run becomes
  // the snapshot.
  return core::WithValue(ctx, kExecutionKey, std::make_shared<ExecutionState>());
}

void AdvanceDocumentImportExecution(const core::Context& ctx, const DocumentImportJob& before,
                                    const DocumentImportJob& after) {
  // Example: snapshot {5, 0, 2, "ab"}; this run's claim turns attempt 2 into 3 with token "cd",
  // and the snapshot follows. If another claim changed the job in between, `before` no longer
  // equals the snapshot and nothing moves.
  ExecutionState* state = executionState(ctx);
  if (state == nullptr) return;
  std::lock_guard lock(state->mu);
  if (!state->captured || state->frozen) return;
  if (state->snapshot != snapshotOf(before) || after.ReplayCount != before.ReplayCount) return;
  state->snapshot = snapshotOf(after);
}

std::pair<DocumentImportExecution, bool> FailedDocumentImportExecution(const core::Context& ctx) {
  ExecutionState* state = executionState(ctx);
  if (state == nullptr) return {DocumentImportExecution{}, false};
  std::lock_guard lock(state->mu);
  // Freezes before reading, so later captures or advances from this run cannot change the snapshot
  // the failure hook compares the job against.
  state->frozen = true;
  return {state->snapshot, state->captured};
}

namespace detail {

void captureDocumentImportExecution(const core::Context& ctx, const DocumentImportJob& job) {
  ExecutionState* state = executionState(ctx);
  if (state == nullptr) return;
  std::lock_guard lock(state->mu);
  // Only the first job read is captured; later reads in the same run leave it.
  if (state->captured || state->frozen) return;
  state->snapshot = snapshotOf(job);
  state->captured = true;
}

core::Status checkFrozenInputs(const DocumentImportJob& before, const DocumentImportJob& after) {
  // A job created without a fingerprint has no frozen inputs to protect.
  if (before.Fingerprint.empty()) return core::Ok();
  // Both the stored fingerprint and key must be unchanged, and recomputing from `after` must still
  // give the old fingerprint, so editing any frozen input fails with kErrIdempotencyConflict.
  if (after.Fingerprint != before.Fingerprint || after.IdempotencyKey != before.IdempotencyKey ||
      documentImportFingerprint(after) != before.Fingerprint) {
    return core::Fail(sentinel(kErrIdempotencyConflict));
  }
  return core::Ok();
}

}  // namespace detail

// --- Creation ---

namespace {

constexpr std::string_view kSelectIdempotentJobID =
    "SELECT job_id FROM kestrabel_document_import_idempotency WHERE user_id = $1 AND "
    "idempotency_key = $2";

// The job that spent the user's key; none when the key is unspent; kErrIdempotencyConflict when
// that job is gone or another user's.
core::Result<std::optional<DocumentImportJob>> findIdempotentJob(const core::Context& ctx,
                                                                 db::Queryer& q, int64_t user_id,
                                                                 std::string_view key) {
  // Keys are stored lower-case by Create, so lowering here makes the lookup ignore case.
  auto rows = TRY(q.Query(ctx, kSelectIdempotentJobID, user_id, core::ToLowerASCII(key)));
  if (rows.empty()) return std::nullopt;
  int64_t job_id = 0;
  TRY(rows[0].Scan(job_id));
  auto job = detail::loadJob(ctx, q, job_id, false);
  if (!job) {
    // The key row outlives a deleted job; reporting a conflict keeps a spent key spent instead of
    // reading as unknown.
    if (core::Is(job.error(), kErrDocumentImportNotFound))
      return core::Fail(sentinel(kErrIdempotencyConflict));
    return core::Fail(job.error());
  }
  // A key row pointing at another user's job is treated as a conflict, never returned.
  if (job->UserID != user_id) return core::Fail(sentinel(kErrIdempotencyConflict));
  return std::move(*job);
}

constexpr std::string_view kNextJobID = "SELECT nextval('kestrabel_document_import_job_id_seq')";
constexpr std::string_view kInsertIdempotency =
    "INSERT INTO kestrabel_document_import_idempotency (user_id, idempotency_key, job_id) "
    "VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";
// $7 fills both created_at and updated_at.
constexpr std::string_view kInsertJob =
    "INSERT INTO kestrabel_document_import_job (id, user_id, knowledge_base_id, status, "
    "runnable, data, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7)";

}  // namespace

core::Result<DocumentImportJob> DocumentImportStore::Create(
    const core::Context& ctx, DocumentImportJob job,
    std::optional<std::vector<DocumentImportPage>> pages) {
  // The default is filled in before validation, so an empty policy is accepted.
  if (job.ImagePolicy.empty()) job.ImagePolicy = kImportImageKeepAndRecognize;
  if (job.ImagePolicy != kImportImageAuto && job.ImagePolicy != kImportImageTextOnly &&
      job.ImagePolicy != kImportImageImagesOnly && job.ImagePolicy != kImportImageKeepAndRecognize)
    return core::Fail("无效的图片处理策略");
  // Example: three pages with one already done give TotalPages 3 and ProcessedPages 1.
  if (pages) {
    TRY(validateDocumentImportPages(*pages));
    job.TotalPages = static_cast<int32_t>(pages->size());
    job.ProcessedPages = static_cast<int32_t>(
        std::count_if(pages->begin(), pages->end(),
                      [](const DocumentImportPage& p) { return p.Status == kImportPageDone; }));
  }
  if (job.UserID <= 0 || job.KnowledgeBaseID <= 0 || job.FileName.empty() || job.Title.empty())
    return core::Fail("视觉导入任务字段不完整");

  const core::Time now = core::Time::Now();
  if (job.SourceType.empty()) job.SourceType = "pdf";
  // Only PDFs count in pages; any other source type counts as one document.
  job.PageUnit = job.SourceType == "pdf" ? kImportPageUnitPage : kImportPageUnitDocument;
  if (job.Status.empty()) job.Status = kImportStatusProcessing;
  job.CreatedAt = now;
  job.UpdatedAt = now;
  if (job.PrepareMaxAttempts < 1) job.PrepareMaxAttempts = 5;
  normalizeDocumentImportStage(job);

  // Cleared so a caller-supplied fingerprint is never stored; only the branch below sets one.
  job.Fingerprint.clear();
  // Either a preparing stage or a key demands the full preparation shape, so a key on a job with
  // pages is rejected.
  if (job.Stage == kImportStagePreparing || !job.IdempotencyKey.empty()) {
    if (job.Stage != kImportStagePreparing || pages || job.TotalPages != 0 ||
        !ValidDocumentImportIdempotencyKey(job.IdempotencyKey) || !job.SourceKey ||
        job.SourceKey->empty()) {
      return core::Fail("准备任务必须为空页并提供原件和 UUID 幂等键");
    }
    // Computed after the source type and policy defaults, so the stored fingerprint covers the
    // normalized inputs.
    job.Fingerprint = documentImportFingerprint(job);
  }

  return inTx(pool_, ctx, [&](db::Tx& tx) -> core::Result<DocumentImportJob> {
    // The id is drawn first so the idempotency row can point at it before the job row exists.
    auto id_row = TRY(tx.QueryRow(ctx, kNextJobID));
    TRY(id_row.Scan(job.ID));
    if (!job.IdempotencyKey.empty()) {
      auto tag = TRY(tx.Exec(ctx, kInsertIdempotency, job.UserID,
                             core::ToLowerASCII(job.IdempotencyKey), job.ID));
      if (tag.RowsAffected() == 0) {
        // The key is spent: the same request again gets the earlier job; the drawn id is lost.
        auto earlier = TRY(findIdempotentJob(ctx, tx, job.UserID, job.IdempotencyKey));
        // Equal fingerprints mean the same frozen inputs, so the earlier job is returned as it is;
        // a missing earlier job or different inputs is a conflict.
        if (earlier && earlier->Fingerprint == job.Fingerprint) return std::move(*earlier);
        return core::Fail(sentinel(kErrIdempotencyConflict));
      }
    }
    std::vector<DocumentImportPage> prepared;
    // Preparation jobs cannot have pages here, so for them prepared stays empty and no page rows
    // are written.
    if (pages) prepared = prepareDocumentImportPages(job.ID, *pages, job.CreatedAt);
    TRY(tx.Exec(ctx, kInsertJob, job.ID, job.UserID, job.KnowledgeBaseID, job.Status,
                DocumentImportRunnable(&job, prepared), db::Jsonb{EncodeDocumentImportJob(job)},
                job.CreatedAt));
    TRY(detail::writePages(ctx, tx, job.ID, prepared));
    return job;
  });
}

core::Result<std::optional<DocumentImportJob>> DocumentImportStore::FindIdempotent(
    const core::Context& ctx, DocumentImportJob job) {
  // A bad user or key is a conflict, not "not found", so callers never treat it as a fresh key.
  if (job.UserID <= 0 || !ValidDocumentImportIdempotencyKey(job.IdempotencyKey))
    return core::Fail(sentinel(kErrIdempotencyConflict));
  auto earlier = TRY(findIdempotentJob(ctx, pool_, job.UserID, job.IdempotencyKey));
  if (!earlier) return std::nullopt;
  // Mirrors Create's source-type default; the policy default is applied inside
  // documentImportFingerprint.
  if (job.SourceType.empty()) job.SourceType = "pdf";
  if (documentImportFingerprint(job) != earlier->Fingerprint)
    return core::Fail(sentinel(kErrIdempotencyConflict));
  return earlier;
}

// --- The preparation lease ---

namespace {

core::Status preparationFence(const DocumentImportJob& job, std::string_view token,
                              core::Time now) {
  // The token must match and the lease must still run strictly past now; a terminal status, an
  // article, or any total pages means preparation is over.
  if (token.empty() || token != job.PrepareToken || !(job.PrepareLeaseUntil > now) ||
      documentImportTerminal(job.Status) || job.ArticleID || job.TotalPages != 0 ||
      !documentImportPreparingStage(job.Stage)) {
    return core::Fail(sentinel(kErrPreparationUnavailable));
  }
  return core::Ok();
}

core::Error invalidPlan() { return sentinel(kErrInvalidPagePlan); }

// The picture rules of a page with pictures, by the job's image policy.
core::Status validatePreparedAssets(const DocumentImportJob& job, std::string_view token,
                                    const DocumentImportPage& page) {
  using KeyFn = std::string (*)(int64_t, int64_t, std::string_view, int32_t, int);
  std::string_view page_status, extraction, picture_status;
  std::string page_key;
  KeyFn picture_key = nullptr;
  // images_only: page already done by direct extraction, preview key, pictures skipped. text_only:
  // page pending OCR, its image is OCR picture 1, pictures pending under document-import. auto and
  // keep_and_recognize: pending OCR, preview key, pictures pending under document-assets.
  const std::string_view policy = imagePolicyOrDefault(job.ImagePolicy);
  if (policy == kImportImageImagesOnly) {
    page_status = kImportPageDone;
    extraction = kImportExtractedDirect;
    page_key = DocumentImportPreviewKey(job.UserID, job.ID, token, page.PageNo);
    picture_status = kImportAssetSkipped;
    picture_key = &DocumentImportAssetKey;
  } else if (policy == kImportImageTextOnly) {
    page_status = kImportPagePending;
    extraction = kImportExtractedOCR;
    page_key = DocumentImportOCRAssetKey(job.UserID, job.ID, token, page.PageNo, 1);
    picture_status = kImportAssetPending;
    picture_key = &DocumentImportOCRAssetKey;
  } else if (policy == kImportImageAuto || policy == kImportImageKeepAndRecognize) {
    page_status = kImportPagePending;
    extraction = kImportExtractedOCR;
    page_key = DocumentImportPreviewKey(job.UserID, job.ID, token, page.PageNo);
    picture_status = kImportAssetPending;
    picture_key = &DocumentImportAssetKey;
  } else {
    return core::Fail(invalidPlan());
  }
  if (page.Status != page_status || page.ExtractedBy != extraction || page.ImageKey != page_key)
    return core::Fail(invalidPlan());
  // At most 32 pictures, and the page markdown must be present.
  if (page.Assets.size() > 32 || !page.Markdown) return core::Fail(invalidPlan());
  // Without base markdown the only allowed asset is one whole-page picture.
  if (!page.BaseMarkdown &&
      (page.Assets.size() != 1 || page.Assets[0].Kind != kImportAssetKindPage))
    return core::Fail(invalidPlan());
  // Pictures count from 1: the second must have id "image-2" and the key built for picture 2.
  // Outputs must be empty because nothing has processed them yet.
  for (size_t i = 0; i < page.Assets.size(); ++i) {
    const DocumentImportAsset& a = page.Assets[i];
    const int n = static_cast<int>(i) + 1;
    if (a.ID != fmt::format("image-{}", n) ||
        a.ImageKey != picture_key(job.UserID, job.ID, token, page.PageNo, n) ||
        (a.Kind != kImportAssetKindRegion && a.Kind != kImportAssetKindPage) ||
        a.Status != picture_status || !a.Markdown.empty() || !a.Method.empty() ||
        !a.Error.empty() || !a.ImageDecision.empty()) {
      return core::Fail(invalidPlan());
    }
  }
  return core::Ok();
}

core::Status validatePreparedPlan(const DocumentImportJob& job, std::string_view token,
                                  const std::vector<DocumentImportPage>& pages) {
  if (!validateDocumentImportPages(pages)) return core::Fail(invalidPlan());
  // A non-PDF source must produce exactly one page.
  if (job.SourceType != "pdf" && pages.size() != 1) return core::Fail(invalidPlan());
  for (const DocumentImportPage& p : pages) {
    if (!p.Assets.empty()) {
      TRY(validatePreparedAssets(job, token, p));
    } else if (p.Markdown) {
      if (p.Status != kImportPageDone || p.ExtractedBy != kImportExtractedDirect ||
          (p.ImageKey && !p.ImageKey->empty()))
        return core::Fail(invalidPlan());
    } else if (p.Status != kImportPagePending || p.ExtractedBy != kImportExtractedOCR ||
               p.ImageKey != DocumentImportPageImageKey(job.UserID, job.ID, token, p.PageNo)) {
      return core::Fail(invalidPlan());
    }
    // Freshly planned pages carry no attempts and no error.
    if (p.AttemptCount != 0 || p.Error) return core::Fail(invalidPlan());
  }
  return core::Ok();
}

}  // namespace

core::Result<DocumentImportJob> DocumentImportStore::ClaimPreparation(const core::Context& ctx,
                                                                      int64_t job_id,
                                                                      core::Clock::duration lease) {
  // Leases of one second or less are refused.
  if (lease <= std::chrono::seconds(1)) return core::Fail("准备租约无效");
  // 16 random bytes give a 32-digit hex token.
  const std::string token = core::HexEncode(TRY(core::SecureRandomBytes(16)));
  const int64_t lease_us = std::chrono::duration_cast<std::chrono::microseconds>(lease).count();
  auto written = TRY(detail::updateJobAndPages(
      pool_, ctx, job_id,
      [&](DocumentImportJob& job, std::vector<DocumentImportPage>& pages) -> core::Status {
        const core::Time now = core::Time::Now();
        // Preparation can only be claimed before any pages exist and while the job is not
        // terminal.
        if (job.TotalPages != 0 || !documentImportPreparingStage(job.Stage) || !pages.empty() ||
            documentImportTerminal(job.Status))
          return core::Fail(sentinel(kErrPreparationUnavailable));
        // A live lease or a retry time still in the future blocks the claim.
        if (job.PrepareLeaseUntil > now || job.PrepareNextAttemptAt > now)
          return core::Fail(sentinel(kErrPreparationUnavailable));
        // With a maximum of 5, attempt 4 becomes 5 and is claimed; at 5 the job is dead-lettered
        // and returned with Ok, so callers must check its status and empty token.
        if (job.PrepareAttempt < job.PrepareMaxAttempts) {
          job.PrepareTotalPages = 0;
          job.PreparedPages = 0;
          job.PrepareAttempt += 1;
          job.PrepareToken = token;
          job.PrepareLeaseUntil = core::Time{now.unix_micros + lease_us};
          job.Status = kImportStatusProcessing;
          job.Stage = kImportStagePreparing;
          job.Error.reset();
        } else {
          const std::string text = "文档准备重试次数已耗尽";
          job.Status = kImportStatusDeadLetter;
          job.PrepareLastError = text;
          job.Error = text;
          job.DeadLetteredAt = now;
          job.PrepareToken.clear();
          job.PrepareLeaseUntil = kDocumentImportZeroTime;
        }
        return core::Ok();
      }));
  // Returns the job as written; the page list is not needed by callers.
  return std::move(written.first);
}

core::Status DocumentImportStore::SetPreparationProgress(const core::Context& ctx, int64_t job_id,
                                                         std::string_view token,
                                                         std::string_view stage, int64_t done,
                                                         int64_t total) {
  // done between 0 and total, and total within int32, so the casts below cannot overflow.
  if ((stage != kImportStageParsing && stage != kImportStageRendering) || done < 0 ||
      done > total || total > std::numeric_limits<int32_t>::max())
    return core::Fail(invalidPlan());
  TRY(UpdateJob(ctx, job_id, [&](DocumentImportJob& job) -> core::Status {
    TRY(preparationFence(job, token, core::Time::Now()));
    // Progress only moves forward and a known total is fixed: after total 10 a report of 12 fails,
    // and after done 6 a report of 4 fails.
    if (done < job.PreparedPages || (job.PrepareTotalPages > 0 && total != job.PrepareTotalPages))
      return core::Fail(invalidPlan());
    job.Stage = stage;
    job.PrepareTotalPages = static_cast<int32_t>(total);
    job.PreparedPages = static_cast<int32_t>(done);
    return core::Ok();
  }));
  return core::Ok();
}

core::Status DocumentImportStore::CommitPreparation(const core::Context& ctx, int64_t job_id,
                                                    std::string_view token,
                                                    std::vector<DocumentImportPage> pages) {
  return inTx(pool_, ctx, [&](db::Tx& tx) -> core::Status {
    // Read inside the transaction, so the fence and page checks below see the same job that is
    // then written.
    DocumentImportJob job = TRY(detail::loadJob(ctx, tx, job_id, true));
    const core::Time now = core::Time::Now();
    TRY(preparationFence(job, token, now));
    TRY(validatePreparedPlan(job, token, pages));
    // Existing pages mean a plan was already committed, so a second commit is refused.
    if (TRY(detail::hasPages(ctx, tx, job_id)))
      return core::Fail(sentinel(kErrPreparationUnavailable));
    std::vector<DocumentImportPage> prepared = prepareDocumentImportPages(job_id, pages, now);
    job.TotalPages = static_cast<int32_t>(prepared.size());
    job.ProcessedPages = static_cast<int32_t>(
        std::count_if(prepared.begin(), prepared.end(),
                      [](const DocumentImportPage& p) { return p.Status == kImportPageDone; }));
    // Example: 5 pages with 2 done directly go to OCR; all 5 done goes straight to finalizing.
    job.Stage = job.ProcessedPages == job.TotalPages ? kImportStageFinalizing : kImportStageOCR;
    // Clearing the token and lease makes preparationFence reject any later write with the old
    // token.
    job.PrepareToken.clear();
    job.PrepareLeaseUntil = kDocumentImportZeroTime;
    job.PrepareNextAttemptAt = kDocumentImportZeroTime;
    job.Error.reset();
    job.PrepareLastError.reset();
    job.UpdatedAt = now;
    TRY(detail::writePages(ctx, tx, job_id, prepared));
    TRY(detail::writeJob(ctx, tx, job, DocumentImportRunnable(&job, prepared)));
    return core::Ok();
  });
}

core::Status DocumentImportStore::FailPreparation(const core::Context& ctx, int64_t job_id,
                                                  std::string_view token, std::string_view outcome,
                                                  std::string_view error_text,
                                                  core::Time next_attempt_at) {
  // pending retries after next_attempt_at, failed stops, dead_letter also stamps DeadLetteredAt.
  if (outcome != kImportStatusPending && outcome != kImportStatusFailed &&
      outcome != kImportStatusDeadLetter)
    return core::Fail(invalidPlan());
  TRY(UpdateJob(ctx, job_id, [&](DocumentImportJob& job) -> core::Status {
    const core::Time now = core::Time::Now();
    TRY(preparationFence(job, token, now));
    job.Status = outcome;
    job.Error = std::string(error_text);
    job.PrepareLastError = std::string(error_text);
    // Clearing the token ends the lease at once; ClaimPreparation then waits until
    // next_attempt_at.
    job.PrepareToken.clear();
    job.PrepareLeaseUntil = kDocumentImportZeroTime;
    job.PrepareNextAttemptAt = next_attempt_at;
    if (outcome == kImportStatusDeadLetter) job.DeadLetteredAt = now;
    return core::Ok();
  }));
  return core::Ok();
}

// Non-terminal jobs whose data still holds a preparation token, oldest id first.
constexpr std::string_view kSelectLeasedJobs =
    "SELECT id FROM kestrabel_document_import_job "
    "WHERE status NOT IN ('completed', 'failed', 'dead_letter', 'canceled') "
    "AND coalesce(data->>'prepareToken', '') <> '' ORDER BY id";

// Clears the token whether or not the lease has expired, and gives back the attempt so an
// interrupted run does not use up a retry.
core::Status DocumentImportStore::ReleaseInterruptedPreparations(const core::Context& ctx) {
  auto rows = TRY(pool_.Query(ctx, kSelectLeasedJobs));
  for (const db::Row& row : rows) {
    int64_t id = 0;
    TRY(row.Scan(id));
    auto released = UpdateJob(ctx, id, [](DocumentImportJob& job) -> core::Status {
      // Rechecked inside the update because the token may have been cleared since the select.
      if (job.PrepareToken.empty()) return core::Ok();
      job.PrepareToken.clear();
      job.PrepareLeaseUntil = kDocumentImportZeroTime;
      // The guard keeps the attempt count from going below zero.
      if (job.PrepareAttempt > 0) job.PrepareAttempt -= 1;  // the interrupted attempt
      return core::Ok();
    });
    if (released) continue;
    const core::Error& err = released.error();
    // A job deleted or sealed since the select needs no release.
    if (core::Is(err, kErrDocumentImportNotFound) || core::Is(err, kErrDocumentImportSealed))
      continue;
    if (core::Is(err, kErrDocumentImportRecordInvalid)) {
      // One broken row must not keep the server from starting; it stays as it is.
      core::LogWarn("恢复中断的导入准备时跳过无法读取的任务",
                    {{"jobId", static_cast<long long>(id)}, {"err", err}});
      continue;
    }
    // Any other error stops the scan; jobs already released stay released.
    return core::Fail(err);
  }
  return core::Ok();
}

}  // namespace navoq::taskqueue
