// The reference scan that decides which stored objects may go: every place of the user that can
// still name an object keeps it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/kb/article.h"
#include "internal/kb/folder.h"
#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/s4_cleanup.h"
#include "internal/kb/trash.h"
#include "internal/storage/storage.h"
#include "internal/testing/temp_dir.h"

namespace navoq::kb {
namespace {

using ::testing::UnorderedElementsAre;

// With user 0, the fixture's own user_ is used, so key("a.png") is "uploads/<user_>/a.png".
class ReferenceScanTest : public testing::KBTest {
 protected:
  std::string key(std::string_view name, int64_t user = 0) {
    return fmt::format("uploads/{}/{}", user ? user : user_, name);
  }
};

// One candidate is planted in each place that can refer to an object. Two are expected to be
// missing: meta.png, named only in content_meta_json, and free.png, named only by another user's
// article.
TEST_F(ReferenceScanTest, EveryReferencingPlaceKeepsItsObject) {
  int64_t kb = newKB("k");
  auto a = newArticle(kb, std::nullopt, "A", 1, "![x](s4key:" + key("md.png") + ")");
  // The JSON reference sits in a member value, which collectS4ObjectKeysFromJSONValue visits. The
  // meta column is not read by the content scan.
  exec("UPDATE kestrabel_kb_article SET content_json = $2, content_meta_json = $3 WHERE id = $1",
       a.id, core::WriteJSON(core::Json{{"src", "s4key:" + key("json.png")}}),
       "s4key:" + key("meta.png"));
  int64_t page = scalar(
      "INSERT INTO kestrabel_kb_wiki_page (user_id, knowledge_base_id, page_key, title, kind, "
      "content_md, content_hash) VALUES ($1, $2, 'p', 't', 'concept', $3, '') RETURNING id",
      user_, kb, "see s4key:" + key("wiki.png"));
  exec(
      "INSERT INTO kestrabel_kb_wiki_tree_node (user_id, knowledge_base_id, page_id, article_id, "
      "node_key, title, content_md, content_hash) VALUES ($1, $2, $3, $4, 'n', 't', $5, '')",
      user_, kb, page, a.id, "s4key:" + key("tree.png"));
  // A single revision covers two lookups: its content_md names rev.png, and its source object_key
  // names revsrc.pdf through the snapshot query.
  exec(
      "INSERT INTO kestrabel_kb_article_revision (article_id, user_id, revision_no, reason, "
      "title, content_md, source) VALUES ($1, $2, 1, 'restore', 'A', $3, $4)",
      a.id, user_, "s4key:" + key("rev.png"), core::Json{{"object_key", key("revsrc.pdf")}});
  // The trash item lists the key in its object_keys array, which the snapshot query matches with
  // ANY.
  exec(
      "INSERT INTO kestrabel_kb_trash_item (user_id, knowledge_base_id, kind, title, payload, "
      "object_keys) VALUES ($1, $2, 'folder', 'x', '{}', $3)",
      user_, kb, std::vector<std::string>{key("trash.png")});
  exec(
      "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
      "source_type, size_bytes, sha256) VALUES ($1, $2, $3, 'o.pdf', 'pdf', 1, 'h')",
      a.id, user_, key("orig.pdf"));
  // Another user's content does not keep this user's objects.
  int64_t their_kb = newKB("t", other_);
  // Every query filters by user_id, so this article of other_ cannot keep user_'s key.
  newArticle(their_kb, std::nullopt, "B", 1, "s4key:" + key("free.png"), other_);

  std::vector<std::string> candidates{
      key("md.png"),  key("json.png"),   key("meta.png"),  key("wiki.png"), key("tree.png"),
      key("rev.png"), key("revsrc.pdf"), key("trash.png"), key("orig.pdf"), key("free.png")};
  auto found = loadReferencedS4ObjectKeys(ctx(), db::Pool(), user_, candidates);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_THAT(*found, UnorderedElementsAre(key("md.png"), key("json.png"), key("wiki.png"),
                                           key("tree.png"), key("rev.png"), key("revsrc.pdf"),
                                           key("trash.png"), key("orig.pdf")));
  // An empty candidate list must return an empty set, not an error.
  auto none = loadReferencedS4ObjectKeys(ctx(), db::Pool(), user_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

namespace fs = std::filesystem;

// Uploaded pictures in a real storage directory, and the operations that drop references to them.
class CleanupTest : public ReferenceScanTest {
 protected:
  // Storage points at a temporary directory before the knowledge base is made. TearDown waits for
  // background clean-ups before resetting it, so no deletion runs against unconfigured storage.
  void SetUp() override {
    ReferenceScanTest::SetUp();
    storage::Configure(store_.path());
    kb_ = newKB("k");
  }
  void TearDown() override {
    WaitS4CleanupsForTesting();
    storage::Configure("");
    ReferenceScanTest::TearDown();
  }
  // Writes a small file at the key's path, creating its parent directories, and returns the key.
  std::string put(std::string_view name) {
    std::string k = key(name);
    fs::create_directories(fs::path(store_.Join(k)).parent_path());
    std::ofstream(store_.Join(k)) << "png";
    return k;
  }
  bool stored(const std::string& k) { return fs::exists(store_.Join(k)); }
  static std::string picture(const std::string& k) { return "![p](s4key:" + k + ")"; }
  // Waits after the edit so the stored() checks see the state after the background deletion has
  // finished.
  void update(int64_t article, std::string_view md) {
    testing::Answer a = call(
        UpdateArticle,
        core::WriteJSON(core::Json{{"articleId", article}, {"title", "t"}, {"contentMd", md}}));
    ASSERT_EQ(a.status, 200) << a.raw;
    WaitS4CleanupsForTesting();
  }
  // Trashes the node inside a committed transaction and returns the trash item id, or 0 when
  // trashing failed.
  int64_t trash(int64_t node) {
    auto tx = db::Pool().Begin(ctx());
    EXPECT_TRUE(tx.has_value());
    auto id = TrashLibraryNode(ctx(), *tx, user_, node);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_TRUE(tx->Commit(ctx()).has_value());
    return id.value_or(0);
  }

  navoq::testing::TempDir store_{"navoq-kb-cleanup"};
  int64_t kb_ = 0;
};

// An edit that drops a picture deletes it unless something else of the user still names it.
TEST_F(CleanupTest, UpdateDeletesOnlyUnreferencedPictures) {
  // keep adds a second reference to k before the edit removes the article's own one; kept is
  // whether k must still be on disk afterwards.
  struct Case {
    std::string name;
    std::function<void(const std::string& k, const Article& a)> keep;
    bool kept;
  };
  // The content_meta_json case expects deletion, because the reference scan never reads that
  // column.
  std::vector<Case> cases = {
      {"nothing else", [](const std::string&, const Article&) {}, false},
      {"another article",
       [&](const std::string& k, const Article&) {
         newArticle(kb_, std::nullopt, "other", 9, "see " + picture(k));
       },
       true},
      {"a revision",
       [&](const std::string& k, const Article& a) {
         exec(
             "INSERT INTO kestrabel_kb_article_revision (article_id, user_id, revision_no, "
             "reason, title, content_md) VALUES ($1, $2, 1, 'restore', 't', $3)",
             a.id, user_, picture(k));
       },
       true},
      {"a trash item",
       [&](const std::string& k, const Article&) {
         trash(newArticle(kb_, std::nullopt, "gone", 9, picture(k)).node);
       },
       true},
      {"only its content_meta_json",
       [&](const std::string& k, const Article& a) {
         exec("UPDATE kestrabel_kb_article SET content_meta_json = $2 WHERE id = $1", a.id,
              "s4key:" + k);
       },
       false},
  };
  // Each case uses its own file names, so one case's objects and references cannot keep another's.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string k = put(fmt::format("p{}.png", i));
    std::string stays = put(fmt::format("s{}.png", i));
    auto a = newArticle(kb_, std::nullopt, "A", 1, picture(k) + picture(stays));
    cases[i].keep(k, a);
    // The edit drops k and keeps stays, so stays must always survive.
    update(a.id, "text " + picture(stays));
    EXPECT_EQ(stored(k), cases[i].kept);
    EXPECT_TRUE(stored(stays));
  }
}

// Purging an item hands its pictures and originals to the clean-up; a picture that a live
// article also shows stays.
TEST_F(CleanupTest, PurgeDeletesWhatOnlyTheItemKept) {
  // Three objects: one named only by article A, one also shown by article B, and A's registered
  // original file.
  std::string only = put("only.png"), shared = put("shared.png"), original = put("orig.pdf");
  auto a = newArticle(kb_, std::nullopt, "A", 1, picture(only) + picture(shared));
  exec(
      "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
      "source_type, size_bytes, sha256) VALUES ($1, $2, $3, 'o.pdf', 'pdf', 1, 'h')",
      a.id, user_, original);
  newArticle(kb_, std::nullopt, "B", 2, picture(shared));
  // While the trash item exists it keeps A's pictures and original, so nothing is gone yet.
  int64_t item = trash(a.node);
  WaitS4CleanupsForTesting();
  EXPECT_TRUE(stored(only));
  EXPECT_TRUE(stored(original));
  // After the purge nothing of A names only.png or orig.pdf any more. Article B still shows
  // shared.png, so that one stays.
  testing::Answer r = call(TrashPurge, fmt::format(R"({{"trashItemId":{}}})", item));
  ASSERT_EQ(r.status, 200) << r.raw;
  WaitS4CleanupsForTesting();
  EXPECT_FALSE(stored(only));
  EXPECT_FALSE(stored(original));
  EXPECT_TRUE(stored(shared));
}

}  // namespace
}  // namespace navoq::kb
