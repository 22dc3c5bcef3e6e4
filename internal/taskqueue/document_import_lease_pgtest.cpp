// Creation, idempotency, the preparation lease and the start-up release, on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "internal/core/clock.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/taskqueue/document_import_lease.h"
#include "internal/taskqueue/document_import_store.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/postgres.h"

namespace navoq::taskqueue {
namespace {

using std::chrono::seconds;

// Default idempotency key for prepJob. A test that needs a second, independent job for the same
// user passes a key that differs in its last digits, because reusing this key either returns the
// first job or conflicts.
constexpr const char* kKey = "123e4567-e89b-42d3-a456-426614174000";

// Each test gets its own database from PgTest, so row counts start empty and the first stored page
// gets id 1. The helpers read and write rows directly, so tests can check or plant states that the
// store's own methods would not produce.
class ImportLeaseTest : public navoq::testing::PgTest {
 protected:
  // Postgres returns a boolean in text form as "t" or "f", so the comparison is true only for a
  // set flag. A missing row also gives false.
  bool runnable(int64_t id) {
    auto row = db::Pool().QueryRow(
        ctx(), "SELECT runnable FROM kestrabel_document_import_job WHERE id = $1", id);
    return row && row->Text(0) == "t";
  }
  // Overwrites a job's stored record (a state an earlier process could have left).
  void store(const DocumentImportJob& job) {
    // Writes the status and the encoded record straight with SQL and skips the store's update
    // methods. This lets a test plant an attempt count or a terminal status that an earlier
    // process could have left. The assertion fails the test if the statement errors.
    ASSERT_TRUE(db::Pool()
                    .Exec(ctx(),
                          "UPDATE kestrabel_document_import_job SET status = $2, data = $3 "
                          "WHERE id = $1",
                          job.ID, job.Status, db::Jsonb{EncodeDocumentImportJob(job)})
                    .has_value());
  }

  // A request that Create accepts as a preparation job: an upload source key, stage "preparing", a
  // UUID idempotency key and no pages. User 1 is the owner that DeleteOwned is later called with,
  // and CreateRefusals changes one field at a time from this baseline.
  static DocumentImportJob prepJob(std::string key = kKey) {
    DocumentImportJob j;
    j.UserID = 1;
    j.KnowledgeBaseID = 10;
    j.FileName = "scan.pdf";
    j.Title = "Scan";
    j.SourceKey = "uploads/1/scan.pdf";
    j.Concurrency = 4;
    j.Stage = "preparing";
    j.IdempotencyKey = std::move(key);
    return j;
  }
  // Creates the job through the store. On failure it records the error and returns a default job,
  // so the test continues to its other checks instead of dereferencing an empty result.
  DocumentImportJob created(DocumentImportJob j = prepJob()) {
    auto job = imports.Create(ctx(), j);
    EXPECT_TRUE(job.has_value()) << job.error().Text();
    return job.value_or(DocumentImportJob{});
  }

  void SetUp() override {
    PgTest::SetUp();
    imports = DocumentImports();  // the pool points at this test's database only now
  }

  // Built when the fixture is constructed, which is before PgTest::SetUp runs. SetUp replaces it,
  // so tests only ever use the replacement.
  DocumentImportStore imports{db::ConnPool()};
};

TEST_F(ImportLeaseTest, CreateWithIdempotencyKey) {
  DocumentImportJob first = created();
  // Create sets the status and fills defaults the request left empty: page unit, image policy and
  // five preparation attempts. The stored fingerprint is exactly what documentImportFingerprint
  // computes from the created job.
  EXPECT_EQ(first.Status, "processing");
  EXPECT_EQ(first.Stage, "preparing");
  EXPECT_EQ(first.PageUnit, "page");
  EXPECT_EQ(first.ImagePolicy, "keep_and_recognize");
  EXPECT_EQ(first.PrepareMaxAttempts, 5);
  EXPECT_EQ(first.Fingerprint, documentImportFingerprint(first));
  EXPECT_TRUE(runnable(first.ID));
  // Get returns a job equal to the one Create returned, so writing the record and reading it back
  // adds and loses nothing.
  EXPECT_EQ(*imports.Get(ctx(), first.ID), first);

  // The same request again, also with the key in capitals: the same job.
  EXPECT_EQ(created().ID, first.ID);
  // Key matching ignores ASCII case: the uppercase key finds the same job. The row count stays at
  // one, so neither repeated request inserted anything.
  auto upper = imports.Create(ctx(), prepJob(core::ToUpperASCII(kKey)));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->ID, first.ID);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_job"), 1);

  // Another title under the same key: a conflict. Another user has keys of their own.
  DocumentImportJob other = prepJob();
  // Only the title differs from the first request, and a mismatch under a used key is refused with
  // kErrIdempotencyConflict. The same key for user 2 creates a separate job, so keys are scoped
  // per user.
  other.Title = "Other";
  auto conflict = imports.Create(ctx(), other);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(core::Is(conflict.error(), kErrIdempotencyConflict));
  DocumentImportJob theirs = prepJob();
  theirs.UserID = 2;
  EXPECT_NE(created(theirs).ID, first.ID);

  // FindIdempotent answers before anything is created.
  auto found = imports.FindIdempotent(ctx(), prepJob());
  // The result is nested: the outer value is an error on conflict, the inner one is empty when the
  // key is unused, and otherwise it holds the existing job.
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, first.ID);
  auto differs = imports.FindIdempotent(ctx(), other);
  ASSERT_FALSE(differs.has_value());
  EXPECT_TRUE(core::Is(differs.error(), kErrIdempotencyConflict));
  // A well-formed key that no job has used gives success with an empty inner value, which tells
  // the caller it may create.
  auto unused = imports.FindIdempotent(ctx(), prepJob("123e4567-e89b-42d3-a456-426614174001"));
  ASSERT_TRUE(unused.has_value());
  EXPECT_FALSE(unused->has_value());
  // A key that is not a UUID is reported as a conflict rather than as unused, so a caller does not
  // go on to create under it.
  auto invalid = imports.FindIdempotent(ctx(), prepJob("not-a-uuid"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(core::Is(invalid.error(), kErrIdempotencyConflict));

  // Once its job is deleted, the key stays spent.
  ASSERT_TRUE(imports.DeleteOwned(ctx(), 1, {first.ID}).has_value());
  // DeleteOwned removes the job for its owner, user 1, but the key stays bound. Creating the same
  // request again conflicts instead of making a new job.
  auto deleted = imports.Create(ctx(), prepJob());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(core::Is(deleted.error(), kErrIdempotencyConflict));
  // The lookup gives the same conflict, so FindIdempotent and Create agree on a spent key.
  auto lookup = imports.FindIdempotent(ctx(), prepJob());
  ASSERT_FALSE(lookup.has_value());
  EXPECT_TRUE(core::Is(lookup.error(), kErrIdempotencyConflict));
}

// Each refusal is checked by its exact message text, and no refusal may leave a job row or an
// idempotency row behind.
TEST_F(ImportLeaseTest, CreateRefusals) {
  DocumentImportPage page;
  page.PageNo = 1;
  page.Status = "done";
  page.ExtractedBy = "direct";
  page.Markdown = "x";
  struct Case {
    const char* name;
    DocumentImportJob job;
    std::optional<std::vector<DocumentImportPage>> pages;
    const char* error;
  };
  // Copies the baseline request and applies one change, so each case differs from a valid request
  // in a single field.
  auto with = [](auto change) {
    DocumentImportJob j = prepJob();
    change(j);
    return j;
  };
  // The first five cases break the shape of a preparation job and share one message: no source
  // key, a page list alongside a key, a key without a stage, a preparing stage without a key, and
  // a key differing from kKey in one character. An unknown image policy has its own message, and
  // an empty title or a zero knowledge base share another. The last case is not a preparation job
  // and is refused only for its empty page list.
  const Case cases[] = {
      {"no source key", with([](auto& j) { j.SourceKey.reset(); }), std::nullopt,
       "准备任务必须为空页并提供原件和 UUID 幂等键"},
      {"key and a page", prepJob(), std::vector{page},
       "准备任务必须为空页并提供原件和 UUID 幂等键"},
      {"key, no stage", with([](auto& j) { j.Stage.clear(); }), std::nullopt,
       "准备任务必须为空页并提供原件和 UUID 幂等键"},
      {"preparing, no key", with([](auto& j) { j.IdempotencyKey.clear(); }), std::nullopt,
       "准备任务必须为空页并提供原件和 UUID 幂等键"},
      {"bad key", with([](auto& j) { j.IdempotencyKey = "123e4567-e89b-42d3-c456-426614174000"; }),
       std::nullopt, "准备任务必须为空页并提供原件和 UUID 幂等键"},
      {"policy", with([](auto& j) { j.ImagePolicy = "all"; }), std::nullopt, "无效的图片处理策略"},
      {"title", with([](auto& j) { j.Title.clear(); }), std::nullopt, "视觉导入任务字段不完整"},
      {"kb", with([](auto& j) { j.KnowledgeBaseID = 0; }), std::nullopt, "视觉导入任务字段不完整"},
      {"empty plan", with([](auto& j) { j.IdempotencyKey.clear(); }),
       std::vector<DocumentImportPage>{}, "导入至少需要一页"},
  };
  for (const Case& c : cases) {
    auto out = imports.Create(ctx(), c.job, c.pages);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().Text(), c.error) << c.name;
  }
  // Refused requests write nothing, not even the idempotency record that a successful keyed Create
  // leaves.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_job"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_idempotency"), 0);

  // A job created with its pages: counts, stage, no fingerprint, pages stored completed.
  DocumentImportJob plain = prepJob();
  // With no key and no stage, this is an ordinary import whose pages are supplied up front.
  plain.IdempotencyKey.clear();
  plain.Stage.clear();
  plain.SourceType = "docx";
  plain.PageUnit = "page";
  plain.PendingArticleID = 4;
  // Its only page is already done, so the job goes straight to finalizing, with total and
  // processed pages both 1. PageUnit becomes "document" for the docx source even though the
  // request asked for "page", and no fingerprint is computed without a key.
  auto job = imports.Create(ctx(), plain, std::vector{page});
  ASSERT_TRUE(job.has_value()) << job.error().Text();
  EXPECT_EQ(job->TotalPages, 1);
  EXPECT_EQ(job->ProcessedPages, 1);
  EXPECT_EQ(job->Stage, "finalizing");
  EXPECT_EQ(job->PageUnit, "document");
  EXPECT_TRUE(job->Fingerprint.empty());
  EXPECT_TRUE(runnable(job->ID));
  auto pages = imports.Pages(ctx(), job->ID);
  ASSERT_EQ(pages->size(), 1u);
  // The page gets id 1 as the first page in this test's database. It takes the job's id and
  // creation time, and five attempts by default.
  EXPECT_EQ((*pages)[0].ID, 1);
  EXPECT_EQ((*pages)[0].JobID, job->ID);
  EXPECT_EQ((*pages)[0].MaxAttempts, 5);
  EXPECT_EQ((*pages)[0].CreatedAt, job->CreatedAt);
}

// UpdateJob and UpdateJobPages must refuse any change to the inputs a key is bound to, and must
// accept changes to state fields.
TEST_F(ImportLeaseTest, FrozenInputs) {
  DocumentImportJob job = created();
  struct Case {
    const char* name;
    void (*change)(DocumentImportJob&);
    bool conflict;
  };
  // Title, source key, concurrency and fingerprint are frozen. Even the uppercase form of the same
  // key counts as a change, although Create matches keys without regard to case. Setting the image
  // policy to the value Create already filled in is not a change, and status may change freely.
  const Case cases[] = {
      {"title", [](DocumentImportJob& j) { j.Title = "New"; }, true},
      {"source key", [](DocumentImportJob& j) { j.SourceKey.reset(); }, true},
      {"concurrency", [](DocumentImportJob& j) { j.Concurrency = 2; }, true},
      {"fingerprint", [](DocumentImportJob& j) { j.Fingerprint = std::string(64, '0'); }, true},
      {"key case", [](DocumentImportJob& j) { j.IdempotencyKey = core::ToUpperASCII(kKey); }, true},
      {"policy spelled out", [](DocumentImportJob& j) { j.ImagePolicy = "keep_and_recognize"; },
       false},
      {"status", [](DocumentImportJob& j) { j.Status = "pending"; }, false},
  };
  // Both update paths run the same change. UpdateJob's refusal is also checked for its error id,
  // while UpdateJobPages is checked only for refusing or not.
  for (const Case& c : cases) {
    auto out = imports.UpdateJob(ctx(), job.ID, [&](DocumentImportJob& j) {
      c.change(j);
      return core::Ok();
    });
    EXPECT_EQ(!out.has_value(), c.conflict) << c.name;
    if (!out) {
      EXPECT_TRUE(core::Is(out.error(), kErrIdempotencyConflict)) << c.name;
    }
    auto pages = imports.UpdateJobPages(ctx(), job.ID, [&](DocumentImportJob& j, auto&) {
      c.change(j);
      return core::Ok();
    });
    EXPECT_EQ(!pages.has_value(), c.conflict) << c.name;
  }
  // Five of the seven cases were refused, and the title is still the one from Create, so a refused
  // update writes nothing.
  EXPECT_EQ(imports.Get(ctx(), job.ID)->Title, "Scan");
}

TEST_F(ImportLeaseTest, ClaimExpiryAndTakeover) {
  // Only the manual clock's advances below move time past the lease end; nothing in this test
  // waits in real time.
  core::ManualClock clock;
  DocumentImportJob job = created();

  // A one-second lease is refused with a plain message rather than kErrPreparationUnavailable,
  // while 60 and 181 seconds are accepted elsewhere in this file.
  auto short_lease = imports.ClaimPreparation(ctx(), job.ID, seconds(1));
  ASSERT_FALSE(short_lease.has_value());
  EXPECT_EQ(short_lease.error().Text(), "准备租约无效");

  // The first claim counts attempt 1 and issues a token of 32 lowercase hex characters. It sets
  // the lease end exactly 181 s after the claim's update time: 181 × 1,000,000 = 181,000,000
  // microseconds.
  auto first = imports.ClaimPreparation(ctx(), job.ID, seconds(181));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->PrepareAttempt, 1);
  EXPECT_EQ(first->Status, "processing");
  EXPECT_EQ(first->Stage, "preparing");
  EXPECT_THAT(first->PrepareToken, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(first->PrepareLeaseUntil.unix_micros - first->UpdatedAt.unix_micros, 181'000'000);
  EXPECT_EQ(*imports.Get(ctx(), job.ID), *first);

  // While the lease holds, a second claim is refused, but the holder's token can still report
  // progress.
  auto busy = imports.ClaimPreparation(ctx(), job.ID, seconds(181));
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(core::Is(busy.error(), kErrPreparationUnavailable));
  ASSERT_TRUE(
      imports.SetPreparationProgress(ctx(), job.ID, first->PrepareToken, "rendering", 1, 3));

  // The lease runs out: the holder's reports fail and another run takes the job over.
  clock.Advance(seconds(181));
  // After the clock advances by the full 181 seconds the lease has ended. The old holder's
  // progress report is refused, and a new claim can take over.
  auto late = imports.SetPreparationProgress(ctx(), job.ID, first->PrepareToken, "rendering", 2, 3);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(core::Is(late.error(), kErrPreparationUnavailable));
  // The takeover counts attempt 2, gets a new token, and resets the progress counters that the
  // first holder had set to 1 of 3.
  auto second = imports.ClaimPreparation(ctx(), job.ID, seconds(181));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->PrepareAttempt, 2);
  EXPECT_NE(second->PrepareToken, first->PrepareToken);
  EXPECT_EQ(second->PreparedPages, 0);
  EXPECT_EQ(second->PrepareTotalPages, 0);

  DocumentImportPage direct;
  direct.PageNo = 1;
  direct.Status = "done";
  direct.ExtractedBy = "direct";
  direct.Markdown = "text";
  // Neither the superseded token nor an empty one can commit or fail the job; only the current
  // lease holder may end preparation.
  for (const std::string& token : {first->PrepareToken, std::string()}) {
    auto stale = imports.CommitPreparation(ctx(), job.ID, token, {direct});
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(core::Is(stale.error(), kErrPreparationUnavailable));
    auto failed = imports.FailPreparation(ctx(), job.ID, token, "failed", "x", {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(core::Is(failed.error(), kErrPreparationUnavailable));
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_page"), 0);
  // The current holder commits one page that is direct and already done. The token is cleared,
  // which gives the lease back, and both page counts become 1. Because no page needs OCR, the
  // stage jumps to finalizing.
  ASSERT_TRUE(imports.CommitPreparation(ctx(), job.ID, second->PrepareToken, {direct}));
  auto committed = imports.Get(ctx(), job.ID);
  EXPECT_EQ(committed->Stage, "finalizing");
  EXPECT_TRUE(committed->PrepareToken.empty());
  EXPECT_EQ(committed->TotalPages, 1);
  EXPECT_EQ(committed->ProcessedPages, 1);
  EXPECT_TRUE(runnable(job.ID));
  // A planned job cannot be claimed or committed again.
  auto again = imports.ClaimPreparation(ctx(), job.ID, seconds(181));
  // Once the plan is committed the job is past preparation, so a further claim is refused.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(core::Is(again.error(), kErrPreparationUnavailable));
}

TEST_F(ImportLeaseTest, ClaimWithAttemptsUsedUpDeadLetters) {
  DocumentImportJob job = created();
  // An attempt count of 5 equals the default PrepareMaxAttempts, so there is no attempt left to
  // hand out.
  job.PrepareAttempt = 5;
  store(job);
  // The claim succeeds but returns the job dead-lettered instead of leased, so a caller must check
  // Status rather than rely on an error. The message is written to both Error and
  // PrepareLastError.
  auto out = imports.ClaimPreparation(ctx(), job.ID, seconds(60));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->Status, "dead_letter");
  EXPECT_EQ(out->Error, "文档准备重试次数已耗尽");
  EXPECT_EQ(out->PrepareLastError, "文档准备重试次数已耗尽");
  EXPECT_TRUE(out->DeadLetteredAt.has_value());
  EXPECT_TRUE(out->PrepareToken.empty());
  EXPECT_FALSE(runnable(job.ID));
  // A dead-lettered job can no longer be claimed.
  auto sealed = imports.ClaimPreparation(ctx(), job.ID, seconds(60));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(core::Is(sealed.error(), kErrPreparationUnavailable));
}

// Progress reports must name a preparation stage and use non-negative counts no larger than the
// total. The total must fit in 32 bits, and the numbers must never run back.
TEST_F(ImportLeaseTest, ProgressReports) {
  DocumentImportJob job = created();
  std::string token = imports.ClaimPreparation(ctx(), job.ID, seconds(60))->PrepareToken;
  struct Step {
    const char* stage;
    int64_t done, total;
    const core::ErrorId* error;
  };
  // "ocr" is not a preparation stage, and 2147483648 is one past the largest 32-bit integer. After
  // 4 of 12 is accepted, 3 of 12 runs back below the 4 already reported, and 5 of 10 reports a
  // total other than 12. The stage may still move from parsing to rendering.
  const Step steps[] = {
      {"ocr", 0, 1, &kErrInvalidPagePlan},
      {"parsing", -1, 1, &kErrInvalidPagePlan},
      {"parsing", 2, 1, &kErrInvalidPagePlan},
      {"parsing", 0, 2147483648, &kErrInvalidPagePlan},
      {"parsing", 4, 12, nullptr},
      {"rendering", 3, 12, &kErrInvalidPagePlan},
      {"rendering", 5, 10, &kErrInvalidPagePlan},
      {"rendering", 12, 12, nullptr},
  };
  for (const Step& s : steps) {
    auto st = imports.SetPreparationProgress(ctx(), job.ID, token, s.stage, s.done, s.total);
    const std::string label = fmt::format("{} {}/{}", s.stage, s.done, s.total);
    if (s.error) {
      ASSERT_FALSE(st.has_value()) << label;
      EXPECT_TRUE(core::Is(st.error(), *s.error)) << label;
    } else {
      EXPECT_TRUE(st.has_value()) << label << ": " << st.error().Text();
    }
  }
  // Refused reports leave no trace: the stored progress is the last accepted step, 12 of 12 in
  // rendering.
  auto stored = imports.Get(ctx(), job.ID);
  EXPECT_EQ(stored->Stage, "rendering");
  EXPECT_EQ(stored->PreparedPages, 12);
  EXPECT_EQ(stored->PrepareTotalPages, 12);
}

// CommitPreparation checks the page plan against the job's source type, image policy and current
// token. When it refuses a plan, it must keep the lease and store no page.
TEST_F(ImportLeaseTest, CommitValidatesThePlan) {
  // Creates and claims a job. If the claim fails it returns the unclaimed job, so the case then
  // fails on its own checks.
  auto claim = [&](DocumentImportJob j) {
    DocumentImportJob job = created(j);
    auto claimed = imports.ClaimPreparation(ctx(), job.ID, seconds(60));
    EXPECT_TRUE(claimed.has_value());
    return claimed.value_or(job);
  };
  // Builds an OCR page whose image key comes from the job's user and id, the given token and the
  // page number. Passing another token therefore yields a key under a lease the job does not hold.
  auto ocr = [](const DocumentImportJob& j, const std::string& token, int32_t n) {
    DocumentImportPage p;
    p.PageNo = n;
    p.Status = "pending";
    p.ExtractedBy = "ocr";
    p.ImageKey = DocumentImportPageImageKey(j.UserID, j.ID, token, n);
    return p;
  };
  // A page with pictures as each policy plans it.
  auto pictured = [](const DocumentImportJob& j, int32_t n, int pictures) {
    // Images-only pages are done directly and their pictures are skipped. Text-only pages use OCR
    // asset keys, with the first one serving as the page image. Other policies use a preview key
    // for the page and asset keys for the pictures, both pending OCR.
    DocumentImportPage p;
    p.PageNo = n;
    // Markdown is present but empty, and base Markdown is set; two cases below remove one or the
    // other.
    p.Markdown = "";
    p.BaseMarkdown = "base";
    const std::string& t = j.PrepareToken;
    const bool text_only = j.ImagePolicy == "text_only";
    const bool images_only = j.ImagePolicy == "images_only";
    p.Status = images_only ? "done" : "pending";
    p.ExtractedBy = images_only ? "direct" : "ocr";
    p.ImageKey = text_only ? DocumentImportOCRAssetKey(j.UserID, j.ID, t, n, 1)
                           : DocumentImportPreviewKey(j.UserID, j.ID, t, n);
    // Pictures are numbered from 1 in order, and each id and key carries its number; the "picture
    // numbered wrong" case breaks this by swapping two pictures.
    for (int i = 1; i <= pictures; ++i) {
      DocumentImportAsset a;
      a.ID = "image-" + std::to_string(i);
      a.ImageKey = text_only ? DocumentImportOCRAssetKey(j.UserID, j.ID, t, n, i)
                             : DocumentImportAssetKey(j.UserID, j.ID, t, n, i);
      a.Kind = "region";
      a.Status = images_only ? "skipped" : "pending";
      a.Bounds = {1, 2, 3, 4};
      a.Anchor = "anything";
      a.Placement = "anchor";
      p.Assets.push_back(a);
    }
    return p;
  };

  // Each job gets its own key, ending "4266141740" plus two digits counting up from 00, so the
  // first key equals kKey. A repeated key with a different policy or source type would conflict.
  int next_key = 0;
  auto fresh = [&](std::string policy, std::string type = "pdf") {
    DocumentImportJob j =
        prepJob(fmt::format("123e4567-e89b-42d3-a456-4266141740{:02d}", next_key++));
    j.ImagePolicy = std::move(policy);
    j.SourceType = std::move(type);
    return claim(j);
  };
  struct Case {
    const char* name;
    std::string policy;
    std::string type;
    std::function<std::vector<DocumentImportPage>(const DocumentImportJob&)> plan;
    bool valid;
  };
  // Each plan is paired with the policy and source type of the job it is committed to. The
  // unnumbered case shows that 33 pictures on one page are refused, while two pass.
  const std::vector<Case> cases = {
      {"two pages of a docx", "auto", "docx",
       [&](const DocumentImportJob& j) {
         // A docx counts as a single document unit, so a two-page plan is refused, while one page
         // passes.
         return std::vector{ocr(j, j.PrepareToken, 1), ocr(j, j.PrepareToken, 2)};
       },
       false},
      {"one page of a docx", "auto", "docx",
       [&](const DocumentImportJob& j) { return std::vector{ocr(j, j.PrepareToken, 1)}; }, true},
      {"page 2 under another token", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         // Page 2's key belongs to another token, and a plan may only reference the current one.
         return std::vector{ocr(j, j.PrepareToken, 1), ocr(j, std::string(32, 'f'), 2)};
       },
       false},
      {"pages out of order", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         // Pages must come in order from 1.
         return std::vector{ocr(j, j.PrepareToken, 2), ocr(j, j.PrepareToken, 1)};
       },
       false},
      {"an attempt already used", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         auto p = ocr(j, j.PrepareToken, 1);
         // A planned page must not start with attempts already used.
         p.AttemptCount = 1;
         return std::vector{p};
       },
       false},
      {"direct page with an image", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         // A page marked done directly must not keep the image key that the OCR builder gave it.
         auto p = ocr(j, j.PrepareToken, 1);
         p.Status = "done";
         p.ExtractedBy = "direct";
         p.Markdown = "m";
         return std::vector{p};
       },
       false},
      {"pictures, auto", "auto", "pdf",
       [&](const DocumentImportJob& j) { return std::vector{pictured(j, 1, 2)}; }, true},
      {"pictures, default policy", "", "pdf",
       [&](const DocumentImportJob& j) { return std::vector{pictured(j, 1, 1)}; }, true},
      {"pictures, text only", "text_only", "pdf",
       [&](const DocumentImportJob& j) { return std::vector{pictured(j, 1, 2)}; }, true},
      {"pictures, images only", "images_only", "pdf",
       [&](const DocumentImportJob& j) { return std::vector{pictured(j, 1, 2)}; }, true},
      {"text-only keys under auto", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         // Keys built for text-only do not match an auto job's policy, so the plan is refused.
         DocumentImportJob t = j;
         t.ImagePolicy = "text_only";
         return std::vector{pictured(t, 1, 1)};
       },
       false},
      {"picture already recognised", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         auto p = pictured(j, 1, 1);
         // Pictures must not arrive already recognised.
         p.Assets[0].Markdown = "m";
         return std::vector{p};
       },
       false},
      {"picture numbered wrong", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         auto p = pictured(j, 1, 2);
         std::swap(p.Assets[0], p.Assets[1]);
         return std::vector{p};
       },
       false},
      {"33 pictures", "auto", "pdf",
       [&](const DocumentImportJob& j) { return std::vector{pictured(j, 1, 33)}; }, false},
      {"no Markdown beside pictures", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         auto p = pictured(j, 1, 1);
         // Page Markdown must be present, even if empty, when the page has pictures.
         p.Markdown.reset();
         return std::vector{p};
       },
       false},
      {"no base Markdown, region picture", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         auto p = pictured(j, 1, 1);
         // Without base Markdown, a region picture is refused.
         p.BaseMarkdown.reset();
         return std::vector{p};
       },
       false},
      {"no base Markdown, whole-page picture", "auto", "pdf",
       [&](const DocumentImportJob& j) {
         auto p = pictured(j, 1, 1);
         p.BaseMarkdown.reset();
         // A picture of the whole page is accepted without base Markdown.
         p.Assets[0].Kind = "page";
         return std::vector{p};
       },
       true},
  };
  // Every case gets a freshly claimed job, so a refused plan cannot affect the next case.
  for (const Case& c : cases) {
    DocumentImportJob job = fresh(c.policy, c.type);
    auto st = imports.CommitPreparation(ctx(), job.ID, job.PrepareToken, c.plan(job));
    if (!c.valid) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(core::Is(st.error(), kErrInvalidPagePlan)) << c.name << ": " << st.error().Text();
      // A refused plan leaves the lease with its holder, who may still commit a corrected plan,
      // and stores no page.
      EXPECT_EQ(imports.Get(ctx(), job.ID)->PrepareToken, job.PrepareToken) << c.name;
      EXPECT_TRUE(imports.Pages(ctx(), job.ID)->empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    auto stored = imports.Get(ctx(), job.ID);
    // An accepted plan gives the lease back, zeroes its end time and makes the job runnable. Only
    // images-only plans, whose pages are all done, go straight to finalizing; the others go to
    // ocr.
    EXPECT_TRUE(stored->PrepareToken.empty()) << c.name;
    EXPECT_EQ(stored->PrepareLeaseUntil, kDocumentImportZeroTime) << c.name;
    EXPECT_EQ(stored->Stage, c.policy == "images_only" ? "finalizing" : "ocr") << c.name;
    EXPECT_TRUE(runnable(job.ID)) << c.name;
  }
}

TEST_F(ImportLeaseTest, FailPreparation) {
  core::ManualClock clock;
  DocumentImportJob job = created();
  std::string token = imports.ClaimPreparation(ctx(), job.ID, seconds(60))->PrepareToken;
  // "retry" is not a status that FailPreparation accepts, so it is refused as an invalid plan;
  // pending and dead_letter are accepted below.
  auto retry = imports.FailPreparation(ctx(), job.ID, token, "retry", "x", {});
  ASSERT_FALSE(retry.has_value());
  EXPECT_TRUE(core::Is(retry.error(), kErrInvalidPagePlan));

  // The retry time is 30 s from now. A claim before then is refused, and advancing the clock by 31
  // s passes it.
  const core::Time next{core::Time::Now().unix_micros + 30'000'000};
  ASSERT_TRUE(imports.FailPreparation(ctx(), job.ID, token, "pending", "转换失败", next));
  auto pending = imports.Get(ctx(), job.ID);
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_EQ(pending->Stage, "preparing");
  // A pending failure drops the lease, keeps the job in preparing and runnable, and records the
  // message in both error fields.
  EXPECT_TRUE(pending->PrepareToken.empty());
  EXPECT_EQ(pending->Error, "转换失败");
  EXPECT_EQ(pending->PrepareLastError, "转换失败");
  EXPECT_EQ(pending->PrepareNextAttemptAt, next);
  EXPECT_TRUE(runnable(job.ID));
  auto early = imports.ClaimPreparation(ctx(), job.ID, seconds(60));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(core::Is(early.error(), kErrPreparationUnavailable));

  clock.Advance(seconds(31));
  auto second = imports.ClaimPreparation(ctx(), job.ID, seconds(60));
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->PrepareAttempt, 2);
  // The new claim counts attempt 2. It clears Error but keeps PrepareLastError from the failed
  // attempt.
  EXPECT_FALSE(second->Error.has_value());
  EXPECT_EQ(second->PrepareLastError, "转换失败");
  // A dead-letter failure needs no retry time, so the zero time is passed. The job gets a
  // dead-letter time and stops being runnable.
  ASSERT_TRUE(imports.FailPreparation(ctx(), job.ID, second->PrepareToken, "dead_letter", "坏文件",
                                      kDocumentImportZeroTime));
  auto dead = imports.Get(ctx(), job.ID);
  EXPECT_EQ(dead->Status, "dead_letter");
  EXPECT_TRUE(dead->DeadLetteredAt.has_value());
  EXPECT_FALSE(runnable(job.ID));
}

// A restart after a crash: leftover leases are given back and a broken row does not stop it.
TEST_F(ImportLeaseTest, ReleaseInterruptedPreparationsAtStartUp) {
  // Models a claim whose process died: the lease runs for 600 s and the attempt counter is planted
  // at 2.
  DocumentImportJob held = created();
  held = *imports.ClaimPreparation(ctx(), held.ID, seconds(600));
  held.PrepareAttempt = 2;
  store(held);
  // A job that was never claimed. Release must leave it alone, as its unchanged update time shows.
  DocumentImportJob free_job = created(prepJob("123e4567-e89b-42d3-a456-426614174009"));
  DocumentImportJob sealed = created(prepJob("123e4567-e89b-42d3-a456-426614174008"));
  // A job that was claimed and later canceled. Release leaves its token in place.
  sealed = *imports.ClaimPreparation(ctx(), sealed.ID, seconds(600));
  sealed.Status = "canceled";
  store(sealed);
  // A row whose record has id 0 and no user or knowledge base, so decoding it fails the
  // positive-id check.
  const int64_t broken = scalar(
      "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
      "created_at, updated_at) VALUES (1, 10, 'processing', "
      "'{\"id\":0,\"prepareToken\":\"abc\"}', now(), now()) RETURNING id");
  // A row whose record has valid ids but a string where totalPages needs an integer, so decoding
  // fails at that field. Each of the two broken rows carries a token and must be logged as a
  // warning with its row id, while release still succeeds.
  const int64_t wrong_type = scalar(
      "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
      "created_at, updated_at) VALUES (1, 10, 'processing', "
      "'{\"id\":1,\"userId\":1,\"knowledgeBaseId\":1,\"prepareToken\":\"abc\",\"totalPages\":\"x\"}"
      "',"
      " now(), now()) RETURNING id");

  navoq::testing::LogCapture logs;
  auto st = imports.ReleaseInterruptedPreparations(ctx());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto released = imports.Get(ctx(), held.ID);
  // The interrupted lease is given back and the attempt it used is taken back, so 2 becomes 1 and
  // the next claim counts 2 again.
  EXPECT_TRUE(released->PrepareToken.empty());
  EXPECT_EQ(released->PrepareLeaseUntil, kDocumentImportZeroTime);
  EXPECT_EQ(released->PrepareAttempt, 1);
  EXPECT_EQ(imports.Get(ctx(), free_job.ID)->UpdatedAt, free_job.UpdatedAt);  // not touched
  EXPECT_EQ(imports.Get(ctx(), sealed.ID)->PrepareToken, sealed.PrepareToken);
  // The message asserted below is the one decodeDocumentImportJob gives when the id check fails.
  const std::string lines = logs.Text();
  EXPECT_THAT(lines, ::testing::HasSubstr("level=WARN"));
  EXPECT_THAT(lines, ::testing::HasSubstr("jobId=" + std::to_string(broken)));
  EXPECT_THAT(lines, ::testing::HasSubstr("jobId=" + std::to_string(wrong_type)));
  EXPECT_THAT(lines, ::testing::HasSubstr("视觉导入任务数据不完整"));

  // The released job is due again at once.
  auto claimed = imports.ClaimPreparation(ctx(), held.ID, seconds(60));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Text();
  EXPECT_EQ(claimed->PrepareAttempt, 2);
  // A second start finds nothing more to do than the new lease.
  EXPECT_TRUE(imports.ReleaseInterruptedPreparations(ctx()).has_value());
}

// Get and ClaimPreparation, when called with an execution context, record the job state the run
// saw. A later change made outside the run must not replace that snapshot.
TEST_F(ImportLeaseTest, GetCapturesTheRunsSnapshot) {
  DocumentImportJob job = created();
  core::Context run = WithDocumentImportExecution(ctx());
  auto before = imports.Get(run, job.ID);
  ASSERT_TRUE(before.has_value());
  auto after = imports.ClaimPreparation(run, job.ID, seconds(60));
  ASSERT_TRUE(after.has_value());
  // Moves the run's snapshot from the state before the claim to the state after it.
  AdvanceDocumentImportExecution(run, *before, *after);
  // Changes ReplayCount through the plain context, as a replay by the user would.
  ASSERT_TRUE(imports.UpdateJob(ctx(), job.ID, [](DocumentImportJob& j) {
    j.ReplayCount += 1;  // the user replays the job meanwhile
    return core::Ok();
  }));
  // Reloading under the run sees the new ReplayCount, but, as the checks show, it does not
  // overwrite the captured snapshot.
  auto reloaded = imports.Get(run, job.ID);
  auto [snapshot, captured] = FailedDocumentImportExecution(run);
  EXPECT_TRUE(captured);
  // Matches compares id, replay count, attempt and token, so the snapshot agrees with the claimed
  // job but not with the replayed one.
  EXPECT_TRUE(snapshot.Matches(*after));
  EXPECT_FALSE(snapshot.Matches(*reloaded));
}

}  // namespace
}  // namespace navoq::taskqueue
