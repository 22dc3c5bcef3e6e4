// The records of a document import: the job, its pages and their pictures, their stored JSON
// form and the rules by which a stored record is read back into its current form.
//
// A record is stored whole as compact JSON in the `data` column of its row, with the members in
// the order of the fields below; optional members are left out when absent. Times are RFC 3339
// texts in UTC with as many fraction digits as needed ("2026-12-15T10:00:00.5Z"); a time that was
// never set holds the zero instant kDocumentImportZeroTime, written "0001-01-01T00:00:00Z".
// Reading accepts any zone offset and up to nine fraction digits (kept to the microsecond).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"

namespace navoq::taskqueue {

// Year 1, January 1, 00:00:00 UTC: the value of a time field that was never set.
inline constexpr core::Time kDocumentImportZeroTime{-62135596800LL * 1000000};

// Job statuses.
inline constexpr std::string_view kImportStatusPending = "pending";
inline constexpr std::string_view kImportStatusProcessing = "processing";
inline constexpr std::string_view kImportStatusCompleted = "completed";
inline constexpr std::string_view kImportStatusFailed = "failed";
inline constexpr std::string_view kImportStatusCanceled = "canceled";
inline constexpr std::string_view kImportStatusDeadLetter = "dead_letter";

// Job stages.
inline constexpr std::string_view kImportStagePreparing = "preparing";
inline constexpr std::string_view kImportStageParsing = "parsing";
inline constexpr std::string_view kImportStageRendering = "rendering";
inline constexpr std::string_view kImportStageOCR = "ocr";
inline constexpr std::string_view kImportStageFinalizing = "finalizing";
inline constexpr std::string_view kImportStageCompleted = "completed";

// Page statuses.
inline constexpr std::string_view kImportPagePending = "pending";
inline constexpr std::string_view kImportPageProcessing = "processing";
inline constexpr std::string_view kImportPageDone = "done";
inline constexpr std::string_view kImportPageFailed = "failed";
inline constexpr std::string_view kImportPageDeadLetter = "dead_letter";

// How a page's Markdown is obtained ("extractedBy").
inline constexpr std::string_view kImportExtractedDirect = "direct";
inline constexpr std::string_view kImportExtractedOCR = "ocr";
inline constexpr std::string_view kImportExtractedMultimodal = "multimodal";

// Image policies.
inline constexpr std::string_view kImportImageAuto = "auto";
inline constexpr std::string_view kImportImageKeepAndRecognize = "keep_and_recognize";
inline constexpr std::string_view kImportImageTextOnly = "text_only";
inline constexpr std::string_view kImportImageImagesOnly = "images_only";

// Page units.
inline constexpr std::string_view kImportPageUnitPage = "page";
inline constexpr std::string_view kImportPageUnitDocument = "document";

// Pictures: kind, placement and status.
inline constexpr std::string_view kImportAssetKindPage = "page";
inline constexpr std::string_view kImportAssetKindRegion = "region";
inline constexpr std::string_view kImportAssetPlacementPage = "page";
inline constexpr std::string_view kImportAssetPlacementAnchor = "anchor";
inline constexpr std::string_view kImportAssetPending = "pending";
inline constexpr std::string_view kImportAssetSkipped = "skipped";
inline constexpr std::string_view kImportAssetDone = "done";
inline constexpr std::string_view kImportAssetFailed = "failed";

// Every record that cannot be read back ("解析视觉导入任务失败: …", "视觉导入任务数据不完整" and
// their page twins) also carries this identity, so a loop over many jobs can pass over one broken
// row instead of stopping at it.
inline constexpr core::ErrorId kErrDocumentImportRecordInvalid{"视觉导入记录无法读取"};

// One import job (the `data` of a kestrabel_document_import_job row).
struct DocumentImportJob {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t KnowledgeBaseID = 0;
  std::optional<int64_t> ParentNodeID;
  std::string SourceType;   // "pdf" when empty
  std::string ImagePolicy;  // "keep_and_recognize" when empty
  std::string PageUnit;     // "page" for PDF, else "document"
  std::string FileName;
  std::optional<std::string> SourceKey;
  std::optional<std::string> OriginPath;
  std::optional<core::Time> OriginModifiedAt;
  std::string Title;
  int32_t TotalPages = 0;
  int32_t PrepareTotalPages = 0;
  int32_t PreparedPages = 0;
  int32_t ProcessedPages = 0;
  std::string Status;
  std::string Stage;
  int32_t Concurrency = 0;
  std::string IdempotencyKey;  // left out when empty
  std::string Fingerprint;     // left out when empty
  std::string PrepareToken;    // left out when empty
  int32_t PrepareAttempt = 0;
  int32_t PrepareMaxAttempts = 0;
  core::Time PrepareLeaseUntil = kDocumentImportZeroTime;
  core::Time PrepareNextAttemptAt = kDocumentImportZeroTime;
  std::optional<std::string> PrepareLastError;
  std::optional<int64_t> ModelConfigID;
  std::optional<int64_t> PendingArticleID;
  std::optional<int64_t> ArticleID;
  std::optional<int64_t> TargetArticleID;
  std::optional<std::string> Error;
  std::optional<core::Time> DeadLetteredAt;
  int32_t ReplayCount = 0;
  core::Time CreatedAt = kDocumentImportZeroTime;
  core::Time UpdatedAt = kDocumentImportZeroTime;

  bool operator==(const DocumentImportJob&) const = default;
};

// One picture of a page (an element of the page's "assets").
struct DocumentImportAsset {
  std::string ID;  // "image-<1-based position>"
  std::string ImageKey;
  std::string Kind;
  std::array<double, 4> Bounds{};
  std::string Anchor;  // left out when empty, as are the members from ContentType on
  std::string Placement;
  std::string Status;
  std::string ContentType;
  std::string Recognition;
  std::string Markdown;
  std::string Method;
  std::string Error;
  std::string ImageDecision;

  bool operator==(const DocumentImportAsset&) const = default;
};

// One page of a job (the `data` of a kestrabel_document_import_page row).
struct DocumentImportPage {
  int64_t ID = 0;  // equal to PageNo
  int64_t JobID = 0;
  int32_t PageNo = 0;
  std::optional<std::string> ImageKey;
  std::optional<std::string> BaseMarkdown;
  std::vector<DocumentImportAsset> Assets;  // left out when empty
  std::string ExtractedBy;
  std::string Status;
  std::optional<std::string> Markdown;
  std::optional<std::string> Error;
  int32_t AttemptCount = 0;
  int32_t MaxAttempts = 0;
  core::Time NextAttemptAt = kDocumentImportZeroTime;
  std::optional<std::string> LastError;
  std::optional<core::Time> DeadLetteredAt;
  core::Time CreatedAt = kDocumentImportZeroTime;
  core::Time UpdatedAt = kDocumentImportZeroTime;

  bool operator==(const DocumentImportPage&) const = default;
};

// The snapshot of a job that one task run works on (in memory only; see document_import_lease.h).
struct DocumentImportExecution {
  int64_t JobID = 0;
  int32_t ReplayCount = 0;
  int32_t PrepareAttempt = 0;
  std::string PrepareToken;

  // True when the job is still the snapshotted one: id, replay count, preparation attempt and
  // token all equal.
  bool Matches(const DocumentImportJob& job) const;
  bool operator==(const DocumentImportExecution&) const = default;
};

// "failed", "canceled", "completed" and "dead_letter".
bool documentImportTerminal(std::string_view status);
// A stage in which the job is still being prepared: "preparing", "parsing" or "rendering".
bool documentImportPreparingStage(std::string_view stage);

// The status groups used for counting, in order: "active" (pending, processing), "failed"
// (failed, dead_letter), "done" (completed). "canceled" belongs to none.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>&
DocumentImportStatusGroups();

// The compact stored JSON of a record.
std::string EncodeDocumentImportJob(const DocumentImportJob& job);
std::string EncodeDocumentImportPage(const DocumentImportPage& page);

// Reads a stored job: "解析视觉导入任务失败: <cause>" when the text is not a job,
// "视觉导入任务数据不 完整" when the id, user or knowledge base is not positive. Defaults an empty
// SourceType to "pdf", an empty PageUnit from it and a PrepareMaxAttempts below 1 to 5, then
// normalises the stage.
[[nodiscard]] core::Result<DocumentImportJob> decodeDocumentImportJob(std::string_view data);
// Reads a stored page: "解析视觉导入页失败: <cause>" or "视觉导入页数据不完整" (job id or page
// number not positive); then normalizeDocumentImportPage.
[[nodiscard]] core::Result<DocumentImportPage> decodeDocumentImportPage(std::string_view data);

// A completed status or an article makes the stage "completed"; an empty stage of a job with
// pages becomes "ocr", or "finalizing" when every page is processed and an article id is
// reserved; otherwise the stage stays (an empty one stays empty).
void normalizeDocumentImportStage(DocumentImportJob& job);
// Extraction "pdf" becomes "direct", "vision" becomes "ocr" ("multimodal" on a done page); a
// MaxAttempts below 1 becomes 5.
void normalizeDocumentImportPage(DocumentImportPage& page);

}  // namespace navoq::taskqueue
