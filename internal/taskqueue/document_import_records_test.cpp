// The stored JSON form of import records and the rules by which stored records are read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/taskqueue/document_import_lease.h"
#include "internal/taskqueue/document_import_records.h"
#include "internal/taskqueue/document_import_rows.h"

namespace navoq::taskqueue {
namespace {

// Turns a literal RFC 3339 text into a time for building records and expectations; every text the
// tests pass here is a well-formed literal.
core::Time at(std::string_view text) { return *core::ParseRFC3339(text); }

// Pins the exact stored bytes of a job: the member order, which members are left out, how times
// are written and the escaping of text, so any change to the encoder shows up here as a changed
// string.
TEST(ImportRecordsTest, JobGoldenDocuments) {
  DocumentImportJob minimal;
  minimal.ID = 7;
  minimal.UserID = 1;
  minimal.KnowledgeBaseID = 2;
  // Even a bare job writes every plain member, including empty strings and zero counts, and writes
  // each unset time as the year-1 zero instant; the absent optionals and the empty idempotency
  // key, fingerprint and token are left out.
  EXPECT_EQ(EncodeDocumentImportJob(minimal),
            R"({"id":7,"userId":1,"knowledgeBaseId":2,"sourceType":"","imagePolicy":"",)"
            R"("pageUnit":"","fileName":"","title":"","totalPages":0,"prepareTotalPages":0,)"
            R"("preparedPages":0,"processedPages":0,"status":"","stage":"","concurrency":0,)"
            R"("prepareAttempt":0,"prepareMaxAttempts":0,)"
            R"("prepareLeaseUntil":"0001-01-01T00:00:00Z",)"
            R"("prepareNextAttemptAt":"0001-01-01T00:00:00Z","replayCount":0,)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");

  DocumentImportJob full = minimal;
  full.ParentNodeID = 3;
  full.SourceType = "pdf";
  full.ImagePolicy = "auto";
  full.PageUnit = "page";
  full.FileName = "a<b>&c.pdf";
  full.SourceKey = "uploads/1/x.pdf";
  full.OriginPath = "/home/u/a.pdf";
  // A +08:00 offset is turned into UTC on writing: 08:00 local becomes 00:00Z, and all six
  // fraction digits are kept.
  full.OriginModifiedAt = at("2026-12-15T08:00:00.123456+08:00");
  full.Title = "标题";
  full.TotalPages = 2;
  full.PrepareTotalPages = 2;
  full.PreparedPages = 2;
  full.ProcessedPages = 1;
  full.Status = "processing";
  full.Stage = "ocr";
  full.Concurrency = 4;
  full.IdempotencyKey = "k";
  full.Fingerprint = "f";
  full.PrepareToken = "t";
  full.PrepareAttempt = 1;
  full.PrepareMaxAttempts = 5;
  // Half a second is written with one fraction digit ("00:00:00.5Z"), while the whole second on
  // the next line gets none, showing that only as many digits as needed are written.
  full.PrepareLeaseUntil = at("2026-12-15T00:00:00.5Z");
  full.PrepareNextAttemptAt = at("2026-12-15T00:00:01Z");
  // An empty but present optional string is still written ("prepareLastError":""), unlike the
  // plain string members, which are left out when empty.
  full.PrepareLastError = "";
  full.ModelConfigID = 9;
  full.PendingArticleID = 10;
  full.ArticleID = 11;
  full.TargetArticleID = 12;
  full.Error = "e";
  full.DeadLetteredAt = at("2026-12-15T00:00:02Z");
  full.ReplayCount = 1;
  full.CreatedAt = at("2026-12-15T00:00:03Z");
  // One microsecond needs all six fraction digits, the finest precision a time keeps.
  full.UpdatedAt = at("2026-12-15T00:00:04.000001Z");
  EXPECT_EQ(EncodeDocumentImportJob(full),
            R"({"id":7,"userId":1,"knowledgeBaseId":2,"parentNodeId":3,"sourceType":"pdf",)"
            R"("imagePolicy":"auto","pageUnit":"page","fileName":"a\u003cb\u003e\u0026c.pdf",)"
            R"("sourceKey":"uploads/1/x.pdf","originPath":"/home/u/a.pdf",)"
            R"("originModifiedAt":"2026-12-15T00:00:00.123456Z","title":"标题","totalPages":2,)"
            R"("prepareTotalPages":2,"preparedPages":2,"processedPages":1,"status":"processing",)"
            R"("stage":"ocr","concurrency":4,"idempotencyKey":"k","fingerprint":"f",)"
            R"("prepareToken":"t","prepareAttempt":1,"prepareMaxAttempts":5,)"
            R"("prepareLeaseUntil":"2026-12-15T00:00:00.5Z",)"
            R"("prepareNextAttemptAt":"2026-12-15T00:00:01Z","prepareLastError":"",)"
            R"("modelConfigId":9,"pendingArticleId":10,"articleId":11,"targetArticleId":12,)"
            R"("error":"e","deadLetteredAt":"2026-12-15T00:00:02Z","replayCount":1,)"
            R"("createdAt":"2026-12-15T00:00:03Z","updatedAt":"2026-12-15T00:00:04.000001Z"})");

  // A record reads back as it was written (the stage of a job with an article is "completed").
  full.Stage = "completed";
  // Decoding normalises the stage, and with ArticleID set it turns "ocr" into "completed"; setting
  // the stage first is what lets the round trip compare equal.
  auto back = decodeDocumentImportJob(EncodeDocumentImportJob(full));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, full);
}

TEST(ImportRecordsTest, PageAndAssetGoldenDocuments) {
  DocumentImportPage page;
  page.ID = 1;
  page.JobID = 7;
  page.PageNo = 1;
  page.ExtractedBy = "ocr";
  page.Status = "pending";
  page.MaxAttempts = 5;
  // A minimal page leaves out imageKey, baseMarkdown, assets, markdown, error, lastError and
  // deadLetteredAt, but still writes the zero times.
  EXPECT_EQ(EncodeDocumentImportPage(page),
            R"({"id":1,"jobId":7,"pageNo":1,"extractedBy":"ocr","status":"pending",)"
            R"("attemptCount":0,"maxAttempts":5,"nextAttemptAt":"0001-01-01T00:00:00Z",)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");

  // The asset fills only some members: the empty anchor and the empty members from contentType
  // through error are left out, while the non-empty imageDecision is still written.
  DocumentImportAsset asset;
  asset.ID = "image-1";
  asset.ImageKey = "k";
  asset.Kind = "region";
  // The bounds check number formatting: 0 and 100 come out without a fraction and 2e-7 keeps its
  // exponent form.
  asset.Bounds = {0, 1.5, 100, 2e-7};
  asset.Placement = "anchor";
  asset.Status = "pending";
  asset.ImageDecision = "keep";
  page.Assets = {asset};
  page.BaseMarkdown = "base";
  // A present empty Markdown is written as "markdown":"", so reading it back gives an empty string
  // rather than an absent value.
  page.Markdown = "";
  page.LastError = "x";
  EXPECT_EQ(EncodeDocumentImportPage(page),
            R"({"id":1,"jobId":7,"pageNo":1,"baseMarkdown":"base","assets":[{"id":"image-1",)"
            R"("imageKey":"k","kind":"region","bounds":[0,1.5,100,2e-7],"placement":"anchor",)"
            R"("status":"pending","imageDecision":"keep"}],"extractedBy":"ocr",)"
            R"("status":"pending","markdown":"","attemptCount":0,"maxAttempts":5,)"
            R"("nextAttemptAt":"0001-01-01T00:00:00Z","lastError":"x",)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
  // ExtractedBy "ocr" and MaxAttempts 5 are already in normal form, so normalisation on reading
  // changes nothing and the page compares equal.
  auto back = decodeDocumentImportPage(EncodeDocumentImportPage(page));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, page);
}

TEST(ImportRecordsTest, JobDecodingDefaultsAndNormalisation) {
  struct Case {
    const char* data;
    const char* source_type;
    const char* page_unit;
    const char* stage;
    int32_t max_attempts;
  };
  // Each case lists the fields expected after decoding. A non-PDF source defaults PageUnit to
  // "document", an explicit unit such as "x" is kept unchecked, and a PrepareMaxAttempts of 0 or
  // absent becomes 5 while 3 stays.
  const Case cases[] = {
      {R"({"id":1,"userId":1,"knowledgeBaseId":1})", "pdf", "page", "", 5},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"sourceType":"docx"})", "docx", "document", "", 5},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"prepareMaxAttempts":0,"stage":"preparing"})",
       "pdf", "page", "preparing", 5},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"prepareMaxAttempts":3,"pageUnit":"x"})", "pdf",
       "x", "", 3},
      // completed status or an article id: stage completed
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"status":"completed","stage":"ocr"})", "pdf",
       "page", "completed", 5},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"status":"failed","articleId":4})", "pdf", "page",
       "completed", 5},
      // empty stage with pages: ocr, or finalizing when all done and an article is reserved
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"totalPages":3,"processedPages":3,)"
       R"("pendingArticleId":8})",
       "pdf", "page", "finalizing", 5},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"totalPages":3,"processedPages":3})", "pdf",
       "page", "ocr", 5},
      // null members leave fields unset, unknown members are ignored
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"stage":null,"articleId":null,"other":[1]})",
       "pdf", "page", "", 5},
  };
  // Decoding must succeed for every case; the record text is printed with each failed expectation
  // to name the case.
  for (const Case& c : cases) {
    auto job = decodeDocumentImportJob(c.data);
    ASSERT_TRUE(job.has_value()) << c.data << ": " << job.error().Text();
    EXPECT_EQ(job->SourceType, c.source_type) << c.data;
    EXPECT_EQ(job->PageUnit, c.page_unit) << c.data;
    EXPECT_EQ(job->Stage, c.stage) << c.data;
    EXPECT_EQ(job->PrepareMaxAttempts, c.max_attempts) << c.data;
  }
  // Nine fraction digits are cut to the microsecond and the offset is applied:
  // 08:00:00.123456789+08:00 reads as 00:00:00.123456Z.
  auto offset = decodeDocumentImportJob(
      R"({"id":1,"userId":1,"knowledgeBaseId":1,"createdAt":"2026-12-15T08:00:00.123456789+08:00"})");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(core::FormatRFC3339(offset->CreatedAt), "2026-12-15T00:00:00.123456Z");
  // A time member missing from the text keeps the zero instant rather than failing.
  EXPECT_EQ(offset->PrepareLeaseUntil, kDocumentImportZeroTime);
}

TEST(ImportRecordsTest, UndecodableRecords) {
  struct Case {
    const char* data;
    const char* text;  // the whole error text, or its beginning when it ends in "*"
  };
  // A missing id, user or knowledge base counts as zero and gives the incompleteness error, as
  // does "{}". The type errors name the member, and 2147483648 is one above the largest 32-bit
  // integer.
  const Case jobs[] = {
      {R"({"id":1,"userId":1})", "视觉导入任务数据不完整"},
      {R"({"id":1,"userId":1,"knowledgeBaseId":0})", "视觉导入任务数据不完整"},
      {R"({"id":-1,"userId":1,"knowledgeBaseId":1})", "视觉导入任务数据不完整"},
      {"{}", "视觉导入任务数据不完整"},
      {"not json", "解析视觉导入任务失败: *"},
      {"[1]", "解析视觉导入任务失败: 不是 JSON 对象"},
      {R"({"id":"1","userId":1,"knowledgeBaseId":1})",
       "解析视觉导入任务失败: 字段 \"id\" 不是整数"},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"totalPages":1.5})",
       "解析视觉导入任务失败: 字段 \"totalPages\" 不是整数"},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"totalPages":2147483648})",
       "解析视觉导入任务失败: 字段 \"totalPages\" 超出 32 位整数范围"},
      {R"({"id":1,"userId":1,"knowledgeBaseId":1,"createdAt":"yesterday"})",
       "解析视觉导入任务失败: 字段 \"createdAt\" 不是 RFC 3339 时间"},
  };
  for (const Case& c : jobs) {
    auto job = decodeDocumentImportJob(c.data);
    ASSERT_FALSE(job.has_value()) << c.data;
    // Whatever the text, every failure carries the shared record-invalid identity, which lets a
    // caller skip one bad row.
    EXPECT_TRUE(core::Is(job.error(), kErrDocumentImportRecordInvalid)) << c.data;
    std::string_view want = c.text;
    // A trailing '*' asks only for a prefix, because the cause given for malformed JSON is not
    // pinned by these cases.
    if (want.ends_with('*'))
      EXPECT_TRUE(job.error().Text().starts_with(want.substr(0, want.size() - 1))) << c.data;
    else
      EXPECT_EQ(job.error().Text(), want) << c.data;
  }
  // Page records fail the same way: a missing page number or a zero job id is incomplete, and
  // wrong shapes inside assets or bounds are named by member.
  const Case pages[] = {
      {R"({"jobId":1})", "视觉导入页数据不完整"},
      {R"({"jobId":0,"pageNo":1})", "视觉导入页数据不完整"},
      {"{", "解析视觉导入页失败: *"},
      {R"({"jobId":1,"pageNo":1,"assets":{}})", "解析视觉导入页失败: 字段 \"assets\" 不是数组"},
      {R"({"jobId":1,"pageNo":1,"assets":[{"bounds":["x"]}]})",
       "解析视觉导入页失败: 字段 \"bounds\" 元素不是数字"},
  };
  for (const Case& c : pages) {
    auto page = decodeDocumentImportPage(c.data);
    ASSERT_FALSE(page.has_value()) << c.data;
    EXPECT_TRUE(core::Is(page.error(), kErrDocumentImportRecordInvalid)) << c.data;
    std::string_view want = c.text;
    if (want.ends_with('*'))
      EXPECT_TRUE(page.error().Text().starts_with(want.substr(0, want.size() - 1))) << c.data;
    else
      EXPECT_EQ(page.error().Text(), want) << c.data;
  }
}

TEST(ImportRecordsTest, PageNormalisation) {
  struct Case {
    const char* data;
    const char* extracted_by;
    int32_t max_attempts;
  };
  const Case cases[] = {
      {R"({"jobId":1,"pageNo":1,"extractedBy":"vision","status":"done"})", "multimodal", 5},
      {R"({"jobId":1,"pageNo":1,"extractedBy":"vision","status":"failed"})", "ocr", 5},
      {R"({"jobId":1,"pageNo":1,"extractedBy":"pdf","maxAttempts":-1})", "direct", 5},
      {R"({"jobId":1,"pageNo":1,"extractedBy":"ocr","maxAttempts":2})", "ocr", 2},
  };
  for (const Case& c : cases) {
    auto page = decodeDocumentImportPage(c.data);
    ASSERT_TRUE(page.has_value()) << c.data;
    EXPECT_EQ(page->ExtractedBy, c.extracted_by) << c.data;
    EXPECT_EQ(page->MaxAttempts, c.max_attempts) << c.data;
  }
  // A short bounds list fills from the front; a longer one is cut.
  auto page = decodeDocumentImportPage(
      R"({"jobId":1,"pageNo":1,"assets":[{"id":"image-1","bounds":[1,2]},{"bounds":[1,2,3,4,5]}]})");
  ASSERT_TRUE(page.has_value());
  // Two bounds fill the first two slots and leave zeros: [1,2] reads as {1,2,0,0}, while five
  // values keep only the first four.
  EXPECT_EQ(page->Assets[0].Bounds, (std::array<double, 4>{1, 2, 0, 0}));
  EXPECT_EQ(page->Assets[1].Bounds, (std::array<double, 4>{1, 2, 3, 4}));
}

TEST(ImportRecordsTest, IdempotencyKeysAndObjectKeys) {
  struct Case {
    const char* key;
    bool valid;
  };
  // Keys are UUID-shaped and case-insensitive. Version digits 1, 4 and 8 pass while 0 and 9 fail,
  // and variant digits 8, a and b pass while 7 and c fail; a moved hyphen, a non-hex digit, an
  // extra digit or an empty key fail.
  const Case keys[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"123e4567-e89b-12d3-8456-426614174000", true},
      {"123e4567-e89b-82d3-b456-426614174000", true},
      {"123e4567-e89b-02d3-a456-426614174000", false},  // version 0
      {"123e4567-e89b-92d3-a456-426614174000", false},  // version 9
      {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
      {"123e4567-e89b-42d3-7456-426614174000", false},
      {"123e4567e89b-42d3-a456-426614174000-", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567-e89b-42d3-a456-4266141740001", false},
      {"", false},
  };
  for (const Case& c : keys) EXPECT_EQ(ValidDocumentImportIdempotencyKey(c.key), c.valid) << c.key;

  // Page images and OCR crops live under document-import, while previews and kept assets live
  // under document-assets, each keyed by the two ids, the token and the page and image numbers.
  EXPECT_EQ(DocumentImportPageImageKey(1, 2, "tok", 3),
            "uploads/1/document-import/2/tok/page-3.png");
  EXPECT_EQ(DocumentImportPreviewKey(1, 2, "tok", 3),
            "uploads/1/document-assets/2/tok/page-3-preview.png");
  EXPECT_EQ(DocumentImportAssetKey(1, 2, "tok", 3, 4),
            "uploads/1/document-assets/2/tok/page-3-image-4.png");
  EXPECT_EQ(DocumentImportOCRAssetKey(1, 2, "tok", 3, 4),
            "uploads/1/document-import/2/tok/page-3-image-4.png");
  EXPECT_TRUE(DocumentImportOwnsImage("uploads/1/document-import/2/tok/page-3.png", 1, 2));
  // Job 22 is not job 2, so ownership compares whole path segments rather than a text prefix.
  EXPECT_FALSE(DocumentImportOwnsImage("uploads/1/document-import/22/tok/page-3.png", 1, 2));
  // A key under document-assets is not owned, even with matching ids; only the document-import
  // tree counts.
  EXPECT_FALSE(DocumentImportOwnsImage("uploads/1/document-assets/2/tok/page-3.png", 1, 2));
}

TEST(ImportRecordsTest, FingerprintCoversTheFrozenInputsOnly) {
  DocumentImportJob job;
  job.UserID = 1;
  job.KnowledgeBaseID = 2;
  job.FileName = "a.pdf";
  job.Title = "A";
  job.SourceKey = "uploads/1/a.pdf";
  job.SourceType = "pdf";
  job.Concurrency = 4;
  const std::string fp = documentImportFingerprint(job);
  // The fingerprint is 64 lowercase hex digits.
  EXPECT_THAT(fp, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The empty image policy stands for the default one.
  DocumentImportJob same = job;
  // The empty image policy and "keep_and_recognize" give one fingerprint, and status and page
  // counts are not covered, so progress never changes it.
  same.ImagePolicy = "keep_and_recognize";
  same.Status = "failed";
  same.TotalPages = 9;
  EXPECT_EQ(documentImportFingerprint(same), fp);
  DocumentImportJob other = job;
  other.Title = "B";
  EXPECT_NE(documentImportFingerprint(other), fp);
  other = job;
  // A parent node of 0 is present and so differs from an absent one; the fingerprint tells the two
  // apart.
  other.ParentNodeID = 0;  // present, even when 0, differs from absent (null)
  EXPECT_NE(documentImportFingerprint(other), fp);
}

TEST(ImportRecordsTest, ExecutionSnapshot) {
  DocumentImportJob job;
  job.ID = 5;
  job.ReplayCount = 0;
  job.PrepareAttempt = 1;
  job.PrepareToken = "a";
  // The context carries the state that the capture and advance calls work on.
  core::Context ctx = WithDocumentImportExecution(core::Context::Background());

  // Advancing before anything was captured changes nothing.
  DocumentImportJob claimed = job;
  claimed.PrepareAttempt = 2;
  claimed.PrepareToken = "b";
  // With nothing captured yet, an advance is ignored, so the later snapshot still begins from
  // attempt 1.
  AdvanceDocumentImportExecution(ctx, job, claimed);

  detail::captureDocumentImportExecution(ctx, job);
  DocumentImportJob later = job;
  later.ID = 6;
  // Only the first capture counts: job 6 read later leaves the snapshot on job 5.
  detail::captureDocumentImportExecution(ctx, later);  // later reads do not change it
  // The run's own claim moves the snapshot from attempt 1 / "a" to attempt 2 / "b".
  AdvanceDocumentImportExecution(ctx, job, claimed);   // the run's own claim is adopted

  // A replay by the user is never adopted, and the reloaded job no longer matches.
  DocumentImportJob replayed = claimed;
  replayed.ReplayCount = 1;
  // A change in replay count is refused, and the snapshot is frozen from then on.
  AdvanceDocumentImportExecution(ctx, claimed, replayed);
  auto [snapshot, captured] = FailedDocumentImportExecution(ctx);
  EXPECT_TRUE(captured);
  // The snapshot holds id 5, replay 0, attempt 2 and token "b": the adopted claim without the
  // replay.
  EXPECT_EQ(snapshot, (DocumentImportExecution{5, 0, 2, "b"}));
  EXPECT_TRUE(snapshot.Matches(claimed));
  // The replayed job has replay count 1 against the snapshot's 0, so it no longer matches.
  EXPECT_FALSE(snapshot.Matches(replayed));

  // Frozen: nothing moves it any more.
  DocumentImportJob next = claimed;
  next.PrepareToken = "c";
  AdvanceDocumentImportExecution(ctx, claimed, next);
  EXPECT_EQ(FailedDocumentImportExecution(ctx).first.PrepareToken, "b");

  // Without a state: an empty snapshot, not captured.
  auto none = FailedDocumentImportExecution(core::Context::Background());
  EXPECT_FALSE(none.second);
  EXPECT_EQ(none.first, DocumentImportExecution{});
}

}  // namespace
}  // namespace navoq::taskqueue
