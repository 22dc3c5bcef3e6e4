// The trash on a real database: a folder with everything that hangs on its articles goes in and
// comes back row for row (also when its rows are split over parts), restores to each kind of
// parent, damaged snapshots, purge and empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/folder.h"
#include "internal/kb/helpers.h"
#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/kb/trash.h"

namespace navoq::kb {
namespace {

using testing::Answer;

// Every snapshot table's rows of the knowledge base, as the database writes them, except the
// columns a restore sets anew on the top node.
constexpr std::string_view kFingerprint = R"sql(
SELECT json_build_object(
  'nodes', (SELECT json_agg(to_jsonb(n) - CASE WHEN n.id = $2 THEN
                            ARRAY['sort_order', 'updated_at', 'parent_id'] ELSE ARRAY[]::text[] END
                            ORDER BY n.id)
            FROM kestrabel_kb_node n WHERE n.knowledge_base_id = $1),
  'articles', (SELECT json_agg(a ORDER BY a.id) FROM kestrabel_kb_article a
               WHERE a.knowledge_base_id = $1),
  'tags', (SELECT json_agg(t ORDER BY t.id) FROM kestrabel_kb_article_tag t
           JOIN kestrabel_kb_article a ON a.id = t.article_id WHERE a.knowledge_base_id = $1),
  'sources', (SELECT json_agg(s ORDER BY s.article_id) FROM kestrabel_kb_article_source s
              JOIN kestrabel_kb_article a ON a.id = s.article_id
              WHERE a.knowledge_base_id = $1),
  'blocks', (SELECT json_agg(b ORDER BY b.article_id, b.block_index)
             FROM kestrabel_kb_article_source_block b
             JOIN kestrabel_kb_article a ON a.id = b.article_id WHERE a.knowledge_base_id = $1),
  'chunks', (SELECT json_agg(c ORDER BY c.id) FROM kestrabel_kb_article_chunk c
             WHERE c.knowledge_base_id = $1),
  'index', (SELECT json_agg(i ORDER BY i.id) FROM kestrabel_kb_article_chunk_index i
            WHERE i.knowledge_base_id = $1),
  'revisions', (SELECT json_agg(r ORDER BY r.id) FROM kestrabel_kb_article_revision r
                JOIN kestrabel_kb_article a ON a.id = r.article_id
                WHERE a.knowledge_base_id = $1),
  'extracts', (SELECT json_agg(e ORDER BY e.article_id) FROM navoq_extract_result e
               JOIN kestrabel_kb_article a ON a.id = e.article_id
               WHERE a.knowledge_base_id = $1))::text)sql";

// Each test gets a fresh knowledge base "k" in kb_. TearDown puts the inline budget back and waits
// for object clean-ups before the base class tears down, so neither a lowered budget nor a pending
// clean-up carries over into the next test.
class TrashTest : public testing::KBTest {
 protected:
  void SetUp() override {
    KBTest::SetUp();
    kb_ = newKB("k");
  }
  void TearDown() override {
    // 0 brings back kTrashInlineBytes. Without it, a test that lowered the budget would send every
    // later test's snapshots into parts.
    SetTrashInlineBytesForTesting(0);
    // Purging hands kept object keys to the background clean-up, so it may still be running when
    // the test body returns.
    WaitS4CleanupsForTesting();
    KBTest::TearDown();
  }

  // Hangs one of each row that an article can carry on `a`, chunks with `dims`-wide vectors.
  void fill(const Article& a, int chunks = 3, int dims = 4) {
    // Two tags, two source blocks (one locator with nested fractions), `chunks` chunks each with
    // an index row, one revision and one extract result.
    exec("INSERT INTO kestrabel_kb_article_tag (article_id, tag) VALUES ($1, 'x'), ($1, 'y')",
         a.id);
    // size_bytes is 2^53+1, which a double cannot hold. The round trip through the snapshot JSON
    // must keep the integer exact, or the fingerprint comparison fails.
    exec(
        "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
        "source_type, size_bytes, sha256, page_count) VALUES ($1, $2, 'uploads/1/o.pdf', "
        "'o.pdf', 'pdf', 9007199254740993, 'h', 2)",
        a.id, user_);
    exec(
        "INSERT INTO kestrabel_kb_article_source_block (article_id, block_index, block_hash, "
        "locator) VALUES ($1, 0, 'aa', '{\"page\":1,\"rects\":[[0.1,0.2,0.3,0.4]]}'), "
        "($1, 1, 'bb', '{\"page\":2}')",
        a.id);
    // Chunk c gets key "k<c>", position c and index source key "s<c>". For example, c = 2 gives
    // "k2" and "s2".
    for (int c = 0; c < chunks; ++c) {
      int64_t chunk = scalar(
          "INSERT INTO kestrabel_kb_article_chunk (user_id, knowledge_base_id, article_id, "
          "chunk_key, position, heading, content_md, content_hash) VALUES ($1, $2, $3, $4, $5, "
          "'h', '块内容 ' || $4, 'c') RETURNING id",
          user_, kb_, a.id, "k" + std::to_string(c), c);
      std::vector<float> v;
      // Component d of chunk c is 0.001·(d+c) − 0.3. For example, c = 1, d = 2 gives −0.297, so
      // every chunk's vector differs.
      for (int d = 0; d < dims; ++d) v.push_back(0.001f * static_cast<float>(d + c) - 0.3f);
      // The index row points at the chunk just inserted through chunk_id, so a restore must bring
      // the chunk back with its own id for this reference to hold.
      exec(
          "INSERT INTO kestrabel_kb_article_chunk_index (user_id, knowledge_base_id, article_id, "
          "chunk_id, source_key, source_type, content, embedding_text, content_hash, "
          "search_tokens, embedding_status, embedding, embedding_dimensions) VALUES ($1, $2, $3, "
          "$4, $5, 'chunk', 'c', 'e', 'h', '块 内容', 'ready', $6, $7)",
          user_, kb_, a.id, chunk, "s" + std::to_string(c), v, dims);
    }
    // The revision's source names an object key. This is one of the kept files that TrashList
    // counts in fileCount.
    exec(
        "INSERT INTO kestrabel_kb_article_revision (article_id, user_id, revision_no, reason, "
        "title, content_md, source) VALUES ($1, $2, 1, 'restore', 'old', 'old md', "
        "'{\"object_key\":\"uploads/1/r.pdf\"}')",
        a.id, user_);
    // The number in fields_json has more digits than a double keeps, so a restore that passed it
    // through a double would change it.
    exec(
        "INSERT INTO navoq_extract_result (article_id, user_id, schema_json, fields_json, "
        "content_hash) VALUES ($1, $2, '{}', '{\"pi\":3.14159265358979323846264338}', 'h')",
        a.id, user_);
  }

  // Trashes `node` in a transaction of its own and commits it. `user` 0 means the fixture's user.
  // On failure it records the expectation failure and returns 0.
  int64_t trash(int64_t node, int64_t user = 0) {
    auto tx = db::Pool().Begin(ctx());
    EXPECT_TRUE(tx.has_value());
    auto id = TrashLibraryNode(ctx(), *tx, user ? user : user_, node);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_TRUE(tx->Commit(ctx()).has_value());
    return id.value_or(0);
  }
  // The item id goes as a decimal text and the parent id as a JSON number, matching how the
  // handler reads each field.
  Answer restore(int64_t item, std::optional<int64_t> parent = std::nullopt) {
    core::Json body = {{"trashItemId", std::to_string(item)}};
    if (parent) body["parentNodeId"] = *parent;
    return call(TrashRestore, core::WriteJSON(body));
  }
  // `top` names the node whose sort_order, updated_at and parent_id are left out, because a
  // restore sets those anew.
  std::string fingerprint(int64_t top) { return text(kFingerprint, kb_, top); }
  // Counts the whole table across all knowledge bases and users, not just kb_.
  int64_t count(std::string_view table) {
    return scalar(fmt::format("SELECT count(*) FROM {}", table));
  }

  int64_t kb_ = 0;
};

// The whole folder comes back with its own ids and every value, whether its rows stayed in the
// payload or went into parts.
TEST_F(TrashTest, FolderComesBackRowForRow) {
  // Budget 0 keeps every table's rows in the payload. Budget 300 pushes any table with more than
  // 300 bytes of row JSON into parts of about that size.
  for (int64_t budget : {int64_t{0}, int64_t{300}}) {
    SCOPED_TRACE(budget);
    SetTrashInlineBytesForTesting(budget);
    // Clears the nodes the first pass restored, so the second pass builds the same tree from
    // scratch.
    exec("DELETE FROM kestrabel_kb_node WHERE knowledge_base_id = $1", kb_);
    // The tree is P ⊃ F ⊃ S, with article A in F and article B in S. L is a later sibling of F
    // under P.
    int64_t parent = newFolder(kb_, std::nullopt, "P", 1);
    int64_t folder = newFolder(kb_, parent, "F", 1);
    int64_t sub = newFolder(kb_, folder, "S", 1);
    // The s4key reference in the content is an owned key under this user's uploads. It is the
    // "picture" counted in fileCount.
    auto a =
        newArticle(kb_, folder, "A", 2, "![p](s4key:uploads/" + std::to_string(user_) + "/a.png)");
    auto b = newArticle(kb_, sub, "B", 1);
    fill(a);
    // B's five chunks with 16-wide vectors make the chunk index the largest table.
    fill(b, 5, 16);
    int64_t later = newFolder(kb_, parent, "L", 2);
    // Taken before trashing, so the comparison after restore covers every row and value of the
    // subtree.
    std::string before = fingerprint(folder);

    int64_t item = trash(folder);
    // Only P and L remain.
    EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_node WHERE knowledge_base_id = $1", kb_),
              2);
    for (std::string_view t : {"kestrabel_kb_article", "kestrabel_kb_article_tag",
                               "kestrabel_kb_article_chunk", "kestrabel_kb_article_chunk_index",
                               "kestrabel_kb_article_revision", "navoq_extract_result"}) {
      EXPECT_EQ(count(t), 0) << t;
    }
    // Four nodes: F, S and the nodes of A and B.
    EXPECT_EQ(scalar("SELECT node_count FROM kestrabel_kb_trash_item WHERE id = $1", item), 4);
    EXPECT_EQ(scalar("SELECT article_count FROM kestrabel_kb_trash_item WHERE id = $1", item), 2);
    EXPECT_EQ(text("SELECT original_path FROM kestrabel_kb_trash_item WHERE id = $1", item), "P");
    // When split, the node table's entry carries "rows": [], so this path finds nothing and the
    // text is empty. Inline, the first row is F itself.
    EXPECT_EQ(text("SELECT payload->'tables'->0->'rows'->0->>'id' FROM kestrabel_kb_trash_item "
                   "WHERE id = $1",
                   item),
              budget ? "" : std::to_string(folder));
    int64_t parts =
        scalar("SELECT count(*) FROM kestrabel_kb_trash_item_part WHERE trash_item_id = $1", item);
    if (budget) {
      // Table index 6 is kestrabel_kb_article_chunk_index. Its row count is 3 chunks of A plus 5
      // of B, so 8.
      EXPECT_GT(parts, 9);
      EXPECT_EQ(text("SELECT payload->'tables'->6->>'rowCount' FROM kestrabel_kb_trash_item "
                     "WHERE id = $1",
                     item),
                "8");
    } else {
      EXPECT_EQ(parts, 0);
    }

    Answer list = call(TrashList, "{}");
    ASSERT_EQ(list.status, 200) << list.raw;
    ASSERT_EQ(list.body["items"].size(), 1u);
    const core::Json& it = list.body["items"][0];
    EXPECT_EQ(it["kind"], "folder");
    EXPECT_EQ(it["title"], "F");
    EXPECT_EQ(it["knowledgeBaseName"], "k");
    EXPECT_EQ(it["fileCount"], 3);  // the picture, the original, the revision's original
    // P still exists.
    EXPECT_EQ(it["originalParentExists"], true);

    Answer r = restore(item);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, (core::Json{{"nodeId", std::to_string(folder)},
                                  {"parentNodeId", std::to_string(parent)},
                                  {"knowledgeBaseId", std::to_string(kb_)},
                                  {"restoredToRoot", false}}));
    // Every row is back with its own id and every value is equal, apart from the top node's
    // columns that kFingerprint drops.
    EXPECT_EQ(fingerprint(folder), before);
    // At the end of the parent's children.
    EXPECT_EQ(scalar("SELECT sort_order FROM kestrabel_kb_node WHERE id = $1", folder), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_node WHERE id = $1 AND parent_id = $2",
                     folder, parent),
              1);
    EXPECT_EQ(count("kestrabel_kb_trash_item"), 0);
    EXPECT_EQ(count("kestrabel_kb_trash_item_part"), 0);
    (void)later;
  }
}

TEST_F(TrashTest, RestoreChoosesTheParent) {
  int64_t original = newFolder(kb_, std::nullopt, "O", 1);
  int64_t elsewhere = newFolder(kb_, std::nullopt, "E", 2);
  auto art = newArticle(kb_, std::nullopt, "N", 3);
  // A folder of another knowledge base, which must be refused as a parent.
  int64_t other_kb_folder = newFolder(newKB("k2"), std::nullopt, "X", 1);
  struct Case {
    std::string name;
    bool delete_original;
    std::optional<int64_t> requested;
    int status;
    std::string msg;
    std::optional<int64_t> parent;
    bool to_root;
  };
  // Each case gives: name, whether the original folder is deleted after trashing, the requested
  // parent, the expected status and message, the expected parentNodeId and the expected
  // restoredToRoot.
  std::vector<Case> cases = {
      {"original", false, std::nullopt, 200, "", original, false},
      {"original gone", true, std::nullopt, 200, "", std::nullopt, true},
      {"requested", true, elsewhere, 200, "", elsewhere, false},
      {"requested over original", false, elsewhere, 200, "", elsewhere, false},
      {"article node", false, art.node, 400, "父节点必须是当前知识库下的文件夹", {}, false},
      {"other knowledge base",
       false,
       other_kb_folder,
       400,
       "父节点必须是当前知识库下的文件夹",
       {},
       false},
      {"missing node", false, 987654321, 404, "节点不存在", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only this case's item, so the count after a failed restore is exactly 1.
    exec("DELETE FROM kestrabel_kb_trash_item");
    std::optional<int64_t> home = original;
    if (c.delete_original) {
      // A throwaway folder becomes the article's home. It is deleted once the article is trashed,
      // so its original folder no longer exists when the restore runs.
      home = newFolder(kb_, std::nullopt, "gone", 9);
    }
    auto a = newArticle(kb_, home, "A", 1);
    int64_t item = trash(a.node);
    if (c.delete_original) exec("DELETE FROM kestrabel_kb_node WHERE id = $1", *home);
    Answer r = restore(item, c.requested);
    if (c.status != 200) {
      expectError(r, c.status, c.msg);
      // A refused restore leaves the item in the trash.
      EXPECT_EQ(count("kestrabel_kb_trash_item"), 1);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["nodeId"], std::to_string(a.node));
    EXPECT_EQ(r.body["parentNodeId"], nullableIDString(c.parent));
    EXPECT_EQ(r.body["restoredToRoot"], c.to_root);
    EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article WHERE id = $1", a.id), 1);
    // A successful restore deletes the item, so a second restore of the same id finds nothing.
    expectError(restore(item), 404, "回收站中没有这一项");
  }

  // A root article goes back to the root, at the end, and not "to the root because".
  auto root = newArticle(kb_, std::nullopt, "R", 1);
  // A root article has no folder path. Going back to the root is its original place, so
  // restoredToRoot stays false.
  int64_t item = trash(root.node);
  EXPECT_EQ(text("SELECT original_path FROM kestrabel_kb_trash_item WHERE id = $1", item), "");
  Answer r = restore(item);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["parentNodeId"].is_null());
  EXPECT_EQ(r.body["restoredToRoot"], false);
  // It lands at the end of the root's children, so its sort_order is the largest at the root.
  EXPECT_EQ(scalar("SELECT sort_order FROM kestrabel_kb_node WHERE id = $1", root.node),
            scalar("SELECT max(sort_order) FROM kestrabel_kb_node WHERE knowledge_base_id = $1 "
                   "AND parent_id IS NULL",
                   kb_));
  // A non-numeric id text is rejected before any lookup.
  expectError(call(TrashRestore, R"({"trashItemId":"x"})"), 400, "ID 必须是正整数");
}

// A snapshot that cannot be read back fails with the plain error and leaves the item and the
// tree as they were.
TEST_F(TrashTest, DamagedSnapshotsStayInTheTrash) {
  struct Case {
    std::string name;
    // `edit` damages the stored snapshot of the item just trashed.
    std::string edit;  // run with $1 = the item id
    // 300 for the part cases, so the chunk-index rows lie in parts that can be removed or altered.
    int64_t budget = 0;
  };
  std::vector<Case> cases = {
      {"version 2",
       "UPDATE kestrabel_kb_trash_item SET payload = "
       "jsonb_set(payload, '{version}', '2') WHERE id = $1"},
      {"version text",
       "UPDATE kestrabel_kb_trash_item SET payload = "
       "jsonb_set(payload, '{version}', '\"1\"') WHERE id = $1"},
      {"no tables",
       "UPDATE kestrabel_kb_trash_item SET payload = "
       "jsonb_set(payload, '{tables}', '[]') WHERE id = $1"},
      {"tables not a list",
       "UPDATE kestrabel_kb_trash_item SET payload = "
       "jsonb_set(payload, '{tables}', '{}') WHERE id = $1"},
      {"not an object", "UPDATE kestrabel_kb_trash_item SET payload = '[1]' WHERE id = $1"},
      {"node table not first",
       "UPDATE kestrabel_kb_trash_item SET payload = "
       "jsonb_set(payload, '{tables,0,name}', '\"x\"') WHERE id = $1"},
      {"no node rows",
       "UPDATE kestrabel_kb_trash_item SET payload = "
       "jsonb_set(payload, '{tables,0,rows}', '[]') WHERE id = $1"},
      {"node rows not a list",
       "UPDATE kestrabel_kb_trash_item SET payload = "
       "jsonb_set(payload, '{tables,0,rows}', '\"[]\"') WHERE id = $1"},
      {"a part missing",
       "DELETE FROM kestrabel_kb_trash_item_part WHERE trash_item_id = $1 AND "
       "table_name = 'kestrabel_kb_article_chunk_index' AND part_no = 1",
       300},
      {"a part that is no list",
       "UPDATE kestrabel_kb_trash_item_part SET rows = '{}' WHERE trash_item_id = $1 AND "
       "table_name = 'kestrabel_kb_article_chunk_index' AND part_no = 0",
       300},
      {"rows missing from a part",
       "UPDATE kestrabel_kb_trash_item_part SET rows = rows - 0 WHERE trash_item_id = $1 AND "
       "table_name = 'kestrabel_kb_article_chunk_index' AND part_no = 0",
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTrashInlineBytesForTesting(c.budget);
    exec("DELETE FROM kestrabel_kb_trash_item");
    auto a = newArticle(kb_, std::nullopt, "A", 1);
    // Six chunks with 32-wide vectors give the chunk index enough JSON to fill more than one part
    // at budget 300. This gives the "a part missing" case a part 1 to delete.
    fill(a, 6, 32);
    int64_t item = trash(a.node);
    exec(c.edit, item);
    // Calls restoreTrashItem directly to see its error text, then rolls back as the handler's
    // failure path would.
    auto tx = db::Pool().Begin(ctx());
    ASSERT_TRUE(tx.has_value());
    auto r = restoreTrashItem(ctx(), *tx, user_, item, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "回收站记录已损坏，无法恢复");
    tx->Rollback(ctx()).value();
    EXPECT_EQ(count("kestrabel_kb_trash_item"), 1);
    // A failed restore leaves the article's node absent, so the tree stays as it was.
    EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_node WHERE id = $1", a.node), 0);
  }
  // The last case's damaged item is still there. Through the handler, the plain error comes back
  // as a 500 with the generic message.
  Answer r = restore(scalar("SELECT id FROM kestrabel_kb_trash_item"));
  expectError(r, 500, "系统异常，请稍后重试");
}

TEST_F(TrashTest, PurgeAndEmpty) {
  // Purge, empty and list first run on an empty trash.
  expectError(call(TrashPurge, R"({"trashItemId":424242})"), 404, "回收站中没有这一项");
  EXPECT_EQ(call(TrashEmpty, "{}").body, (core::Json{{"purged", 0}}));
  EXPECT_EQ(call(TrashList, "{}").body, (core::Json{{"items", core::Json::array()}}));

  int64_t kb2 = newKB("k2");
  int64_t one = trash(newArticle(kb_, std::nullopt, "1", 1).node);
  trash(newArticle(kb_, std::nullopt, "2", 2).node);
  trash(newArticle(kb2, std::nullopt, "3", 1).node);
  // The other user's item lives in their own knowledge base and must survive every call below.
  trash(newArticle(newKB("theirs", other_), std::nullopt, "t", 1, "", other_).node, other_);
  // Another user's item is not found.
  expectError(call(TrashPurge, fmt::format(R"({{"trashItemId":{}}})", one), other_), 404,
              "回收站中没有这一项");
  EXPECT_EQ(call(TrashPurge, fmt::format(R"({{"trashItemId":{}}})", one)).body,
            (core::Json{{"purged", 1}}));
  Answer list = call(TrashList, fmt::format(R"({{"knowledgeBaseId":"{}"}})", kb2));
  ASSERT_EQ(list.body["items"].size(), 1u) << list.raw;
  EXPECT_EQ(list.body["items"][0]["title"], "3");
  expectError(call(TrashList, R"({"knowledgeBaseId":"x"})"), 400, "ID 必须是正整数");
  // Item "1" is already purged, so only "2" is left in kb_.
  EXPECT_EQ(call(TrashEmpty, fmt::format(R"({{"knowledgeBaseId":{}}})", kb_)).body,
            (core::Json{{"purged", 1}}));
  // A null knowledgeBaseId means every knowledge base of this user. Only "3" is left, since the
  // other user's item is out of reach.
  EXPECT_EQ(call(TrashEmpty, R"({"knowledgeBaseId":null})").body, (core::Json{{"purged", 1}}));
  EXPECT_EQ(count("kestrabel_kb_trash_item"), 1);  // the other user's
}

// Ids above 2^53 must stay exact, and only the first row may change.
TEST(ReparentRoot, MovesOnlyTheFirstRowAndKeepsIdsExact) {
  auto r = reparentRoot(R"([{"id":9007199254740993,"parent_id":5,"sort_order":2,"name":"a"},)"
                        R"({"id":9007199254740995,"parent_id":9007199254740993,"sort_order":7}])",
                        std::nullopt, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, "9007199254740993");
  core::Json rows = core::ParseJSON(r->first);
  EXPECT_TRUE(rows[0]["parent_id"].is_null());
  EXPECT_EQ(rows[0]["sort_order"], 4);
  // updated_at is written as a UTC timestamp ending in "Z".
  EXPECT_TRUE(rows[0]["updated_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(rows[1]["parent_id"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(rows[1]["sort_order"], 7);
  // These are, in order: not JSON at all, no rows, not a list, a row that is not an object, and a
  // first row without an id. Each must give the damaged-record error.
  for (std::string_view bad : {"", "[]", "{}", "[1]", R"([{"name":"x"}])"}) {
    auto e = reparentRoot(bad, 1, 1);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().Text(), "回收站记录已损坏，无法恢复");
  }
}

}  // namespace
}  // namespace navoq::kb
