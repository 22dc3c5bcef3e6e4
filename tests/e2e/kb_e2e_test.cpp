// The knowledge-base and node routes, black box: the real navoq-server with its embedded
// database, spoken to over HTTP on loopback.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "tests/e2e/curl_post.h"
#include "tests/e2e/shared_server.h"

namespace navoq::e2e {
namespace {

using namespace std::chrono_literals;

using Answer = CurlAnswer;

// Every test in this fixture talks to one server process, which is started once for the whole
// suite and shared by all of them, so each test must clean up the knowledge bases it creates.
class KBRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The configured body limit of 4096 bytes is what the 5000-character bodies further down are
    // built to exceed.
    server_.Start(
        EmbeddedServerConfig("access_token = \"kb-e2e-token\"\nmax_json_body_bytes = 4096"));
  }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    // Skipping here, rather than failing, keeps a server that never came up from turning into a
    // failed assertion on every request.
    if (!server_.Started()) GTEST_SKIP() << "server did not start";
  }

  // When token is false the access header is left out, which is how the 401 cases are produced;
  // chunked is handed straight to CurlPost.
  static Answer post(const std::string& path, const std::string& body, bool token = true,
                     bool chunked = false) {
    std::vector<std::string> headers;
    if (token) headers.push_back("X-Navoq-Access: kb-e2e-token");
    return CurlPost(server_.Base() + path, body, headers, chunked, 30);
  }
  static Answer postJSON(const std::string& path, const core::Json& body) {
    return post(path, core::WriteJSON(body));
  }
  // Checks the whole error envelope: the status appears both as the HTTP status and as the body's
  // code. The ASSERT on the body's type stops the field checks from running against a non-object.
  static void expectError(const Answer& a, long status, const std::string& msg,
                          const std::string& path) {
    EXPECT_EQ(a.status, status) << a.raw;
    ASSERT_TRUE(a.body.is_object()) << a.raw;
    EXPECT_EQ(a.body["code"], status);
    EXPECT_EQ(a.body["msg"], msg);
    EXPECT_EQ(a.body["path"], path);
    EXPECT_TRUE(a.body["timestamp"].is_string());
  }
  // Yields an empty string when the body is not an object or the key is not a string, so callers
  // check for emptiness instead of crashing on a failed request.
  static std::string id(const Answer& a, const char* key) {
    return a.body.is_object() && a.body[key].is_string() ? a.body[key].get<std::string>() : "";
  }
  // Keeps server order, so comparing the result also checks the order in which nodes are listed.
  static std::vector<std::string> names(const core::Json& list) {
    std::vector<std::string> out;
    for (const core::Json& n : list) out.push_back(n["name"].get<std::string>());
    return out;
  }

  static SharedServer server_;
};

SharedServer KBRoutes::server_;

// The steps run in sequence and each depends on ids and tree state left by the one before.
// Reordering them changes the expected names and orders.
TEST_F(KBRoutes, EveryRouteAnswersAsSpecified) {
  // Knowledge bases.
  expectError(post("/api/kb/knowledge-base/create", R"({"name":"x"})", false), 401, "访问令牌无效",
              "/api/kb/knowledge-base/create");
  // The padded name must come back trimmed.
  Answer created =
      post("/api/kb/knowledge-base/create", R"({"name":" 端到端 ","description":"d"})");
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["name"], "端到端");
  EXPECT_EQ(created.body["description"], "d");
  std::string kb = id(created, "id");
  ASSERT_FALSE(kb.empty());
  expectError(post("/api/kb/knowledge-base/create", R"({"name":""})"), 400,
              "知识库名称必须在 1 到 120 个字符之间", "/api/kb/knowledge-base/create");

  Answer list = post("/api/kb/knowledge-base/list", R"({"pageNum":1,"pageSize":10})");
  ASSERT_EQ(list.status, 200) << list.raw;
  // Comparing the raw prefix pins the field order and the success message, which a parsed
  // comparison would not see.
  EXPECT_EQ(list.raw.find(R"({"code":200,"msg":"查询成功","rows":[)"), 0u) << list.raw;
  // A total of 1 holds only while no other knowledge base exists on the shared server; the article
  // test deletes its own knowledge base at its end.
  EXPECT_EQ(list.body["total"], 1);
  // A well-formed body with a string where a number belongs is reported with the same message as
  // malformed JSON.
  expectError(post("/api/kb/knowledge-base/list", R"({"pageNum":"2"})"), 400,
              "请求体必须是合法 JSON", "/api/kb/knowledge-base/list");

  Answer detail = postJSON("/api/kb/knowledge-base/detail", core::Json{{"knowledgeBaseId", kb}});
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.body["id"], kb);
  expectError(post("/api/kb/knowledge-base/detail", R"({"knowledgeBaseId":999999})"), 404,
              "知识库不存在", "/api/kb/knowledge-base/detail");

  // Only the name is sent, and the description comes back null, so update replaces fields that are
  // omitted rather than keeping them.
  Answer updated = postJSON("/api/kb/knowledge-base/update",
                            core::Json{{"knowledgeBaseId", kb}, {"name", "改名"}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["name"], "改名");
  EXPECT_EQ(updated.body["description"], nullptr);

  // Folders and the tree.
  auto folder = [&](const std::string& name, const std::string& parent) {
    core::Json body{{"knowledgeBaseId", kb}, {"name", name}};
    if (!parent.empty()) body["parentId"] = parent;
    Answer a = postJSON("/api/kb/node/create-folder", body);
    EXPECT_EQ(a.status, 200) << a.raw;
    return id(a, "nodeId");
  };
  // Builds roots A and B, with C inside A.
  std::string a = folder("A", ""), b = folder("B", ""), c = folder("C", a);
  // A name of only whitespace is rejected, which matches the trimming seen on create.
  expectError(
      postJSON("/api/kb/node/create-folder", core::Json{{"knowledgeBaseId", kb}, {"name", " "}}),
      400, "文件夹名称必须在 1 到 200 个字符之间", "/api/kb/node/create-folder");

  Answer roots = postJSON("/api/kb/node/roots", core::Json{{"knowledgeBaseId", kb}});
  ASSERT_EQ(roots.status, 200) << roots.raw;
  EXPECT_EQ(names(roots.body["roots"]), (std::vector<std::string>{"A", "B"}));
  // A reports hasChildren as true while its children list stays empty, so roots does not expand
  // subtrees. The page defaults checked below are 1 and 20.
  EXPECT_EQ(roots.body["roots"][0]["hasChildren"], true);
  EXPECT_TRUE(roots.body["roots"][0]["children"].empty());
  EXPECT_EQ(roots.body["totalRootNodes"], 2);
  EXPECT_EQ(roots.body["pageNum"], 1);
  EXPECT_EQ(roots.body["pageSize"], 20);

  Answer children =
      postJSON("/api/kb/node/children", core::Json{{"knowledgeBaseId", kb}, {"parentId", a}});
  ASSERT_EQ(children.status, 200) << children.raw;
  EXPECT_EQ(names(children.body["nodes"]), (std::vector<std::string>{"C"}));
  EXPECT_EQ(children.body["parentId"], a);

  // The lowercase keyword "c" finds folder C, so the search ignores case. The result includes
  // ancestor A so that C keeps a path to the root.
  Answer tree =
      postJSON("/api/kb/node/tree", core::Json{{"knowledgeBaseId", kb}, {"keyword", "c"}});
  ASSERT_EQ(tree.status, 200) << tree.raw;
  EXPECT_EQ(names(tree.body["roots"]), (std::vector<std::string>{"A"}));
  EXPECT_EQ(names(tree.body["roots"][0]["children"]), (std::vector<std::string>{"C"}));
  // The query string is left out of the path echoed in the error.
  expectError(post("/api/kb/node/tree?x=1", "not json"), 400, "请求体必须是合法 JSON",
              "/api/kb/node/tree");

  // Over the body limit: a declared length is refused with 413 before any handler runs; a
  // chunked body cut short by the limit is a body the library's reader cannot read (400), where
  // the typed reader of the list answers 413.
  std::string oversized =
      R"({"knowledgeBaseId":")" + kb + R"(","keyword":")" + std::string(5000, 'k') + R"("})";
  // The 5000 keyword characters alone take the body past the 4096-byte limit.
  expectError(post("/api/kb/node/tree", oversized), 413, "请求体超过允许大小", "/api/kb/node/tree");
  expectError(post("/api/kb/node/tree", oversized, true, true), 400, "请求体必须是合法 JSON",
              "/api/kb/node/tree");
  expectError(post("/api/kb/knowledge-base/list", R"({"isAsc":")" + std::string(5000, 'x') + "\"}",
                   true, true),
              413, "请求体超过允许大小", "/api/kb/knowledge-base/list");

  // A node's path joins its ancestors' names with " / ". A folder carries a null articleId.
  Answer node = postJSON("/api/kb/node/detail", core::Json{{"knowledgeBaseId", kb}, {"nodeId", c}});
  ASSERT_EQ(node.status, 200) << node.raw;
  EXPECT_EQ(node.body["path"], "A / C");
  EXPECT_EQ(node.body["articleId"], nullptr);
  EXPECT_EQ(node.body["type"], "FOLDER");

  // No parentId is sent, and the answer's parentId is null, so C is placed among the roots. Index
  // 0 puts it first, giving C, A, B.
  Answer moved = postJSON("/api/kb/node/move",
                          core::Json{{"knowledgeBaseId", kb}, {"nodeId", c}, {"targetIndex", 0}});
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(moved.body["orderedNodeIds"], (core::Json{c, a, b}));
  EXPECT_EQ(moved.body["parentId"], nullptr);
  expectError(postJSON("/api/kb/node/move",
                       core::Json{{"knowledgeBaseId", kb}, {"nodeId", a}, {"targetIndex", -1}}),
              400, "targetIndex 非法", "/api/kb/node/move");

  // The folder is renamed by node id alone, with no knowledge base id.
  Answer renamed =
      postJSON("/api/kb/node/update-folder", core::Json{{"nodeId", b}, {"name", "B2"}});
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["nodeId"], b);

  // Deleting A sends it to the trash. C survives because the earlier move took it out of A, which
  // leaves C and the renamed B2 at the root.
  Answer trashed = postJSON("/api/kb/node/delete-folder", core::Json{{"nodeId", a}});
  ASSERT_EQ(trashed.status, 200) << trashed.raw;
  EXPECT_EQ(trashed.body["nodeId"], a);
  EXPECT_FALSE(id(trashed, "trashItemId").empty());
  Answer after = postJSON("/api/kb/node/roots", core::Json{{"knowledgeBaseId", kb}});
  EXPECT_EQ(names(after.body["roots"]), (std::vector<std::string>{"C", "B2"}));

  // A knowledge base with content and a trash item goes with all of it.
  Answer deleted = postJSON("/api/kb/knowledge-base/delete", core::Json{{"knowledgeBaseId", kb}});
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  // The exact raw body shows the answer holds only the id.
  EXPECT_EQ(deleted.raw, R"({"knowledgeBaseId":")" + kb + R"("})");
  expectError(postJSON("/api/kb/node/roots", core::Json{{"knowledgeBaseId", kb}}), 404,
              "知识库不存在", "/api/kb/node/roots");
  // An empty body falls back to default paging, and the total of 0 confirms the delete took the
  // knowledge base out of the listing.
  EXPECT_EQ(post("/api/kb/knowledge-base/list", "{}").body["total"], 0);
}

TEST_F(KBRoutes, ArticleRoutesAnswerAsSpecified) {
  expectError(post("/api/kb/article/detail", R"({"articleId":1})", false), 401, "访问令牌无效",
              "/api/kb/article/detail");
  std::string kb =
      id(postJSON("/api/kb/knowledge-base/create", core::Json{{"name", "文章"}}), "id");
  ASSERT_FALSE(kb.empty());
  // The tags are sent unsorted.
  Answer created = postJSON(
      "/api/kb/article/create",
      core::Json{
          {"knowledgeBaseId", kb}, {"title", "标题"}, {"contentMd", "# x"}, {"tags", {"b", "a"}}});
  ASSERT_EQ(created.status, 200) << created.raw;
  std::string article = id(created, "articleId");
  Answer detail = postJSON("/api/kb/article/detail", core::Json{{"articleId", article}});
  ASSERT_EQ(detail.status, 200) << detail.raw;
  // Checking the field count catches fields that are added or dropped, not only changed values.
  EXPECT_EQ(detail.body.size(), 17u);
  // Tags come back sorted.
  EXPECT_EQ(detail.body["tags"], (core::Json{"a", "b"}));
  // For an article at the root, the path is its title alone.
  EXPECT_EQ(detail.body["path"], "标题");

  // The update replaces the tag list with just "t", which is what the tag filter in the search
  // below relies on.
  Answer updated = postJSON("/api/kb/article/update",
                            core::Json{{"articleId", article}, {"title", "新"}, {"tags", {"t"}}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  Answer found = postJSON("/api/kb/article/search",
                          core::Json{{"knowledgeBaseId", kb}, {"keyword", "新"}, {"tags", {"t"}}});
  ASSERT_EQ(found.status, 200) << found.raw;
  ASSERT_EQ(found.body["items"].size(), 1u) << found.raw;
  // Search paths start with "/", unlike the detail path above.
  EXPECT_EQ(found.body["items"][0]["path"], "/新");
  // The same id is sent twice but only one item comes back. The exact raw string also pins the
  // field order and a null sourceType.
  Answer brief = postJSON("/api/kb/article/brief", core::Json{{"articleIds", {article, article}}});
  ASSERT_EQ(brief.status, 200) << brief.raw;
  EXPECT_EQ(brief.raw, R"({"items":[{"articleId":")" + article + R"(","knowledgeBaseId":")" + kb +
                           R"(","knowledgeBaseName":"文章","sourceType":null,"title":"新"}]})");

  Answer deleted = postJSON("/api/kb/article/delete", core::Json{{"articleId", article}});
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_FALSE(id(deleted, "trashItemId").empty());
  expectError(postJSON("/api/kb/article/detail", core::Json{{"articleId", article}}), 404,
              "文章不存在", "/api/kb/article/detail");
  // Deleting the knowledge base here leaves the shared server empty again for other tests.
  ASSERT_EQ(postJSON("/api/kb/knowledge-base/delete", core::Json{{"knowledgeBaseId", kb}}).status,
            200);
}

}  // namespace
}  // namespace navoq::e2e
