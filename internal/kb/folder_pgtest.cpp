// Folder operations, moves and the move of a folder into the trash, on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/folder.h"
#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/trash.h"
#include "internal/kb/tree.h"

namespace navoq::kb {
namespace {

using testing::Answer;
using ::testing::ElementsAre;

// Each test starts with a fresh knowledge base named "k" owned by the fixture's `user_`. `other_`
// serves as the second user.
class FolderTest : public testing::KBTest {
 protected:
  void SetUp() override {
    KBTest::SetUp();
    kb_ = newKB("k");
  }
  // Builds a name of `n` copies of `s`. With "夹", a single code point of three UTF-8 bytes, this
  // tests the 200 code-point limit rather than a byte limit.
  static std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }
  // (name, sort order) of the children of `parent`, in sibling order.
  std::vector<std::pair<std::string, int>> children(std::optional<int64_t> parent) {
    // Reads through the pool, so it sees only committed rows.
    auto nodes = loadKnowledgeBaseNodes(ctx(), db::Pool(), user_, kb_);
    EXPECT_TRUE(nodes.has_value());
    std::vector<std::pair<std::string, int>> out;
    for (const NodeRow& n : siblingsOf(*nodes, parent)) out.emplace_back(n.Name, n.SortOrder);
    return out;
  }
  // `extra` is spliced raw into the JSON object, so it must begin with a comma. An empty `extra`
  // means no target: the root, at the end.
  Answer move(int64_t node, const std::string& extra) {
    return call(MoveNode,
                fmt::format(R"({{"knowledgeBaseId":{},"nodeId":{}{}}})", kb_, node, extra));
  }
  int64_t kb_ = 0;
};

TEST_F(FolderTest, CreateFolder) {
  // The 200-character name is padded with spaces, making 202 code points. It still passes and is
  // stored without the padding, so the length check counts the trimmed name.
  Answer a = call(CreateFolder,
                  fmt::format(R"({{"knowledgeBaseId":{},"name":" {} "}})", kb_, repeat("夹", 200)));
  ASSERT_EQ(a.status, 200) << a.raw;
  int64_t first = std::stoll(a.body["nodeId"].get<std::string>());
  // A non-numeric "zz" parentId is not refused: B is created at the root, after the first folder,
  // with sort order 2.
  Answer b = call(CreateFolder,
                  fmt::format(R"({{"knowledgeBaseId":{},"name":"B","parentId":"zz"}})", kb_));
  ASSERT_EQ(b.status, 200) << b.raw;
  Answer c = call(CreateFolder,
                  fmt::format(R"({{"knowledgeBaseId":{},"name":"C","parentId":{}}})", kb_, first));
  ASSERT_EQ(c.status, 200) << c.raw;
  EXPECT_THAT(children(std::nullopt),
              ElementsAre(std::pair{repeat("夹", 200), 1}, std::pair{std::string("B"), 2}));
  EXPECT_THAT(children(first), ElementsAre(std::pair{std::string("C"), 1}));

  // Names of 201 characters, of spaces only, and empty names all get the same 400.
  for (std::string name : {repeat("夹", 201), std::string("   "), std::string("")}) {
    expectError(
        call(CreateFolder, core::WriteJSON(core::Json{{"knowledgeBaseId", kb_}, {"name", name}})),
        400, "文件夹名称必须在 1 到 200 个字符之间");
  }
  auto article = newArticle(kb_, std::nullopt, "A", 3);
  expectError(call(CreateFolder, fmt::format(R"({{"knowledgeBaseId":{},"name":"x","parentId":{}}})",
                                             kb_, article.node)),
              400, "父节点必须是当前知识库下的文件夹");
  // A folder of another knowledge base owned by the same user is refused as a bad parent (400),
  // not as missing.
  int64_t other_kb = newKB("o");
  int64_t other_folder = newFolder(other_kb, std::nullopt, "O", 1);
  expectError(call(CreateFolder, fmt::format(R"({{"knowledgeBaseId":{},"name":"x","parentId":{}}})",
                                             kb_, other_folder)),
              400, "父节点必须是当前知识库下的文件夹");
  // A knowledge base that belongs to `other_` answers 404, the same as one that does not exist.
  int64_t theirs = newKB("t", other_);
  expectError(call(CreateFolder, fmt::format(R"({{"knowledgeBaseId":{},"name":"x"}})", theirs)),
              404, "知识库不存在");
  expectError(call(CreateFolder, R"({"name":"x"})"), 400, "ID 必须是正整数");
}

TEST_F(FolderTest, RenameAndUndoCreation) {
  int64_t f = newFolder(kb_, std::nullopt, "Old", 1);
  auto article = newArticle(kb_, f, "A", 1);
  // Returns the row as it was before the rename, so Name still holds "Old" while the table already
  // holds "New".
  auto before = RenameFolderNode(ctx(), db::Pool(), user_, f, "New");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Name, "Old");
  EXPECT_EQ(text("SELECT name FROM kestrabel_kb_node WHERE id = $1", f), "New");

  // The handler trims the name and answers with the id as a JSON string.
  Answer ok = call(UpdateFolder, fmt::format(R"({{"nodeId":"{}","name":" 改 "}})", f));
  EXPECT_EQ(ok.raw, fmt::format(R"({{"nodeId":"{}"}})", f));
  EXPECT_EQ(text("SELECT name FROM kestrabel_kb_node WHERE id = $1", f), "改");
  expectError(call(UpdateFolder, fmt::format(R"({{"nodeId":{},"name":"x"}})", article.node)), 400,
              "只能重命名文件夹");
  expectError(call(UpdateFolder, fmt::format(R"({{"nodeId":{},"name":""}})", f)), 400,
              "文件夹名称必须在 1 到 200 个字符之间");
  expectError(call(UpdateFolder, R"({"nodeId":987654,"name":"x"})"), 404, "节点不存在");

  // The undo of a creation refuses a folder with content, an article and a missing node.
  for (int64_t id : {f, article.node, int64_t{987654}}) {
    auto st = DeleteEmptyFolderNode(ctx(), db::Pool(), user_, id);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(core::As<httpx::HttpError>(st.error())->Message,
              "文件夹已有内容或不存在，不能撤销新建");
  }
  int64_t empty = newFolder(kb_, std::nullopt, "E", 2);
  EXPECT_TRUE(DeleteEmptyFolderNode(ctx(), db::Pool(), user_, empty).has_value());
  // The two nodes left are f and the article's node.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_node WHERE knowledge_base_id = $1", kb_), 2);
}

TEST_F(FolderTest, MoveRenumbersBothSiblingLists) {
  int64_t s1 = newFolder(kb_, std::nullopt, "s1", 1);
  int64_t s2 = newFolder(kb_, std::nullopt, "s2", 2);
  int64_t s3 = newFolder(kb_, std::nullopt, "s3", 3);
  auto ids = [](std::initializer_list<int64_t> l) {
    core::Json j = core::Json::array();
    for (int64_t id : l) j.push_back(std::to_string(id));
    return j;
  };

  // Without targetParentId, s3 is placed at index 0 of the root among s1 and s2, giving s3, s1,
  // s2. parentId comes back null.
  Answer a = move(s3, R"(,"targetIndex":0)");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["orderedNodeIds"], ids({s3, s1, s2}));
  EXPECT_EQ(a.body["parentId"], nullptr);
  EXPECT_EQ(a.body["nodeId"], std::to_string(s3));
  EXPECT_THAT(children(std::nullopt),
              ElementsAre(std::pair{std::string("s3"), 1}, std::pair{std::string("s1"), 2},
                          std::pair{std::string("s2"), 3}));
  // s1 leaves s3, s1, s2, which gives s3, s2, and then goes in at index 2, the end: s3, s2, s1.
  EXPECT_EQ(move(s1, R"(,"targetIndex":2)").body["orderedNodeIds"], ids({s3, s2, s1}));
  // 99 is clamped to the list size: s3 leaves, s2 and s1 remain, and s3 goes last.
  EXPECT_EQ(move(s3, R"(,"targetIndex":99)").body["orderedNodeIds"], ids({s2, s1, s3}));
  // A numeric string index is accepted. s2 at index 0 of s1, s3 gives s2, s1, s3, yet the result
  // here is s1, s3, s2, which shows the string moves s2 to the end.
  EXPECT_EQ(move(s2, R"(,"targetIndex":"0")").body["orderedNodeIds"], ids({s1, s3, s2}));
  // 1e30 is accepted and clamps to the end, like 99.
  EXPECT_EQ(move(s1, R"(,"targetIndex":1e30)").body["orderedNodeIds"], ids({s3, s2, s1}));

  // box is created with sort order 9. Once s2 leaves the root, the list is renumbered, so s3, s1
  // and box hold 1, 2 and 3.
  int64_t box = newFolder(kb_, std::nullopt, "box", 9);
  Answer into = move(s2, fmt::format(R"(,"targetParentId":"{}")", box));
  ASSERT_EQ(into.status, 200) << into.raw;
  EXPECT_EQ(into.body["orderedNodeIds"], ids({s2}));
  EXPECT_EQ(into.body["parentId"], std::to_string(box));
  EXPECT_THAT(children(std::nullopt),
              ElementsAre(std::pair{std::string("s3"), 1}, std::pair{std::string("s1"), 2},
                          std::pair{std::string("box"), 3}));
  EXPECT_THAT(children(box), ElementsAre(std::pair{std::string("s2"), 1}));

  // A malformed target parent is the root.
  Answer back = move(s2, R"(,"targetParentId":"abc","targetIndex":0)");
  // A non-numeric target parent falls back to the root, and index 0 puts s2 in front of the three
  // remaining root nodes.
  EXPECT_EQ(back.body["orderedNodeIds"], ids({s2, s3, s1, box}));
  EXPECT_TRUE(children(box).empty());
}

TEST_F(FolderTest, MoveRefusals) {
  int64_t top = newFolder(kb_, std::nullopt, "top", 1);
  int64_t child = newFolder(kb_, top, "child", 1);
  int64_t grandchild = newFolder(kb_, child, "gc", 1);
  auto article = newArticle(kb_, std::nullopt, "A", 2);
  // Negative and fractional indexes are refused, although "0" and 1e30 are accepted in the move
  // test above.
  for (std::string index : {"-1", "1.5", "-0.5"}) {
    expectError(move(child, R"(,"targetIndex":)" + index), 400, "targetIndex 非法");
  }
  // Moving a folder into itself, its child or its grandchild is refused at every depth.
  for (int64_t target : {top, child, grandchild}) {
    expectError(move(top, fmt::format(R"(,"targetParentId":{})", target)), 400,
                "不能把文件夹移动到自身或子文件夹中");
  }
  expectError(move(child, fmt::format(R"(,"targetParentId":{})", article.node)), 400,
              "父节点必须是当前知识库下的文件夹");
  int64_t other_kb = newKB("o");
  int64_t elsewhere = newFolder(other_kb, std::nullopt, "x", 1);
  // The node lies in another knowledge base while the request names kb_, so it answers 404 rather
  // than 400.
  expectError(move(elsewhere, ""), 404, "节点不存在");
  expectError(move(child, fmt::format(R"(,"targetParentId":{})", elsewhere)), 400,
              "父节点必须是当前知识库下的文件夹");
  // A missing nodeId fails the id check.
  expectError(call(MoveNode, fmt::format(R"({{"knowledgeBaseId":{}}})", kb_)), 400,
              "ID 必须是正整数");
  // Nothing moved.
  EXPECT_THAT(children(top), ElementsAre(std::pair{std::string("child"), 1}));
  // The article node moves like a folder.
  EXPECT_EQ(move(article.node, fmt::format(R"(,"targetParentId":{})", grandchild)).status, 200);
}

// The subtree holds Doomed, Sub and two articles. Rows are added to every table tied to an
// article, so the test can check which rows are snapshotted, deleted or only changed.
TEST_F(FolderTest, DeleteFolderMovesTheSubtreeIntoTheTrash) {
  int64_t top = newFolder(kb_, std::nullopt, "Top", 1);
  int64_t folder = newFolder(kb_, top, "Doomed", 1);
  int64_t sub = newFolder(kb_, folder, "Sub", 1);
  // The markdown image refers to an upload key. That key later appears in the trash item's
  // object_keys next to the source file key and the revision key.
  auto a1 =
      newArticle(kb_, folder, "One", 2, "![p](s4key:uploads/" + std::to_string(user_) + "/p.png)");
  auto a2 = newArticle(kb_, sub, "Two", 1, "two");
  auto stay = newArticle(kb_, top, "Stays", 2, "stay");
  exec("INSERT INTO kestrabel_kb_article_tag (article_id, tag) VALUES ($1, 'x'), ($1, 'y')", a1.id);
  std::string original = "uploads/" + std::to_string(user_) + "/o.pdf";
  exec(
      "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
      "source_type, size_bytes, sha256) VALUES ($1, $2, $3, 'o.pdf', 'pdf', 1, 'h')",
      a2.id, user_, original);
  // The blocks are inserted with index 1 before index 0, which shows that the snapshot orders them
  // by block_index.
  exec(
      "INSERT INTO kestrabel_kb_article_source_block (article_id, block_index, block_hash, "
      "locator) VALUES ($1, 1, 'b', '{}'), ($1, 0, 'a', '{}')",
      a2.id);
  int64_t chunk = scalar(
      "INSERT INTO kestrabel_kb_article_chunk (user_id, knowledge_base_id, article_id, chunk_key, "
      "heading, content_md, content_hash) VALUES ($1, $2, $3, 'c', 'h', 'm', 'x') RETURNING id",
      user_, kb_, a1.id);
  exec(
      "INSERT INTO kestrabel_kb_article_chunk_index (user_id, knowledge_base_id, article_id, "
      "chunk_id, source_key, source_type, content, embedding_text, content_hash) "
      "VALUES ($1, $2, $3, $4, 'k', 'chunk', 'c', 'c', 'h')",
      user_, kb_, a1.id, chunk);
  // The revision's source JSON carries a third object key, r.pdf.
  exec(
      "INSERT INTO kestrabel_kb_article_revision (article_id, user_id, revision_no, reason, title, "
      "content_md, source) VALUES ($1, $2, 1, 'restore', 'Two', 'old', $3)",
      a2.id, user_, core::Json{{"object_key", "uploads/" + std::to_string(user_) + "/r.pdf"}});
  exec(
      "INSERT INTO navoq_extract_result (article_id, user_id, schema_json, fields_json, "
      "content_hash) VALUES ($1, $2, '{}', '{}', 'h')",
      a1.id, user_);
  // The wiki page is keyed "source-<article id>"; it is deleted but not included in the snapshot.
  int64_t page = scalar(
      "INSERT INTO kestrabel_kb_wiki_page (user_id, knowledge_base_id, page_key, title, kind, "
      "content_md, content_hash) VALUES ($1, $2, $3, 't', 'source', '', '') RETURNING id",
      user_, kb_, "source-" + std::to_string(a1.id));
  exec(
      "INSERT INTO kestrabel_kb_wiki_patch (user_id, knowledge_base_id, page_key, title, "
      "operation, proposed_content_md, diff_text) VALUES ($1, $2, $3, 't', 'update', 'p', 'd')",
      user_, kb_, "source-" + std::to_string(a1.id));
  exec(
      "INSERT INTO kestrabel_kb_wiki_event_log (user_id, knowledge_base_id, event_type, page_id) "
      "VALUES ($1, $2, 'INGEST', $3)",
      user_, kb_, page);

  // The delete handler refuses an article node with the folder-only message.
  expectError(call(DeleteFolder, fmt::format(R"({{"nodeId":{}}})", a1.node)), 400,
              "只能删除文件夹");
  Answer a = call(DeleteFolder, fmt::format(R"({{"nodeId":"{}"}})", folder));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["nodeId"], std::to_string(folder));
  int64_t trash_id = std::stoll(a.body["trashItemId"].get<std::string>());

  // The tree lost the subtree and kept the rest.
  EXPECT_THAT(children(top), ElementsAre(std::pair{std::string("Stays"), 2}));
  // Across all knowledge bases, only the article outside the trashed folder remains.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article WHERE id = $1", stay.id), 1);
  // Every dependent row of the two trashed articles is gone, including the wiki page.
  for (std::string_view table :
       {"kestrabel_kb_article_tag", "kestrabel_kb_article_source",
        "kestrabel_kb_article_source_block", "kestrabel_kb_article_chunk",
        "kestrabel_kb_article_chunk_index", "kestrabel_kb_article_revision", "navoq_extract_result",
        "kestrabel_kb_wiki_page"}) {
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
  }
  // The wiki patch is kept but marked REJECTED, and the event log row is kept with its page
  // reference cleared.
  EXPECT_EQ(text("SELECT status FROM kestrabel_kb_wiki_patch"), "REJECTED");
  EXPECT_EQ(text("SELECT coalesce(page_id::text, 'null') FROM kestrabel_kb_wiki_event_log"),
            "null");

  auto item = LoadTrashItem(ctx(), db::Pool(), user_, trash_id);
  ASSERT_TRUE(item.has_value()) << item.error().Text();
  EXPECT_EQ(item->Kind, "folder");
  EXPECT_EQ(item->Title, "Doomed");
  // OriginalPath is the parent's path ("Top"), without the trashed folder itself.
  EXPECT_EQ(item->OriginalPath, "Top");
  // Four nodes are counted: Doomed, Sub and the nodes of One and Two. Two of them are articles.
  EXPECT_EQ(item->NodeCount, 4);
  EXPECT_EQ(item->ArticleCount, 2);
  EXPECT_EQ(item->KnowledgeBaseID, kb_);
  EXPECT_EQ(
      scalar("SELECT original_parent_id FROM kestrabel_kb_trash_item WHERE id = $1", trash_id),
      top);
  // The keys are sorted in SQL, so the check does not depend on the order they were collected in.
  std::string keys = text(
      "SELECT array_to_string(ARRAY(SELECT unnest(object_keys) ORDER BY 1), ',') "
      "FROM kestrabel_kb_trash_item WHERE id = $1",
      trash_id);
  EXPECT_EQ(keys, fmt::format("uploads/{0}/o.pdf,uploads/{0}/p.png,uploads/{0}/r.pdf", user_));

  // The snapshot: version 1, the nine tables in order with their catalogue columns and rows.
  core::Json payload = core::ParseJSON(
      text("SELECT payload::text FROM kestrabel_kb_trash_item WHERE id = $1", trash_id));
  EXPECT_EQ(payload["version"], 1);
  // Nine tables are snapshotted; the wiki tables are not among them.
  ASSERT_EQ(payload["tables"].size(), 9u);
  std::vector<std::string> table_names;
  for (const core::Json& t : payload["tables"]) table_names.push_back(t["name"]);
  EXPECT_THAT(table_names,
              ElementsAre("kestrabel_kb_node", "kestrabel_kb_article", "kestrabel_kb_article_tag",
                          "kestrabel_kb_article_source", "kestrabel_kb_article_source_block",
                          "kestrabel_kb_article_chunk", "kestrabel_kb_article_chunk_index",
                          "kestrabel_kb_article_revision", "navoq_extract_result"));
  const core::Json& node_rows = payload["tables"][0]["rows"];
  ASSERT_EQ(node_rows.size(), 4u);
  EXPECT_EQ(node_rows[0]["id"], folder);  // breadth first from the trashed folder
  EXPECT_EQ(node_rows[1]["id"], sub);     // sort order 1 before the article's 2
  EXPECT_EQ(node_rows[2]["id"], a1.node);
  EXPECT_EQ(node_rows[3]["id"], a2.node);
  EXPECT_EQ(payload["tables"][0]["columns"][0], "id");
  // The two trashed articles, and the two tags of One.
  EXPECT_EQ(payload["tables"][1]["rows"].size(), 2u);
  EXPECT_EQ(payload["tables"][2]["rows"].size(), 2u);
  const core::Json& blocks = payload["tables"][4]["rows"];
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["block_index"], 0);
  EXPECT_EQ(payload["tables"][5]["rows"][0]["id"], chunk);
  EXPECT_EQ(payload["tables"][6]["rows"].size(), 1u);
  // Generated columns are not part of the snapshot.
  for (const core::Json& c : payload["tables"][6]["columns"]) EXPECT_NE(c, "search_vector");
  EXPECT_EQ(payload["tables"][7]["rows"].size(), 1u);
  EXPECT_EQ(payload["tables"][8]["rows"].size(), 1u);
}

// An article at the root has an empty OriginalPath and no original parent.
TEST_F(FolderTest, TrashLibraryNodeOfARootArticle) {
  auto article = newArticle(kb_, std::nullopt, "Root", 1, "r");
  auto tx = db::Pool().Begin(ctx());
  ASSERT_TRUE(tx.has_value());
  auto id = TrashLibraryNode(ctx(), *tx, user_, article.node);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  ASSERT_TRUE(tx->Commit(ctx()).has_value());
  auto item = LoadTrashItem(ctx(), db::Pool(), user_, *id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Kind, "article");
  EXPECT_EQ(item->OriginalPath, "");
  EXPECT_EQ(item->NodeCount, 1);
  EXPECT_EQ(item->ArticleCount, 1);
  EXPECT_EQ(text("SELECT coalesce(original_parent_id::text, 'null') FROM kestrabel_kb_trash_item"),
            "null");

  // Another user cannot see the item; the answer is 404.
  auto missing = LoadTrashItem(ctx(), db::Pool(), other_, *id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(core::As<httpx::HttpError>(missing.error())->Message, "回收站中没有这一项");
  // A second trash of the same node fails because the node is gone. tx2 is never committed.
  auto tx2 = db::Pool().Begin(ctx());
  auto gone = TrashLibraryNode(ctx(), *tx2, user_, article.node);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(core::As<httpx::HttpError>(gone.error())->Message, "节点不存在");
}

// moveSubtreeToTrash succeeds inside the transaction, but the transaction is never committed, so
// nothing it did persists.
TEST_F(FolderTest, AFailedTrashMoveChangesNothing) {
  int64_t folder = newFolder(kb_, std::nullopt, "F", 1);
  newArticle(kb_, folder, "A", 1, "a");
  NodeRow node = *assertNodeOwner(ctx(), db::Pool(), user_, folder);
  {
    auto tx = db::Pool().Begin(ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(moveSubtreeToTrash(ctx(), *tx, user_, node).has_value());
    // Not committed: the transaction rolls back when it goes.
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_trash_item"), 0);
  // The folder and its article's node are still there.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_node"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article"), 1);
}

}  // namespace
}  // namespace navoq::kb
