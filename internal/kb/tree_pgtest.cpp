// Tree reads on a fixture knowledge base with folders, articles, source wiki pages and
// original-file registrations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kb/helpers.h"
#include "internal/kb/kb_fixture_test.h"
#include "internal/kb/tree.h"

namespace navoq::kb {
namespace {

using testing::Answer;

// Docs (1) > Sub > Deep > Leaf; Docs > "Quarterly report"; Reports (2, empty); root articles
// Ready, Stale, Archived and Plain (3..6), each in its own wiki state.
class TreeTest : public testing::KBTest {
 protected:
  // Builds the fixture in dependency order: parents before children, so each newFolder and
  // newArticle call can take the id or node of a folder made above it. Articles 3..6 sit at the
  // root, and their sort orders continue after the two root folders.
  void SetUp() override {
    KBTest::SetUp();
    kb_ = newKB("tree");
    docs_ = newFolder(kb_, std::nullopt, "Docs", 1);
    reports_ = newFolder(kb_, std::nullopt, "Reports", 2);
    sub_ = newFolder(kb_, docs_, "Sub", 1);
    deep_ = newFolder(kb_, sub_, "Deep", 1);
    leaf_ = newArticle(kb_, deep_, "Leaf", 1, "leaf body");
    quarterly_ = newArticle(kb_, docs_, "Quarterly report", 2, "q");
    ready_ = newArticle(kb_, std::nullopt, "Ready", 3, "ready body");
    stale_ = newArticle(kb_, std::nullopt, "Stale", 4, "changed body");
    archived_ = newArticle(kb_, std::nullopt, "Archived", 5, "a");
    plain_ = newArticle(kb_, std::nullopt, "Plain", 6, "p");
    // Ready's recorded hash is taken over its title, a newline and its current body, so its wiki
    // status is "ready". Stale's hash is over an older body, so it reads "stale".
    sourcePage(ready_.id, sha256Hex("Ready\nready body"), false);
    sourcePage(stale_.id, sha256Hex("Stale\nold body"), false);
    // Archived gets an archived source page with empty frontmatter. The test expects wikiStatus
    // "none" for it, the same as Plain, which has no page at all.
    sourcePage(archived_.id, "", true);
    // A non-blank mindmap gives Ready hasMindmap true. Stale's is blank but has a generation time
    // and is still true. Plain's is blank with no time and is false.
    exec("UPDATE kestrabel_kb_article SET mindmap_json = '{\"a\":1}' WHERE id = $1", ready_.id);
    exec(
        "UPDATE kestrabel_kb_article SET mindmap_json = '  ', mindmap_generated_at = now() "
        "WHERE id = $1",
        stale_.id);
    exec("UPDATE kestrabel_kb_article SET mindmap_json = '  ' WHERE id = $1", plain_.id);
    // This registration of an original file on Leaf is what the full tree reports as its
    // sourceType "pdf".
    exec(
        "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
        "source_type, size_bytes, sha256) VALUES ($1, $2, 'uploads/1/x.pdf', 'x.pdf', 'pdf', 1, "
        "'h')",
        leaf_.id, user_);
  }

  // Inserts a source wiki page keyed "source-<article id>". The hash is written padded with
  // spaces, and Ready still reads "ready", so the status reader tolerates the padding. An empty
  // hash leaves the frontmatter as "{}".
  void sourcePage(int64_t article, const std::string& hash, bool archived) {
    std::string fm =
        hash.empty() ? "{}" : core::WriteJSON(core::Json{{"sourceHash", " " + hash + " "}});
    exec(
        "INSERT INTO kestrabel_kb_wiki_page (user_id, knowledge_base_id, page_key, title, kind, "
        "content_md, frontmatter_json, content_hash, archived_at) VALUES ($1, $2, $3, 't', "
        "'source', '', $4, '', CASE WHEN $5 THEN now() END)",
        user_, kb_, "source-" + std::to_string(article), fm, archived);
  }

  // `extra` is raw JSON spliced after the id and must start with a comma. The doubled braces are
  // fmt escapes for literal braces.
  Answer roots(const std::string& extra = "") {
    return call(RootNodes, fmt::format(R"({{"knowledgeBaseId":{}{}}})", kb_, extra));
  }
  static std::vector<std::string> names(const core::Json& list) {
    std::vector<std::string> out;
    for (const core::Json& n : list) out.push_back(n["name"].get<std::string>());
    return out;
  }
  // On a miss, records a test failure and returns a static null value, so the caller's later
  // lookups fail softly instead of crashing.
  static const core::Json& byName(const core::Json& list, std::string_view name) {
    for (const core::Json& n : list) {
      if (n["name"] == name) return n;
    }
    static const core::Json kNone;
    ADD_FAILURE() << "no node " << name;
    return kNone;
  }

  // Folders are kept as plain ids, while articles keep both their article id and their tree node
  // id.
  int64_t kb_ = 0, docs_ = 0, reports_ = 0, sub_ = 0, deep_ = 0;
  Article leaf_, quarterly_, ready_, stale_, archived_, plain_;
};

TEST_F(TreeTest, RootsAreShallowWithStatusAndPaging) {
  Answer a = roots();
  ASSERT_EQ(a.status, 200) << a.raw;
  // Ids come back as strings, not numbers.
  EXPECT_EQ(a.body["knowledgeBaseId"], std::to_string(kb_));
  EXPECT_EQ(a.body["pageNum"], 1);
  EXPECT_EQ(a.body["pageSize"], 20);
  EXPECT_EQ(a.body["totalRootNodes"], 6);
  const core::Json& list = a.body["roots"];
  EXPECT_THAT(names(list),
              ::testing::ElementsAre("Docs", "Reports", "Ready", "Stale", "Archived", "Plain"));
  const core::Json& docs = byName(list, "Docs");
  EXPECT_EQ(docs["hasChildren"], true);
  EXPECT_TRUE(docs["children"].empty());
  EXPECT_EQ(docs["articleId"], nullptr);
  EXPECT_EQ(docs["parentId"], nullptr);
  // Folders carry no status object; only articles do.
  EXPECT_FALSE(docs.contains("status"));
  EXPECT_EQ(byName(list, "Reports")["hasChildren"], false);

  const core::Json& ready = byName(list, "Ready");
  EXPECT_EQ(ready["articleId"], std::to_string(ready_.id));
  EXPECT_EQ(ready["type"], "ARTICLE");
  EXPECT_EQ(ready["sortOrder"], 3);
  EXPECT_EQ(ready["status"], (core::Json{{"hasMindmap", true}, {"wikiStatus", "ready"}}));
  EXPECT_EQ(byName(list, "Stale")["status"],
            (core::Json{{"hasMindmap", true}, {"wikiStatus", "stale"}}));
  EXPECT_EQ(byName(list, "Archived")["status"],
            (core::Json{{"hasMindmap", false}, {"wikiStatus", "none"}}));
  EXPECT_EQ(byName(list, "Plain")["status"],
            (core::Json{{"hasMindmap", false}, {"wikiStatus", "none"}}));
  // sourceType is left out when the article has no registered original file.
  EXPECT_FALSE(ready.contains("sourceType"));

  // Page 2 of size 4 skips the first four roots, leaving the fifth and sixth, Archived and Plain.
  // The total still counts all six.
  Answer page = roots(R"(,"pageNum":2,"pageSize":4,"isAsc":"asc")");
  EXPECT_THAT(names(page.body["roots"]), ::testing::ElementsAre("Archived", "Plain"));
  EXPECT_EQ(page.body["totalRootNodes"], 6);
  // The requested size is echoed unclamped; texts, zero and negatives fall back to defaults.
  Answer big = roots(R"(,"pageSize":500)");
  EXPECT_EQ(big.body["pageSize"], 500);
  // A string pageNum and a negative pageSize both fall back to 1 and 20. With 20 per page, all six
  // roots fit on one page.
  Answer odd = roots(R"(,"pageNum":"2","pageSize":-3)");
  EXPECT_EQ(odd.body["pageNum"], 1);
  EXPECT_EQ(odd.body["pageSize"], 20);
  EXPECT_EQ(odd.body["roots"].size(), 6u);
  // Fractions are truncated: 1.9 becomes 1 and 2.5 becomes 2.
  Answer frac = roots(R"(,"pageNum":1.9,"pageSize":2.5)");
  EXPECT_EQ(frac.body["pageNum"], 1);
  EXPECT_EQ(frac.body["pageSize"], 2);
}

TEST_F(TreeTest, TreeCarriesSubtreesAndSourceTypes) {
  // Here the knowledge base id is sent as a JSON string, and it is accepted.
  Answer a = call(TreeNodes, fmt::format(R"({{"knowledgeBaseId":"{}"}})", kb_));
  ASSERT_EQ(a.status, 200) << a.raw;
  const core::Json& docs = byName(a.body["roots"], "Docs");
  EXPECT_THAT(names(docs["children"]), ::testing::ElementsAre("Sub", "Quarterly report"));
  // Walks the first child three times: Docs, then Sub, then Deep, then Leaf.
  const core::Json& leaf = docs["children"][0]["children"][0]["children"][0];
  EXPECT_EQ(leaf["name"], "Leaf");
  EXPECT_EQ(leaf["parentId"], std::to_string(deep_));
  EXPECT_EQ(leaf["sourceType"], "pdf");
  EXPECT_EQ(leaf["hasChildren"], false);
  EXPECT_TRUE(leaf["children"].is_array());
}

TEST_F(TreeTest, KeywordKeepsMatchesAndTheirAncestors) {
  // The keyword is trimmed and matched without regard to case. It matches "Reports" and "Quarterly
  // report", so two roots remain.
  Answer a = call(TreeNodes, fmt::format(R"({{"knowledgeBaseId":{},"keyword":" REPORT "}})", kb_));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["totalRootNodes"], 2);
  const core::Json& docs = byName(a.body["roots"], "Docs");
  EXPECT_THAT(names(docs["children"]), ::testing::ElementsAre("Quarterly report"));
  const core::Json& reports = byName(a.body["roots"], "Reports");
  EXPECT_EQ(reports["hasChildren"], false);

  // Roots are made shallow after filtering, so hasChildren tells of the filtered tree.
  Answer r = roots(R"(,"keyword":"ready")");
  EXPECT_THAT(names(r.body["roots"]), ::testing::ElementsAre("Ready"));
  // Leaf matches three levels down, so Docs survives as its ancestor and still has children.
  Answer deep = roots(R"(,"keyword":"leaf")");
  EXPECT_EQ(byName(deep.body["roots"], "Docs")["hasChildren"], true);
  Answer none = roots(R"(,"keyword":"quarterly")");
  ASSERT_EQ(none.body["roots"].size(), 1u);
  EXPECT_EQ(none.body["roots"][0]["hasChildren"], true);

  // A keyword of only spaces applies no filter. The length limit admits exactly 200 characters and
  // refuses 201.
  EXPECT_EQ(roots(R"(,"keyword":"   ")").body["totalRootNodes"], 6);
  expectError(roots(R"(,"keyword":")" + std::string(201, 'k') + "\""), 400,
              "keyword 长度不能超过 200");
  EXPECT_EQ(roots(R"(,"keyword":")" + std::string(200, 'k') + "\"").status, 200);
}

TEST_F(TreeTest, SiblingsOrderBySortOrderThenID) {
  int64_t kb = newKB("ties");
  // Both folders share sort order 1. The one created first sorts first even though its name sorts
  // later, so ties break by id.
  int64_t first = newFolder(kb, std::nullopt, "second-by-name", 1);
  newFolder(kb, std::nullopt, "a-first-by-name", 1);
  Answer a = call(RootNodes, fmt::format(R"({{"knowledgeBaseId":{}}})", kb));
  ASSERT_EQ(a.body["roots"].size(), 2u);
  EXPECT_EQ(a.body["roots"][0]["id"], std::to_string(first));

  int64_t empty = newKB("empty");
  // An empty knowledge base yields a total of 0 and an empty array rather than null.
  Answer e = call(RootNodes, fmt::format(R"({{"knowledgeBaseId":{}}})", empty));
  EXPECT_EQ(e.body["totalRootNodes"], 0);
  EXPECT_TRUE(e.body["roots"].is_array() && e.body["roots"].empty());

  // Another user's knowledge base answers 404, not an empty list.
  int64_t theirs = newKB("theirs", other_);
  expectError(call(RootNodes, fmt::format(R"({{"knowledgeBaseId":{}}})", theirs)), 404,
              "知识库不存在");
  // A missing knowledgeBaseId is refused with 400.
  expectError(call(TreeNodes, "{}"), 400, "ID 必须是正整数");
}

TEST_F(TreeTest, ChildNodes) {
  Answer a =
      call(ChildNodes, fmt::format(R"({{"knowledgeBaseId":{},"parentId":"{}"}})", kb_, docs_));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["parentId"], std::to_string(docs_));
  EXPECT_THAT(names(a.body["nodes"]), ::testing::ElementsAre("Sub", "Quarterly report"));
  EXPECT_EQ(a.body["nodes"][0]["hasChildren"], true);
  EXPECT_TRUE(a.body["nodes"][0]["children"].empty());
  EXPECT_EQ(a.body["nodes"][1]["status"]["wikiStatus"], "none");

  // A malformed parent means the root.
  Answer root = call(ChildNodes, fmt::format(R"({{"knowledgeBaseId":{},"parentId":"abc"}})", kb_));
  EXPECT_EQ(root.body["parentId"], nullptr);
  EXPECT_EQ(root.body["nodes"].size(), 6u);

  // An article's node, or a folder from another knowledge base, is refused with 400. Only an id
  // that matches no node gives 404.
  expectError(
      call(ChildNodes, fmt::format(R"({{"knowledgeBaseId":{},"parentId":{}}})", kb_, ready_.node)),
      400, "父节点必须是当前知识库下的文件夹");
  int64_t other_kb = newKB("other");
  int64_t other_folder = newFolder(other_kb, std::nullopt, "X", 1);
  expectError(
      call(ChildNodes, fmt::format(R"({{"knowledgeBaseId":{},"parentId":{}}})", kb_, other_folder)),
      400, "父节点必须是当前知识库下的文件夹");
  expectError(call(ChildNodes, fmt::format(R"({{"knowledgeBaseId":{},"parentId":999999}})", kb_)),
              404, "节点不存在");
}

TEST_F(TreeTest, DetailNodeHasPathAndArticle) {
  Answer leaf =
      call(DetailNode, fmt::format(R"({{"knowledgeBaseId":{},"nodeId":{}}})", kb_, leaf_.node));
  ASSERT_EQ(leaf.status, 200) << leaf.raw;
  // The path joins the names from the root down with " / ".
  EXPECT_EQ(leaf.body, (core::Json{{"knowledgeBaseId", std::to_string(kb_)},
                                   {"nodeId", std::to_string(leaf_.node)},
                                   {"parentId", std::to_string(deep_)},
                                   {"type", "ARTICLE"},
                                   {"name", "Leaf"},
                                   {"path", "Docs / Sub / Deep / Leaf"},
                                   {"articleId", std::to_string(leaf_.id)}}));
  Answer docs =
      call(DetailNode, fmt::format(R"({{"knowledgeBaseId":{},"nodeId":{}}})", kb_, docs_));
  EXPECT_EQ(docs.body["articleId"], nullptr);
  EXPECT_EQ(docs.body["path"], "Docs");
  EXPECT_EQ(docs.body["parentId"], nullptr);

  int64_t other_kb = newKB("other");
  int64_t elsewhere = newFolder(other_kb, std::nullopt, "X", 1);
  // For details, a node of another knowledge base is 404, unlike ChildNodes' 400.
  expectError(
      call(DetailNode, fmt::format(R"({{"knowledgeBaseId":{},"nodeId":{}}})", kb_, elsewhere)), 404,
      "节点不存在");
  expectError(call(DetailNode, fmt::format(R"({{"knowledgeBaseId":{}}})", kb_)), 400,
              "ID 必须是正整数");
}

}  // namespace
}  // namespace navoq::kb
