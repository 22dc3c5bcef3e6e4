// The reference scan that decides which stored objects may go: every place of the user that can
// still name an object keeps it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/s4_cleanup.h"

namespace navoq::kb {
namespace {

using ::testing::UnorderedElementsAre;

class ReferenceScanTest : public testing::KBTest {
 protected:
  std::string key(std::string_view name, int64_t user = 0) {
    return fmt::format("uploads/{}/{}", user ? user : user_, name);
  }
};

TEST_F(ReferenceScanTest, EveryReferencingPlaceKeepsItsObject) {
  int64_t kb = newKB("k");
  auto a = newArticle(kb, std::nullopt, "A", 1, "![x](s4key:" + key("md.png") + ")");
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
  exec(
      "INSERT INTO kestrabel_kb_article_revision (article_id, user_id, revision_no, reason, "
      "title, content_md, source) VALUES ($1, $2, 1, 'restore', 'A', $3, $4)",
      a.id, user_, "s4key:" + key("rev.png"), core::Json{{"object_key", key("revsrc.pdf")}});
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
  newArticle(their_kb, std::nullopt, "B", 1, "s4key:" + key("free.png"), other_);

  std::vector<std::string> candidates{
      key("md.png"),  key("json.png"),   key("meta.png"),  key("wiki.png"), key("tree.png"),
      key("rev.png"), key("revsrc.pdf"), key("trash.png"), key("orig.pdf"), key("free.png")};
  auto found = loadReferencedS4ObjectKeys(ctx(), db::Pool(), user_, candidates);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_THAT(*found, UnorderedElementsAre(key("md.png"), key("json.png"), key("wiki.png"),
                                           key("tree.png"), key("rev.png"), key("revsrc.pdf"),
                                           key("trash.png"), key("orig.pdf")));
  auto none = loadReferencedS4ObjectKeys(ctx(), db::Pool(), user_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace navoq::kb
