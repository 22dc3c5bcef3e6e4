// Deleting import jobs and removing their queued tasks, on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/taskqueue/document_import_store.h"
#include "internal/taskqueue/tasks.h"
#include "internal/testing/postgres.h"

namespace navoq::taskqueue {
namespace {

class ImportStoreTest : public navoq::testing::PgTest {
 protected:
  int64_t scalar(std::string_view sql, const auto&... args) {
    auto row = db::Pool().QueryRow(ctx(), sql, args...);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Text();
    if (!row) return 0;
    int64_t v = 0;
    EXPECT_TRUE(row->Scan(v).has_value());
    return v;
  }
  int64_t job(int64_t user, int64_t kb, std::string data) {
    return scalar(
        "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
        "created_at, updated_at) VALUES ($1, $2, 'pending', $3::jsonb, now(), now()) RETURNING id",
        user, kb, data);
  }
  int64_t jobs() { return scalar("SELECT count(*) FROM kestrabel_document_import_job"); }
};

TEST_F(ImportStoreTest, DeleteOwnedSkipsOthersAndStopsOnALockOrAPendingArticle) {
  int64_t mine =
      job(1, 10, R"({"sourceKey":"uploads/1/a.pdf","articleId":5,"pendingArticleId":5})");
  int64_t theirs = job(2, 10, "{}");
  int64_t busy = job(1, 10, "{}");
  int64_t finalizing = job(1, 11, R"({"pendingArticleId":7})");
  DocumentImportStore store = DocumentImports();

  auto lock = store.AcquireJobLock(busy);
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(store.AcquireJobLock(busy).has_value());
  std::vector<DocumentImportJob> before;
  auto refused = store.DeleteOwned(ctx(), 1, {mine, theirs, busy, 424242}, &before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(core::Is(refused.error(), kErrDocumentImportBusy));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].ID, mine);
  EXPECT_EQ(before[0].SourceKey, "uploads/1/a.pdf");
  EXPECT_EQ(jobs(), 3);  // the one before the lock stays deleted

  (*lock)(ctx());
  (*lock)(ctx());  // a second release does nothing
  auto again = store.DeleteKnowledgeBase(ctx(), 1, 10);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].ID, busy);
  EXPECT_EQ(jobs(), 2);  // another user's job of the same knowledge base stays

  auto pending = store.DeleteKnowledgeBase(ctx(), 1, 11);
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(core::Is(pending.error(), kErrDocumentImportFinalizing));
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_job WHERE id = $1", finalizing),
            1);
  // The refused job's lock was released.
  EXPECT_TRUE(store.AcquireJobLock(finalizing).has_value());
}

TEST_F(ImportStoreTest, RemoveDocumentImportTaskKeepsAnActiveRow) {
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
  EXPECT_TRUE(RemoveDocumentImportTask(1).has_value());
  EXPECT_TRUE(RemoveDocumentImportTask(2).has_value());
  EXPECT_TRUE(RemoveDocumentImportTask(3).has_value());  // no row: nothing to do
  auto bad = RemoveDocumentImportTask(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "视觉导入任务 ID 必须是正整数");
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_task"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_task WHERE id = 'document-import-1'"), 0);
}

}  // namespace
}  // namespace navoq::taskqueue
