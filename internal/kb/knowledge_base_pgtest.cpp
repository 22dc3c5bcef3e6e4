// Knowledge bases through their handlers and record operations, on a real database.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/knowledge_base.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/storage/storage.h"
#include "internal/testing/temp_dir.h"

namespace navoq::kb {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// Adds two helpers to the shared knowledge-base fixture: repeated text and a JSON-encoded create
// call.
class KnowledgeBaseTest : public testing::KBTest {
 protected:
  // "库" is one code point but three UTF-8 bytes, so 120 copies hit the name limit only when it
  // counts code points.
  static std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }
  // Encodes the body with core::WriteJSON and posts it to CreateKnowledgeBase.
  Answer create(const core::Json& body) { return call(CreateKnowledgeBase, core::WriteJSON(body)); }
};

TEST_F(KnowledgeBaseTest, CreateChecksDescriptionThenName) {
  // 120 code points plus a space on each side pass, so the name is trimmed before its length is
  // checked; a description of only spaces becomes null.
  Answer ok = create({{"name", " " + repeat("库", 120) + " "}, {"description", "  "}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["name"], repeat("库", 120));
  EXPECT_EQ(ok.body["description"], nullptr);  // a blank description is stored as null
  EXPECT_TRUE(ok.body["id"].is_string());
  EXPECT_EQ(ok.body["createdAt"].get<std::string>().size(), 24u);  // 2026-01-02T03:04:05.678Z
  // coalesce turns NULL into a marker, so a stored NULL and an empty string can be told apart.
  EXPECT_EQ(text("SELECT coalesce(description, '<null>') FROM kestrabel_kb_knowledge_base "
                 "WHERE id = $1",
                 std::stoll(ok.body["id"].get<std::string>())),
            "<null>");

  // Too long (121), empty, blank after trimming and JSON null all give the same 400.
  for (const core::Json& name :
       {core::Json(repeat("库", 121)), core::Json(""), core::Json("   "), core::Json(nullptr)}) {
    expectError(create({{"name", name}}), 400, "知识库名称必须在 1 到 120 个字符之间");
  }
  // The description is checked first, even when the name is also wrong.
  expectError(create({{"name", ""}, {"description", repeat("d", 501)}}), 400,
              "description 长度不能超过 500");
  // A numeric name is accepted as its text "12", and the description is trimmed.
  Answer with_desc = create({{"name", 12}, {"description", " 说明 "}});
  ASSERT_EQ(with_desc.status, 200) << with_desc.raw;
  EXPECT_EQ(with_desc.body["name"], "12");
  EXPECT_EQ(with_desc.body["description"], "说明");
  // A body that does not decode is rejected before any field check.
  expectError(call(CreateKnowledgeBase, "not json"), 400, "请求体必须是合法 JSON");
}

TEST_F(KnowledgeBaseTest, DetailAndUpdate) {
  int64_t mine = newKB("mine");
  int64_t theirs = newKB("theirs", other_);
  // The row is aged by a day, so the new updated_at written by the update surely differs from
  // `before`.
  exec(
      "UPDATE kestrabel_kb_knowledge_base SET description = 'old', "
      "updated_at = now() - interval '1 day' WHERE id = $1",
      mine);

  // The id is given as decimal text here and as a JSON number in the next call; both forms are
  // accepted.
  Answer detail = call(DetailKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":"{}"}})", mine));
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.body["description"], "old");
  expectError(call(DetailKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":{}}})", theirs)), 404,
              "知识库不存在");
  // Zero is not a valid id and is refused with 400 before any lookup.
  expectError(call(DetailKnowledgeBase, R"({"knowledgeBaseId":0})"), 400, "ID 必须是正整数");

  std::string before =
      text("SELECT updated_at::text FROM kestrabel_kb_knowledge_base WHERE id = $1", mine);
  // No description is sent, so the update clears the earlier 'old'.
  Answer up =
      call(UpdateKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":{},"name":" 新名 "}})", mine));
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["name"], "新名");
  EXPECT_EQ(up.body["description"], nullptr);  // no description clears it
  EXPECT_NE(text("SELECT updated_at::text FROM kestrabel_kb_knowledge_base WHERE id = $1", mine),
            before);

  // With a valid name, another user's knowledge base answers 404.
  expectError(
      call(UpdateKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":{},"name":"ok"}})", theirs)),
      404, "知识库不存在");
  // The name is checked before the knowledge base is looked up.
  expectError(
      call(UpdateKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":{},"name":""}})", theirs)), 400,
      "知识库名称必须在 1 到 120 个字符之间");
  // An id text that is not a number gets the same 400 as zero.
  expectError(call(UpdateKnowledgeBase, R"({"knowledgeBaseId":"x","name":"ok"})"), 400,
              "ID 必须是正整数");
  // Neither failed update touched the other user's row.
  EXPECT_EQ(text("SELECT name FROM kestrabel_kb_knowledge_base WHERE id = $1", theirs), "theirs");
}

TEST_F(KnowledgeBaseTest, ListPagesByUpdateTime) {
  // Row i is i minutes old, so kb0 is the newest and kb104 the oldest.
  for (int i = 0; i < 105; ++i) {
    scalar(
        "INSERT INTO kestrabel_kb_knowledge_base (user_id, name, updated_at) "
        "VALUES ($1, $2, now() - make_interval(mins => $3)) RETURNING id",
        user_, "kb" + std::to_string(i), i);
  }
  // Another user's row, which must not count in the total of 105.
  newKB("not mine", other_);

  // An empty body lists page 1 with 20 rows, newest first.
  Answer first = call(ListKnowledgeBases, "{}");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["total"], 105);
  EXPECT_EQ(first.body["code"], 200);
  EXPECT_EQ(first.body["msg"], "查询成功");
  ASSERT_EQ(first.body["rows"].size(), 20u);
  EXPECT_EQ(first.body["rows"][0]["name"], "kb0");  // newest first

  // The page size is capped at 100 rows; the total still counts all 105.
  Answer big = call(ListKnowledgeBases, R"({"pageSize":500})");
  EXPECT_EQ(big.body["rows"].size(), 100u);
  EXPECT_EQ(big.body["total"], 105);

  // Ascending by update time the order is kb104, kb103, …; page 2 of size 10 starts at the 11th
  // row, kb94. That also shows orderByColumn "name" leaves the order by update time.
  Answer asc = call(ListKnowledgeBases,
                    R"({"isAsc":"asc","pageNum":2,"pageSize":10,"orderByColumn":"name"})");
  ASSERT_EQ(asc.body["rows"].size(), 10u);
  EXPECT_EQ(asc.body["rows"][0]["name"], "kb94");

  // A page past the end gives an empty array, not null.
  Answer past = call(ListKnowledgeBases, R"({"pageNum":50})");
  EXPECT_TRUE(past.body["rows"].is_array());
  EXPECT_TRUE(past.body["rows"].empty());

  // Fields of the wrong type, and an empty body, are reported as invalid JSON.
  for (std::string body : {R"({"pageNum":"2"})", R"({"isAsc":1})", R"({"orderByColumn":3})", ""}) {
    expectError(call(ListKnowledgeBases, body), 400, "请求体必须是合法 JSON");
  }
  // A body larger than the allowed size answers 413 with its own message.
  expectError(call(ListKnowledgeBases, R"({"a":"0123456789012345678901234567890"})", 0, 10), 413,
              "请求体超过允许大小");
}

TEST_F(KnowledgeBaseTest, DeleteEmptyRefusesContent) {
  // Refused cases: a folder node, a trash item, another user's knowledge base and an id with no
  // row.
  int64_t with_folder = newKB("f");
  newFolder(with_folder, std::nullopt, "x", 1);
  int64_t with_trash = newKB("t");
  exec(
      "INSERT INTO kestrabel_kb_trash_item (user_id, knowledge_base_id, kind, title, payload) "
      "VALUES ($1, $2, 'folder', 'x', '{}')",
      user_, with_trash);
  int64_t empty = newKB("e");
  int64_t theirs = newKB("theirs", other_);
  for (int64_t id : {with_folder, with_trash, theirs, int64_t{424242}}) {
    // The record operation is called directly on the pool; a failed Status carries an HttpError
    // with the message checked below.
    auto st = DeleteEmptyKnowledgeBase(ctx(), db::Pool(), user_, id);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(core::As<httpx::HttpError>(st.error())->Message,
              "文档库已有内容或不存在，不能撤销新建");
  }
  // has_value() is true when the deletion succeeds.
  EXPECT_TRUE(DeleteEmptyKnowledgeBase(ctx(), db::Pool(), user_, empty).has_value());
  // Of the four existing rows only the empty one is gone; 424242 is not in the list.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_knowledge_base WHERE id = ANY($1)",
                   std::vector<int64_t>{with_folder, with_trash, theirs, empty}),
            3);
}

class DeleteKnowledgeBaseTest : public KnowledgeBaseTest {
 protected:
  // Storage is pointed at a temporary directory, so removed objects can be checked on disk.
  void SetUp() override {
    KnowledgeBaseTest::SetUp();
    storage::Configure(store_.path());
  }
  void TearDown() override {
    // The clean-ups scheduled by a deletion are awaited before storage is reset, so none of them
    // runs after the store is cleared.
    WaitS4CleanupsForTesting();
    storage::Configure("");
    KnowledgeBaseTest::TearDown();
  }
  // Writes a small file under uploads/<user>/<name> and returns its key.
  std::string put(std::string_view name) {
    std::string key = fmt::format("uploads/{}/{}", user_, name);
    fs::create_directories(fs::path(store_.Join(key)).parent_path());
    std::ofstream(store_.Join(key)) << "bytes";
    return key;
  }
  bool stored(const std::string& key) { return fs::exists(store_.Join(key)); }

  navoq::testing::TempDir store_{"navoq-kb-store"};
};

TEST_F(DeleteKnowledgeBaseTest, RemovesContentJobsAndUnreferencedObjects) {
  int64_t kb = newKB("doomed");
  int64_t keep_kb = newKB("kept");
  // Each object is referenced from a different place, so each reference kind is shown to release
  // its object.
  std::string only = put("only.png"), shared = put("shared.png"), trashed = put("trash.png"),
              original = put("orig.pdf"), upload = put("upload.pdf"), revision = put("rev.png");

  int64_t folder = newFolder(kb, std::nullopt, "F", 1);
  // The article's Markdown refers to objects through "s4key:" links; `shared` is referenced again
  // from the kept knowledge base.
  auto a = newArticle(kb, folder, "A", 1, "![p](s4key:" + only + ") ![q](s4key:" + shared + ")");
  exec("INSERT INTO kestrabel_kb_article_tag (article_id, tag) VALUES ($1, 't')", a.id);
  // The original document is held through the article's source row.
  exec(
      "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
      "source_type, size_bytes, sha256) VALUES ($1, $2, $3, 'o.pdf', 'pdf', 5, 'h')",
      a.id, user_, original);
  // The revision's content refers to its own object.
  exec(
      "INSERT INTO kestrabel_kb_article_revision (article_id, user_id, revision_no, reason, "
      "title, content_md) VALUES ($1, $2, 1, 'restore', 'A', $3)",
      a.id, user_, "s4key:" + revision);
  newArticle(keep_kb, std::nullopt, "B", 1, "![q](s4key:" + shared + ")");
  // The trash item lists its object in object_keys.
  exec(
      "INSERT INTO kestrabel_kb_trash_item (user_id, knowledge_base_id, kind, title, payload, "
      "object_keys) VALUES ($1, $2, 'folder', 'x', '{}', $3)",
      user_, kb, std::vector<std::string>{trashed});
  // Wiki and chunk rows, which must go in the same transaction as the knowledge base row.
  int64_t page = scalar(
      "INSERT INTO kestrabel_kb_wiki_page (user_id, knowledge_base_id, page_key, title, kind, "
      "content_md, content_hash) VALUES ($1, $2, 'source-1', 't', 'source', '', '') RETURNING id",
      user_, kb);
  exec(
      "INSERT INTO kestrabel_kb_wiki_link (user_id, knowledge_base_id, from_page_id, to_page_key) "
      "VALUES ($1, $2, $3, 'x')",
      user_, kb, page);
  int64_t chunk = scalar(
      "INSERT INTO kestrabel_kb_article_chunk (user_id, knowledge_base_id, article_id, chunk_key, "
      "heading, content_md, content_hash) VALUES ($1, $2, $3, 'c', 'h', 'm', 'x') RETURNING id",
      user_, kb, a.id);
  exec(
      "INSERT INTO kestrabel_kb_article_chunk_index (user_id, knowledge_base_id, article_id, "
      "chunk_id, source_key, source_type, content, embedding_text, content_hash) "
      "VALUES ($1, $2, $3, $4, 'k', 'chunk', 'c', 'c', 'h')",
      user_, kb, a.id, chunk);
  // A failed import job whose data names `upload` as sourceKey, plus its queued task
  // "document-import-<job>" in retry state; both must be removed.
  int64_t job = scalar(
      "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
      "created_at, updated_at) VALUES ($1, $2, 'failed', $3, now(), now()) RETURNING id",
      user_, kb, core::Json{{"sourceKey", upload}});
  exec(
      "INSERT INTO kestrabel_task (id, queue, type, payload, state, max_retry, timeout_ms) "
      "VALUES ($1, 'document_import', 'kestrabel:document-import:run', '{}', 'retry', 4, 1)",
      "document-import-" + std::to_string(job));
  // A model usage row, which must survive the deletion.
  exec(
      "INSERT INTO navoq_model_usage (category, provider_key, model, knowledge_base_id) "
      "VALUES ('chat', 'p', 'm', $1)",
      kb);

  // The response echoes the id as decimal text.
  Answer a1 = call(DeleteKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":{}}})", kb));
  ASSERT_EQ(a1.status, 200) << a1.raw;
  EXPECT_EQ(a1.raw, fmt::format(R"({{"knowledgeBaseId":"{}"}})", kb));
  // Waits for the scheduled object clean-up, so the checks on files see its result.
  WaitS4CleanupsForTesting();

  for (std::string_view table :
       {"kestrabel_kb_node", "kestrabel_kb_article", "kestrabel_kb_trash_item",
        "kestrabel_kb_wiki_page", "kestrabel_kb_wiki_link", "kestrabel_kb_article_chunk",
        "kestrabel_kb_article_chunk_index", "kestrabel_document_import_job"}) {
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*) FROM {} WHERE knowledge_base_id = $1", table), kb), 0)
        << table;
  }
  // Tags are keyed by article, so the whole table is counted.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article_tag"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_task"), 0);
  // The usage row still refers to the deleted knowledge base id.
  EXPECT_EQ(scalar("SELECT count(*) FROM navoq_model_usage WHERE knowledge_base_id = $1", kb), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_knowledge_base WHERE id = $1", keep_kb), 1);

  // The objects referenced only by the deleted content are all removed from storage.
  EXPECT_FALSE(stored(only));
  EXPECT_FALSE(stored(trashed));
  EXPECT_FALSE(stored(original));
  EXPECT_FALSE(stored(upload));
  EXPECT_FALSE(stored(revision));
  EXPECT_TRUE(stored(shared));  // still used by an article of the other knowledge base

  // A second deletion finds nothing and answers 404.
  expectError(call(DeleteKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":{}}})", kb)), 404,
              "知识库不存在");
}

TEST_F(DeleteKnowledgeBaseTest, AnImportJobProducingItsArticleStopsTheDeletion) {
  int64_t kb = newKB("busy");
  newFolder(kb, std::nullopt, "F", 1);
  // A completed job, deleted before the processing job's refusal.
  int64_t done = scalar(
      "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
      "created_at, updated_at) VALUES ($1, $2, 'completed', '{}', now(), now()) RETURNING id",
      user_, kb);
  // The processing job names an article it is still producing in pendingArticleId, which makes the
  // deletion refuse.
  scalar(
      "INSERT INTO kestrabel_document_import_job (user_id, knowledge_base_id, status, data, "
      "created_at, updated_at) VALUES ($1, $2, 'processing', '{\"pendingArticleId\": 9}', "
      "now(), now()) RETURNING id",
      user_, kb);
  // Calls the record operation directly to read the refusal's own text.
  auto st = DeleteKnowledgeBaseRecord(ctx(), user_, kb);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "任务正在生成文章或等待成文状态恢复，暂不能取消或删除，请稍后重试");
  // The knowledge base and its content stay; the job deleted before the refusal stays deleted.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_knowledge_base WHERE id = $1", kb), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_node WHERE knowledge_base_id = $1", kb), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_document_import_job WHERE id = $1", done), 0);
  // Through the handler the same refusal answers 500 with the general message, not its own text.
  expectError(call(DeleteKnowledgeBase, fmt::format(R"({{"knowledgeBaseId":{}}})", kb)), 500,
              "系统异常，请稍后重试");
}

}  // namespace
}  // namespace navoq::kb
