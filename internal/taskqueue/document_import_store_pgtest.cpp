// The import store on a real database: fences, runnable rules, page writes, listing, locks and
// deletion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/taskqueue/document_import_store.h"
#include "internal/taskqueue/tasks.h"
#include "internal/testing/postgres.h"

namespace navoq::taskqueue {
namespace {

// Fixture for store tests against a real PostgreSQL database. Its helpers read rows with raw SQL,
// so assertions check what was actually stored rather than what the store decodes.
class ImportStoreTest : public navoq::testing::PgTest {
 protected:
  // Returns the first column of the first row as text. On a query error it records a test failure
  // and returns "", so the caller's comparison fails instead of crashing. gtest only evaluates the
  // streamed message when the expectation fails, so row.error() is read only when there is no row.
  std::string text(std::string_view sql, const auto&... args) {
    auto row = db::Pool().QueryRow(ctx(), sql, args...);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Text();
    return row ? std::string(row->Text(0)) : "";
  }
  // A raw row with any data, for records the store itself would never write.
  int64_t rawJob(int64_t user, int64_t kb, std::string data, std::string status = "pending") {
    // Bypasses the store and inserts the row directly. `data` is cast to jsonb as given, so rows
    // missing fields the decoder needs (such as "id") can be stored. scalar returns the generated
    // id.
    return scalar(
        "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
        "created_at, updated_at) VALUES ($1, $2, $3, $4::jsonb, now(), now()) RETURNING id",
        user, kb, status, data);
  }
  // Counts every job row, whatever its user or status, so tests can see exactly how many rows a
  // deletion left.
  int64_t jobs() { return scalar("SELECT count(*) FROM kestrabel_document_import_job"); }
  bool runnable(int64_t id) {
    // PostgreSQL renders a boolean as "t" or "f" in text form. A missing row yields "", which also
    // reads as not runnable.
    return text("SELECT runnable FROM kestrabel_document_import_job WHERE id = $1", id) == "t";
  }
  std::string jobData(int64_t id) {
    // The raw JSON text, timestamps included, so a byte-for-byte comparison proves whether a row
    // was rewritten at all.
    return text("SELECT data::text FROM kestrabel_document_import_job WHERE id = $1", id);
  }
  std::string pageData(int64_t id, int page) {
    return text(
        "SELECT data::text FROM kestrabel_document_import_page WHERE job_id = $1 AND "
        "page_no = $2",
        id, page);
  }

  // User 1 and knowledge base 10 are relied on later. Listing, cancel and delete calls pass user 1
  // and knowledge base 10 or 11 to select these jobs.
  static DocumentImportJob baseJob() {
    DocumentImportJob j;
    j.UserID = 1;
    j.KnowledgeBaseID = 10;
    j.FileName = "scan.pdf";
    j.Title = "Scan";
    j.SourceKey = "uploads/1/scan.pdf";
    j.Concurrency = 4;
    return j;
  }
  // An OCR page with a non-blank image key and no status set. RunnableColumn expects a job with
  // such a page to be runnable.
  static DocumentImportPage ocrPage(int32_t n) {
    DocumentImportPage p;
    p.PageNo = n;
    p.ExtractedBy = "ocr";
    p.ImageKey = "uploads/1/document-import/1/t/page-" + std::to_string(n) + ".png";
    return p;
  }
  // A page already finished by direct extraction. OnlyChangedPagesAreWritten shows that UpdatePage
  // does not call the mutation on such a page.
  static DocumentImportPage donePage(int32_t n, std::string markdown = "text") {
    DocumentImportPage p;
    p.PageNo = n;
    p.ExtractedBy = "direct";
    p.Status = "done";
    p.Markdown = std::move(markdown);
    return p;
  }
  // A job created with its pages (no fingerprint), then forced into `status` / `article` by a
  // raw update, as the rest of the system would have left it.
  int64_t jobWithPages(std::vector<DocumentImportPage> pages, std::string status = "processing",
                       std::optional<int64_t> article = std::nullopt) {
    // Create writes the job and its pages in the status Create gives them. Any other status or
    // article is then forced in with one raw UPDATE that sets both the status column and the
    // encoded data, so the two agree without passing through UpdateJob's fences.
    auto job = store.Create(ctx(), baseJob(), pages);
    EXPECT_TRUE(job.has_value()) << job.error().Text();
    // On failure the id is 0, so later store calls in the test address a job that does not exist.
    if (!job) return 0;
    // The raw rewrite is skipped when Create already produced the wanted status and there is no
    // article, leaving the row exactly as Create wrote it.
    if (status != job->Status || article) {
      job->Status = status;
      job->ArticleID = article;
      EXPECT_TRUE(db::Pool()
                      .Exec(ctx(),
                            "UPDATE kestrabel_document_import_job SET status = $2, data = $3 "
                            "WHERE id = $1",
                            job->ID, status, db::Jsonb{EncodeDocumentImportJob(*job)})
                      .has_value());
    }
    return job->ID;
  }

  void SetUp() override {
    PgTest::SetUp();
    // The initializer on the `store` field runs before this, so that store is replaced with one
    // built after the base setup.
    store = DocumentImports();  // the pool points at this test's database only now
  }

  // Default-built only so the fixture can be constructed; SetUp swaps in the store each test
  // actually uses.
  DocumentImportStore store{db::ConnPool()};
};

// Table of job transitions through UpdateJob. In these cases, completed and canceled allow only
// the same status with no article. Failed may move to canceled or completed, and dead_letter only
// to canceled. A job with an article must keep that same article. A job without one may gain one.
// A sealed case must fail with kErrDocumentImportSealed and leave the stored data untouched.
TEST_F(ImportStoreTest, UpdateJobTerminalFence) {
  struct Case {
    const char* from;
    std::optional<int64_t> article;
    const char* to;
    std::optional<int64_t> to_article;
    bool sealed;
  };
  const Case cases[] = {
      {"completed", std::nullopt, "failed", std::nullopt, true},
      {"completed", std::nullopt, "completed", std::nullopt, false},
      {"completed", std::nullopt, "canceled", std::nullopt, true},
      {"canceled", std::nullopt, "processing", std::nullopt, true},
      {"canceled", std::nullopt, "canceled", std::nullopt, false},
      {"canceled", std::nullopt, "canceled", 5, true},
      {"canceled", std::nullopt, "completed", std::nullopt, true},
      {"failed", std::nullopt, "canceled", std::nullopt, false},
      {"failed", std::nullopt, "completed", std::nullopt, false},
      {"failed", std::nullopt, "pending", std::nullopt, true},
      {"failed", std::nullopt, "dead_letter", std::nullopt, true},
      {"dead_letter", std::nullopt, "pending", std::nullopt, true},
      {"dead_letter", std::nullopt, "canceled", std::nullopt, false},
      {"processing", 7, "processing", 8, true},
      {"processing", 7, "processing", std::nullopt, true},
      {"processing", 7, "failed", 7, true},
      {"processing", 7, "processing", 7, false},
      {"processing", std::nullopt, "failed", std::nullopt, false},
      {"processing", std::nullopt, "processing", 9, false},
      {"pending", std::nullopt, "dead_letter", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // For example, {processing, 7, processing, 8} labels as "processing+article ->
    // processing+article8".
    const std::string label = std::string(c.from) + (c.article ? "+article" : "") + " -> " + c.to +
                              (c.to_article ? "+article" + std::to_string(*c.to_article) : "");
    // Each case gets a fresh job, so an accepted transition in one case cannot affect the next.
    int64_t id = jobWithPages({ocrPage(1)}, c.from, c.article);
    const std::string before = jobData(id);
    auto out = store.UpdateJob(ctx(), id, [&](DocumentImportJob& job) -> core::Status {
      job.Status = c.to;
      job.ArticleID = c.to_article;
      return core::Ok();
    });
    if (c.sealed) {
      ASSERT_FALSE(out.has_value()) << label;
      EXPECT_TRUE(core::Is(out.error(), kErrDocumentImportSealed)) << label;
      EXPECT_EQ(jobData(id), before) << label;
    } else {
      ASSERT_TRUE(out.has_value()) << label << ": " << out.error().Text();
      EXPECT_EQ(out->Status, c.to) << label;
      // Whenever a transition to a terminal status is accepted, the stored runnable column must
      // already be false after this one call.
      if (documentImportTerminal(c.to)) {
        EXPECT_FALSE(runnable(id)) << label;
      }
      // A fresh read must equal the returned job, so the returned value is what was stored and not
      // merely the mutation's local copy.
      auto stored = store.Get(ctx(), id);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(*stored, *out) << label;
    }
  }
}

// UpdateJobPages may reopen failed and dead_letter jobs. The mutation sets the job and page 1 back
// to pending, which must also mark the job runnable. Canceled, completed and a job holding an
// article stay sealed.
TEST_F(ImportStoreTest, UpdateJobPagesFenceReopensFailedJobs) {
  struct Case {
    const char* status;
    std::optional<int64_t> article;
    bool sealed;
  };
  const Case cases[] = {
      {"canceled", std::nullopt, true},
      {"completed", std::nullopt, true},
      {"processing", 3, true},
      {"failed", std::nullopt, false},
      {"dead_letter", std::nullopt, false},
      {"pending", std::nullopt, false},
  };
  for (const Case& c : cases) {
    int64_t id = jobWithPages({ocrPage(1)}, c.status, c.article);
    auto out = store.UpdateJobPages(
        ctx(), id, [](DocumentImportJob& job, std::vector<DocumentImportPage>& pages) {
          job.Status = "pending";
          pages[0].Status = "pending";
          return core::Ok();
        });
    if (c.sealed) {
      ASSERT_FALSE(out.has_value()) << c.status;
      EXPECT_TRUE(core::Is(out.error(), kErrDocumentImportSealed)) << c.status;
    } else {
      ASSERT_TRUE(out.has_value()) << c.status << ": " << out.error().Text();
      EXPECT_EQ(store.Get(ctx(), id)->Status, "pending");
      EXPECT_TRUE(runnable(id)) << c.status;
    }
    // UpdatePage and UpdatePages refuse every terminal job.
    auto page = store.UpdatePage(ctx(), id, 1, [](DocumentImportPage&) { return core::Ok(); });
    EXPECT_EQ(!page.has_value(), c.sealed) << c.status;
  }
  // UpdatePages refuses a failed job, unlike UpdateJobPages above, even though its mutation
  // changes nothing.
  int64_t failed = jobWithPages({ocrPage(1)}, "failed");
  auto page = store.UpdatePages(ctx(), failed, [](auto&) { return core::Ok(); });
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(core::Is(page.error(), kErrDocumentImportSealed));

  // A mutation's own error is returned unchanged and nothing is written.
  int64_t id = jobWithPages({ocrPage(1)});
  const std::string before = pageData(id, 1);
  // The mutation edits the page and then fails. The store returns that error text as is and
  // discards the edit, as the unchanged page JSON shows.
  auto refused = store.UpdatePage(ctx(), id, 1, [](DocumentImportPage& p) -> core::Status {
    p.Markdown = "x";
    return core::Fail("mine");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "mine");
  EXPECT_EQ(pageData(id, 1), before);
  // The job has only page 1, so page 2 reports kErrDocumentImportNotFound rather than a seal or an
  // empty success.
  auto missing = store.UpdatePage(ctx(), id, 2, [](DocumentImportPage&) { return core::Ok(); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), kErrDocumentImportNotFound));
  // 424242 is an id no test creates; here it stands for a job that does not exist.
  auto gone = store.UpdateJob(ctx(), 424242, [](DocumentImportJob&) { return core::Ok(); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(core::Is(gone.error(), kErrDocumentImportNotFound));
}

TEST_F(ImportStoreTest, OnlyChangedPagesAreWritten) {
  int64_t id = jobWithPages({ocrPage(1), ocrPage(2), donePage(3)});
  const std::string page2 = pageData(id, 2);
  const std::string page3 = pageData(id, 3);
  const std::string job_before = jobData(id);

  // A done page is left alone: the mutation is not called, yet the job is written.
  bool called = false;
  // Page 3 is done, so the mutation is skipped but the call still succeeds. The job row is written
  // while page 3's row stays byte-identical.
  auto done = store.UpdatePage(ctx(), id, 3, [&](DocumentImportPage&) {
    called = true;
    return core::Ok();
  });
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_FALSE(called);
  EXPECT_EQ(pageData(id, 3), page3);
  EXPECT_NE(jobData(id), job_before);  // its updatedAt moved

  // Only page 1 changes. Its new row carries the same update time as the job row (checked below),
  // so one write stamps both.
  auto page = store.UpdatePage(ctx(), id, 1, [](DocumentImportPage& p) {
    p.Status = "done";
    p.ExtractedBy = "multimodal";
    p.Markdown = "# one";
    return core::Ok();
  });
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->Markdown, "# one");
  auto stored = store.Page(ctx(), id, 1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, *page);
  EXPECT_EQ(stored->UpdatedAt, store.Get(ctx(), id)->UpdatedAt);
  // The untouched pages keep their stored rows, update time included.
  EXPECT_EQ(pageData(id, 2), page2);
  EXPECT_EQ(pageData(id, 3), page3);

  // The pages returned are all of them, as they now stand.
  auto all = store.UpdatePages(ctx(), id, [](std::vector<DocumentImportPage>& pages) {
    pages[1].LastError = "x";
    return core::Ok();
  });
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  // Page 1 was not touched by this call, so it must still equal the copy read after the previous
  // write.
  EXPECT_EQ((*all)[0], *stored);
  EXPECT_EQ((*all)[1].LastError, "x");
  EXPECT_EQ(pageData(id, 3), page3);
  EXPECT_EQ(*store.Pages(ctx(), id), *all);

  // Pages cannot be added or removed by a mutation.
  auto grown = store.UpdatePages(ctx(), id, [](std::vector<DocumentImportPage>& pages) {
    pages.push_back(pages[0]);
    return core::Ok();
  });
  EXPECT_FALSE(grown.has_value());
}

TEST_F(ImportStoreTest, MarkdownLimits) {
  // A page over 2 MiB is stored failed without Markdown; that is no error.
  int64_t id = jobWithPages({ocrPage(1), ocrPage(2)});
  // The page asks to be done with one byte over the per-page limit. The store instead stores it
  // failed, drops the Markdown, records kErrMarkdownTooLarge's name in both error fields and
  // clears DeadLetteredAt. The call itself still succeeds.
  auto big = store.UpdatePage(ctx(), id, 1, [](DocumentImportPage& p) {
    p.Status = "done";
    p.Markdown = std::string(kDocumentImportPageMarkdownLimit + 1, 'a');
    p.DeadLetteredAt = core::Time::Now();
    return core::Ok();
  });
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  EXPECT_EQ(big->Status, "failed");
  EXPECT_FALSE(big->Markdown.has_value());
  EXPECT_EQ(big->Error, kErrMarkdownTooLarge.name);
  EXPECT_EQ(big->LastError, kErrMarkdownTooLarge.name);
  EXPECT_FALSE(big->DeadLetteredAt.has_value());
  EXPECT_EQ(store.Page(ctx(), id, 1)->Status, "failed");

  // Eight pages of 2 MiB hold exactly 16 MiB: one more byte is refused, fewer are accepted.
  std::vector<DocumentImportPage> pages;
  // Eight pages of exactly kDocumentImportPageMarkdownLimit bytes each make the job total exactly
  // 16 MiB.
  for (int i = 1; i <= 8; ++i)
    pages.push_back(donePage(i, std::string(kDocumentImportPageMarkdownLimit, 'b')));
  int64_t full = jobWithPages(pages);
  // Appending "c" makes page 1 limit+1 bytes and the total one byte over. Through UpdatePages this
  // comes back as the kErrMarkdownTooLarge error. The dereference is sound because donePage always
  // sets Markdown.
  auto grow = store.UpdatePages(ctx(), full, [](std::vector<DocumentImportPage>& p) {
    *p[0].Markdown += "c";
    return core::Ok();
  });
  ASSERT_FALSE(grow.has_value());
  EXPECT_TRUE(core::Is(grow.error(), kErrMarkdownTooLarge));
  // The growth was refused, so page 1 is still at the limit. Removing one byte leaves the total
  // one under 16 MiB, which is accepted.
  auto shrink = store.UpdatePages(ctx(), full, [](std::vector<DocumentImportPage>& p) {
    p[0].Markdown->pop_back();
    return core::Ok();
  });
  EXPECT_TRUE(shrink.has_value());
}

// A pure check with no database, comparing exact message texts. The cases are: no pages; a gap in
// numbering (1, 3); numbering not starting at 1; one page over its limit; eight full pages
// accepted; and a ninth one-byte page that tips the total over.
TEST(ImportPagePlanTest, ValidationMessages) {
  auto page = [](int32_t n, size_t bytes) {
    DocumentImportPage p;
    p.PageNo = n;
    p.Markdown = std::string(bytes, 'x');
    return p;
  };
  struct Case {
    std::vector<DocumentImportPage> pages;
    const char* error;  // empty: accepted
  };
  const size_t mib2 = kDocumentImportPageMarkdownLimit;
  const Case cases[] = {
      {{}, "导入至少需要一页"},
      {{page(1, 1), page(3, 1)}, "导入页码必须从 1 开始连续递增"},
      {{page(2, 1)}, "导入页码必须从 1 开始连续递增"},
      {{page(1, mib2 + 1)}, "单页 Markdown 超过 2MB"},
      {{page(1, mib2), page(2, mib2), page(3, mib2), page(4, mib2), page(5, mib2), page(6, mib2),
        page(7, mib2), page(8, mib2)},
       ""},
      {{page(1, mib2), page(2, mib2), page(3, mib2), page(4, mib2), page(5, mib2), page(6, mib2),
        page(7, mib2), page(8, mib2), page(9, 1)},
       "Markdown 总量超过 16MB"},
  };
  for (const Case& c : cases) {
    auto st = validateDocumentImportPages(c.pages);
    // An empty C string has NUL as its first character, which marks a case that must be accepted.
    if (*c.error == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// Runnable, readiness, preparation and retry-reset rules, checked as pure functions on in-memory
// values.
TEST(ImportRunnableTest, Rules) {
  auto job = [](const char* status, const char* stage, int32_t total,
                std::optional<std::string> source) {
    DocumentImportJob j;
    j.Status = status;
    j.Stage = stage;
    j.TotalPages = total;
    j.SourceKey = std::move(source);
    return j;
  };
  DocumentImportPage done;
  done.Status = "done";
  done.ExtractedBy = "direct";
  DocumentImportPage ocr;
  ocr.Status = "pending";
  ocr.ExtractedBy = "ocr";
  ocr.ImageKey = "uploads/1/p.png";
  // A whitespace-only image key counts as none: a page holding it is not ready.
  DocumentImportPage blank = ocr;
  blank.ImageKey = " \t";
  // A pending direct page has nothing to transcribe, so it also keeps the pages from being ready.
  DocumentImportPage direct = ocr;
  direct.ExtractedBy = "direct";

  // A null job is never runnable, even with an empty page list.
  EXPECT_FALSE(DocumentImportRunnable(nullptr, {}));
  // A preparing job is runnable only with a non-empty SourceKey and no pages. Both an absent key
  // and "" are refused.
  auto prep = job("processing", "preparing", 0, std::nullopt);
  EXPECT_FALSE(DocumentImportRunnable(&prep, {}));
  prep.SourceKey = "";
  EXPECT_FALSE(DocumentImportRunnable(&prep, {}));
  prep.SourceKey = "uploads/1/a.pdf";
  EXPECT_TRUE(DocumentImportRunnable(&prep, {}));
  EXPECT_FALSE(DocumentImportRunnable(&prep, {ocr}));  // a preparing job has no pages yet
  prep.Status = "pending";
  EXPECT_TRUE(DocumentImportRunnable(&prep, {}));
  // Each terminal status blocks running, even for an otherwise valid preparing job.
  for (const char* terminal : {"failed", "canceled", "completed", "dead_letter"}) {
    prep.Status = terminal;
    EXPECT_FALSE(DocumentImportRunnable(&prep, {})) << terminal;
  }
  // The page count must match TotalPages: two pages for a total of 3 are refused, and three are
  // accepted. Setting ArticleID then blocks the job again.
  auto three = job("processing", "ocr", 3, std::nullopt);
  EXPECT_FALSE(DocumentImportRunnable(&three, {done, ocr}));
  EXPECT_TRUE(DocumentImportRunnable(&three, {done, ocr, ocr}));
  three.ArticleID = 4;
  EXPECT_FALSE(DocumentImportRunnable(&three, {done, ocr, ocr}));
  auto finalizing = job("processing", "finalizing", 1, std::nullopt);
  EXPECT_TRUE(DocumentImportRunnable(&finalizing, {done}));
  auto unplanned = job("processing", "", 0, std::nullopt);
  EXPECT_FALSE(DocumentImportRunnable(&unplanned, {}));

  // In these cases readiness needs at least one page, and every page either done or an OCR page
  // with a usable image key.
  EXPECT_FALSE(DocumentImportPagesReady({}));
  EXPECT_FALSE(DocumentImportPagesReady({done, blank}));
  EXPECT_TRUE(DocumentImportPagesReady({done, ocr}));
  EXPECT_FALSE(DocumentImportPagesReady({done, direct}));

  // A rendering job with TotalPages 0 still needs preparation; with 1 it does not.
  EXPECT_TRUE(DocumentImportNeedsPreparation(job("processing", "rendering", 0, std::nullopt)));
  EXPECT_FALSE(DocumentImportNeedsPreparation(job("processing", "rendering", 1, std::nullopt)));

  DocumentImportPage retry = ocr;
  retry.Status = "dead_letter";
  retry.Markdown = "m";
  retry.Error = "e";
  retry.LastError = "e";
  retry.AttemptCount = 5;
  retry.MaxAttempts = 5;
  retry.DeadLetteredAt = core::Time::Now();
  // The dead-lettered page returns to pending with Markdown, both errors, the dead-letter time and
  // the attempt count cleared. MaxAttempts stays 5.
  ResetDocumentImportPageRetry(retry);
  EXPECT_EQ(retry.Status, "pending");
  EXPECT_FALSE(retry.Markdown || retry.Error || retry.LastError || retry.DeadLetteredAt);
  EXPECT_EQ(retry.AttemptCount, 0);
  EXPECT_EQ(retry.MaxAttempts, 5);
  DocumentImportPage with_assets = retry;
  with_assets.Status = "failed";
  with_assets.Markdown = "base";
  with_assets.Assets.resize(1);
  // A failed page that has assets keeps its Markdown through the reset.
  ResetDocumentImportPageRetry(with_assets);
  EXPECT_EQ(with_assets.Markdown, "base");
  DocumentImportPage finished = done;
  finished.Markdown = "m";
  // A done page comes back equal to its copy, so the reset leaves finished pages alone.
  ResetDocumentImportPageRetry(finished);
  EXPECT_EQ(finished, [&] {
    DocumentImportPage d = done;
    d.Markdown = "m";
    return d;
  }());
}

// `runnable` is a stored column, not a computed view. Forcing it false shows which calls recompute
// it.
TEST_F(ImportStoreTest, RunnableColumn) {
  int64_t id = jobWithPages({ocrPage(1), donePage(2)});
  EXPECT_TRUE(runnable(id));
  // UpdateJob keeps the column for a non-terminal status; SetRunnable recomputes it.
  ASSERT_TRUE(db::Pool()
                  .Exec(ctx(),
                        "UPDATE kestrabel_document_import_job SET runnable = false "
                        "WHERE id = $1",
                        id)
                  .has_value());
  ASSERT_TRUE(store.UpdateJob(ctx(), id, [](DocumentImportJob&) { return core::Ok(); }));
  EXPECT_FALSE(runnable(id));
  // SetRunnable derives the value again from the job and its pages, restoring true.
  ASSERT_TRUE(store.SetRunnable(ctx(), id).has_value());
  EXPECT_TRUE(runnable(id));
  // RunnableJobIDs returns exactly the job ids whose column is true.
  EXPECT_EQ(*store.RunnableJobIDs(ctx()), std::vector<int64_t>{id});
  // A page that cannot be transcribed makes it not runnable.
  ASSERT_TRUE(store.UpdatePage(ctx(), id, 1, [](DocumentImportPage& p) {
    p.ImageKey = " ";
    return core::Ok();
  }));
  EXPECT_FALSE(runnable(id));
  EXPECT_TRUE(store.RunnableJobIDs(ctx())->empty());
  EXPECT_TRUE(store.SetRunnable(ctx(), 424242).has_value());  // a missing job is no error
}

TEST_F(ImportStoreTest, EnqueueOnlyRunnableJobs) {
  // Returns "state flag payload" for the job's task row, or "" when there is none. The flag is
  // PostgreSQL's true/false text for whether process_at lies more than an hour ahead.
  auto taskRow = [&](int64_t job) {
    return text(
        "SELECT coalesce((SELECT state || ' ' || (process_at > now() + interval '1 hour') || ' ' "
        "|| payload::text FROM kestrabel_task WHERE id = $1), '')",
        DocumentImportTaskID(job));
  };
  // Id 0 is refused with the validation text. A missing positive id is success with no task row
  // created.
  EXPECT_EQ(EnqueueDocumentImport(ctx(), 0).error().Text(), "视觉导入任务 ID 必须是正整数");
  EXPECT_TRUE(EnqueueDocumentImport(ctx(), 424242).has_value());  // no such job: nothing to do
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_task"), 0);

  int64_t ready = jobWithPages({ocrPage(1), donePage(2)});
  ASSERT_TRUE(EnqueueDocumentImport(ctx(), ready).has_value());
  // A runnable job gets a pending task due now, whose payload holds the job id under "jobId".
  EXPECT_EQ(taskRow(ready), R"(pending false {"jobId": )" + std::to_string(ready) + "}");
  // An unfinished row stays as it is; a finished one is reset.
  ASSERT_TRUE(db::Pool()
                  .Exec(ctx(), "UPDATE kestrabel_task SET state = 'active', retried = 2")
                  .has_value());
  ASSERT_TRUE(EnqueueDocumentImport(ctx(), ready).has_value());
  EXPECT_EQ(scalar("SELECT retried FROM kestrabel_task"), 2);
  // Once the row is archived, enqueuing resets it, and the retry count drops to 0.
  ASSERT_TRUE(db::Pool().Exec(ctx(), "UPDATE kestrabel_task SET state = 'archived'").has_value());
  ASSERT_TRUE(EnqueueDocumentImport(ctx(), ready).has_value());
  EXPECT_EQ(scalar("SELECT retried FROM kestrabel_task"), 0);

  // A finished job gets no task.
  int64_t dead = jobWithPages({ocrPage(1)}, "dead_letter");
  // A dead_letter job is terminal, so enqueuing succeeds but leaves no task row.
  ASSERT_TRUE(EnqueueDocumentImport(ctx(), dead).has_value());
  EXPECT_EQ(taskRow(dead), "");

  // A job still to be prepared whose lease runs on is due when the lease ends.
  DocumentImportJob waiting = baseJob();
  waiting.Stage = "preparing";
  waiting.IdempotencyKey = "0b9c3a52-6f1e-4d8a-9c2b-7e5f4a3d2c1b";
  // The lease ends 7200 s, two hours, from now. The task's process_at therefore lands past the
  // one-hour mark the flag tests.
  waiting.PrepareLeaseUntil = core::Time::FromUnixSeconds(core::Time::Now().UnixSeconds() + 7200);
  auto created = store.Create(ctx(), waiting, {});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_TRUE(EnqueueDocumentImport(ctx(), created->ID).has_value());
  EXPECT_TRUE(taskRow(created->ID).starts_with("pending true ")) << taskRow(created->ID);
}

TEST_F(ImportStoreTest, ListAndCount) {
  // Creates a job with one OCR page in the given status and returns its id, or 0 when Create
  // fails.
  auto make = [&](int64_t kb, const char* title, const char* file, const char* status) {
    DocumentImportJob j = baseJob();
    j.KnowledgeBaseID = kb;
    j.Title = title;
    j.FileName = file;
    j.Status = status;
    auto job = store.Create(ctx(), j, std::vector{ocrPage(1)});
    EXPECT_TRUE(job.has_value());
    return job ? job->ID : 0;
  };
  int64_t a = make(10, "Annual Report", "a.pdf", "pending");
  int64_t b = make(10, "Notes", "report_100%.pdf", "processing");
  int64_t c = make(11, "Other", "c.pdf", "canceled");
  int64_t d = make(11, "Dead", "d.pdf", "dead_letter");
  // Owned by user 2, so it never appears in user 1's listings or counts.
  rawJob(2, 10, R"({"id":1,"userId":2,"knowledgeBaseId":10})");
  // Has a title but no id, so it cannot be decoded. Its columns still say user 1, knowledge base
  // 10 and processing.
  int64_t broken = rawJob(1, 10, R"({"title":"broken report"})", "processing");

  // Arguments: user, optional knowledge base, statuses, search text, offset, limit. Results come
  // newest first, so d precedes a.
  auto all = store.List(ctx(), 1, std::nullopt, {}, "", 0, 10);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->total, 5);  // the broken row counts but is left out of the page
  std::vector<int64_t> ids;
  for (const auto& j : all->jobs) ids.push_back(j.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{d, c, b, a}));
  (void)broken;

  // A limit of 0 still reports the full total but returns no jobs. An offset of 5 reaches past the
  // four listable jobs.
  auto none = store.List(ctx(), 1, std::nullopt, {}, "", 0, 0);
  EXPECT_EQ(none->total, 5);
  EXPECT_TRUE(none->jobs.empty());
  auto past = store.List(ctx(), 1, std::nullopt, {}, "", 5, 10);
  EXPECT_TRUE(past->jobs.empty());

  // The search text is trimmed and matched without regard to case. In knowledge base 10 it hits
  // a's title, b's file name and the broken row, giving 3. Only a and b decode, with b first as
  // the newer.
  auto search = store.List(ctx(), 1, 10, {}, "  REPORT ", 0, 10);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->total, 3);  // title, file name, and the broken row's title
  ASSERT_EQ(search->jobs.size(), 2u);
  EXPECT_EQ(search->jobs[0].ID, b);
  // The text is a plain substring: "%" and "_" are no wildcards.
  EXPECT_EQ(store.List(ctx(), 1, std::nullopt, {}, "100%", 0, 10)->total, 1);
  // As a LIKE wildcard, "_" would match the "." in "a.pdf". Taken literally, "a_p" matches
  // nothing.
  EXPECT_EQ(store.List(ctx(), 1, std::nullopt, {}, "a_p", 0, 10)->total, 0);
  // Title and file name are joined by one blank.
  EXPECT_EQ(store.List(ctx(), 1, std::nullopt, {}, "notes report", 0, 10)->total, 1);

  // Only c and a match these statuses. Newest first that is c, a, so offset 1 with limit 1 yields
  // a.
  auto statuses = store.List(ctx(), 1, std::nullopt, {"canceled", "pending"}, "", 1, 1);
  EXPECT_EQ(statuses->total, 2);
  ASSERT_EQ(statuses->jobs.size(), 1u);
  EXPECT_EQ(statuses->jobs[0].ID, a);

  // In knowledge base 11, dead_letter d counts as failed. Canceled c is in "all" only.
  auto counts = store.CountByStatusGroup(ctx(), 1, 11);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{
                         {"all", 2}, {"active", 0}, {"failed", 1}, {"done", 0}}));
  // Across user 1, "active" is 3: pending a, processing b, and the broken row counted by its
  // status column.
  auto user = store.CountByStatusGroup(ctx(), 1, std::nullopt);
  EXPECT_EQ(*user, (std::map<std::string, int64_t>{
                       {"all", 5}, {"active", 3}, {"failed", 1}, {"done", 0}}));
}

TEST_F(ImportStoreTest, JobLockAndCancel) {
  // A successful acquire returns a release callable. While it is held, a second acquire of the
  // same id fails with kErrDocumentImportBusy.
  auto first = store.AcquireJobLock(5);
  ASSERT_TRUE(first.has_value());
  auto second = store.AcquireJobLock(5);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(core::Is(second.error(), kErrDocumentImportBusy));
  (*first)(ctx());
  auto third = store.AcquireJobLock(5);
  ASSERT_TRUE(third.has_value());
  (*first)(ctx());  // a second release does not free the lock someone else took since
  EXPECT_FALSE(store.AcquireJobLock(5).has_value());
  (*third)(ctx());

  int64_t failed = jobWithPages({ocrPage(1)}, "failed");
  // Canceling a failed job succeeds and clears runnable. Repeating it succeeds too, since canceled
  // to canceled is allowed.
  auto canceled = store.CancelOwned(ctx(), 1, failed);
  ASSERT_TRUE(canceled.has_value()) << canceled.error().Text();
  EXPECT_EQ(canceled->Status, "canceled");
  EXPECT_FALSE(runnable(failed));
  EXPECT_TRUE(store.CancelOwned(ctx(), 1, failed).has_value());  // again: still fine

  struct Case {
    int64_t user;
    int64_t id;
    const core::ErrorId* want;
  };
  int64_t running = jobWithPages({ocrPage(1)});
  int64_t done = jobWithPages({donePage(1)}, "completed");
  DocumentImportJob reserving = baseJob();
  // A job with a pending article is mid-finalization, which cancel reports as
  // kErrDocumentImportFinalizing.
  reserving.PendingArticleID = 3;
  int64_t finalizing = store.Create(ctx(), reserving, std::vector{donePage(1)})->ID;
  // Another user's job reads as not found, the same as a missing id. A completed job is sealed.
  const Case cases[] = {
      {2, running, &kErrDocumentImportNotFound},
      {1, 424242, &kErrDocumentImportNotFound},
      {1, done, &kErrDocumentImportSealed},
      {1, finalizing, &kErrDocumentImportFinalizing},
  };
  for (const Case& c : cases) {
    auto out = store.CancelOwned(ctx(), c.user, c.id);
    ASSERT_FALSE(out.has_value()) << c.want->name;
    EXPECT_TRUE(core::Is(out.error(), *c.want)) << out.error().Text();
  }
  // While someone else holds the job lock, cancel returns kErrDocumentImportBusy and the job stays
  // processing.
  auto held = store.AcquireJobLock(running);
  auto busy = store.CancelOwned(ctx(), 1, running);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(core::Is(busy.error(), kErrDocumentImportBusy));
  (*held)(ctx());
  EXPECT_EQ(store.GetOwned(ctx(), 1, running)->Status, "processing");
  // GetOwned also hides another user's job behind kErrDocumentImportNotFound.
  auto foreign = store.GetOwned(ctx(), 2, running);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(core::Is(foreign.error(), kErrDocumentImportNotFound));
}

TEST_F(ImportStoreTest, DeleteOwnedSkipsOthersAndStopsOnALockOrAPendingArticle) {
  // These rows cannot be decoded (no id): deletion still works from their columns.
  int64_t mine =
      rawJob(1, 10, R"({"sourceKey":"uploads/1/a.pdf","articleId":5,"pendingArticleId":5})");
  int64_t theirs = rawJob(2, 10, "{}");
  int64_t busy = rawJob(1, 10, "{}");
  int64_t finalizing = rawJob(1, 11, R"({"pendingArticleId":7})");

  auto lock = store.AcquireJobLock(busy);
  ASSERT_TRUE(lock.has_value());
  std::vector<DocumentImportJob> before;
  // Ids are handled in the order given. mine is deleted and recorded, theirs is skipped as user
  // 2's, and busy stops the run with kErrDocumentImportBusy. mine's deletion is not undone,
  // leaving theirs, busy and finalizing.
  auto refused = store.DeleteOwned(ctx(), 1, {mine, theirs, busy, 424242}, &before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::Is(refused.error(), kErrDocumentImportBusy));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].ID, mine);
  // The returned job's SourceKey comes from the row's JSON even though the row as a whole cannot
  // be decoded.
  EXPECT_EQ(before[0].SourceKey, "uploads/1/a.pdf");
  EXPECT_EQ(jobs(), 3);  // the one before the lock stays deleted

  (*lock)(ctx());
  // With the lock released, deleting knowledge base 10 for user 1 removes only busy. User 2's row
  // there stays, leaving two rows.
  auto again = store.DeleteKnowledgeBase(ctx(), 1, 10);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].ID, busy);
  EXPECT_EQ(jobs(), 2);  // another user's job of the same knowledge base stays

  // In knowledge base 11, the pending article refuses the deletion and the row stays.
  auto pending = store.DeleteKnowledgeBase(ctx(), 1, 11);
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(core::Is(pending.error(), kErrDocumentImportFinalizing));
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_job WHERE id = $1", finalizing),
            1);
  // The refused job's lock was released.
  EXPECT_TRUE(store.AcquireJobLock(finalizing).has_value());
}

TEST_F(ImportStoreTest, DeleteRemovesPagesAndKeepsTheKeySpent) {
  DocumentImportJob j = baseJob();
  j.Stage = "preparing";
  j.IdempotencyKey = "123e4567-e89b-42d3-a456-426614174000";
  // Created with no pages list, as a preparing job with an idempotency key.
  auto prep = store.Create(ctx(), j);
  ASSERT_TRUE(prep.has_value()) << prep.error().Text();
  int64_t paged = jobWithPages({ocrPage(1), ocrPage(2)});
  // Both jobs come back in request order. All of their page rows are removed, while the
  // idempotency row remains, so the key stays used.
  auto deleted = store.DeleteOwned(ctx(), 1, {prep->ID, paged});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  ASSERT_EQ(deleted->size(), 2u);
  EXPECT_EQ((*deleted)[0], *prep);  // a decodable job comes back whole
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_page"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_idempotency"), 1);
  // User 2 owns neither job, and 424242 does not exist. The result is an empty list, not an error.
  EXPECT_TRUE(store.DeleteOwned(ctx(), 2, {paged, 424242})->empty());
}

TEST_F(ImportStoreTest, RemoveDocumentImportTaskKeepsAnActiveRow) {
  // Inserts a task row directly with the given id and state, bypassing the enqueue path.
  auto insert = [&](const std::string& id, const char* state) {
    ASSERT_TRUE(db::Pool()
                    .Exec(ctx(),
                          "INSERT INTO kestrabel_task (id, queue, type, payload, state, "
                          "max_retry, timeout_ms) VALUES ($1, 'document_import', "
                          "'kestrabel:document-import:run', '{}', $2, 4, 1)",
                          id, state)
                    .has_value());
  };
  insert("document-import-1", "pending");
  insert("document-import-2", "active");
  insert("knowledge-build-1-1-1", "pending");
  // Only pending "document-import-1" is removed. The active "document-import-2" and the other task
  // kind stay, leaving two rows.
  EXPECT_TRUE(RemoveDocumentImportTask(1).has_value());
  EXPECT_TRUE(RemoveDocumentImportTask(2).has_value());
  EXPECT_TRUE(RemoveDocumentImportTask(3).has_value());  // no row: nothing to do
  // Id 0 is rejected with the same validation text EnqueueDocumentImport uses.
  auto bad = RemoveDocumentImportTask(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "视觉导入任务 ID 必须是正整数");
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_task"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_task WHERE id = 'document-import-1'"), 0);
}

}  // namespace
}  // namespace navoq::taskqueue
