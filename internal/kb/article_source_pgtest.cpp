// The original-file registry on a real database and a real storage directory: storing and
// reading registrations, locators of moved blocks, the state of the file at its origin, relinking,
// and serving the original with its headers, ranges and conditions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "internal/auth/user.h"
#include "internal/httpx/serve_file.h"
#include "internal/kb/article_revision.h"
#include "internal/kb/article_source.h"
#include "internal/kb/helpers.h"
#include "internal/kb/kb_fixture_test.h"
#include "internal/storage/storage.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace navoq::kb {
namespace {

using testing::Answer;

// Binary mode writes the bytes unchanged. An existing file is truncated, so a test can rewrite an
// origin with other content or size.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Sets both access and modification time to whole seconds `sec`, so originState sees a chosen
// time; a failing call fails the test at once.
void setMTime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Each test gets the database fixture, storage pointed at a fresh directory, one knowledge base
// and one article, whose id the requests use.
class ArticleSourceTest : public testing::KBTest {
 protected:
  void SetUp() override {
    KBTest::SetUp();
    // Storage must point at store_ before any object is written, because registerOriginal writes
    // objects and the file handler reads them back from there.
    storage::Configure(store_.path());
    kb_ = newKB("k");
    article_ = newArticle(kb_, std::nullopt, "A", 1, "# A\n\nbody").id;
  }

  // Stores `data` as the object `key` and registers it for the article.
  void registerOriginal(std::string_view key, std::string_view file_name, std::string_view data,
                        std::optional<std::string> origin = std::nullopt,
                        std::optional<core::Time> origin_time = std::nullopt) {
    // The 1 << 20 byte bound is far above every payload here, so this write fails only if the
    // store itself fails.
    ASSERT_TRUE(storage::WriteObjectBounded(ctx(), key, data, "", 1 << 20));
    articleSource s;
    s.ObjectKey = std::string(key);
    s.FileName = std::string(file_name);
    s.SourceType = "pdf";
    s.SizeBytes = static_cast<int64_t>(data.size());
    // Size and hash are taken from the same bytes that were stored, so detail answers and origin
    // checks compare against the real object.
    s.SHA256 = sha256Hex(data);
    s.PageCount = 1;
    s.OriginPath = std::move(origin);
    s.OriginModifiedAt = origin_time;
    // Registered as user_, so requests made as other_ see the article as having no original.
    auto st = insertArticleSource(ctx(), db::Pool(), user_, article_, s);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Loads the fixture article's registration as user_; a missing row or failed load records a test
  // failure and returns a default row so the caller can go on.
  articleSourceRow row() {
    auto r = loadArticleSource(ctx(), db::Pool(), user_, article_);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : articleSourceRow{};
  }

  // Builds the request as routing would: path with the id, the articleId route parameter, the
  // given headers, and a user in the context (user_ unless `user` is nonzero). The response is
  // recorded in memory.
  navoq::testing::RecordingWriter serve(
      std::string id, std::string method = "GET",
      std::vector<std::pair<std::string, std::string>> headers = {}, int64_t user = 0) {
    auto req = navoq::testing::MakeRequest(method, "/api/kb/article/source/file/" + id);
    // The handler reads the id from the route parameter, so invalid ids are tested through this
    // value, not through the path.
    req->SetParam("articleId", id);
    for (auto& [k, v] : headers) req->MutableHeader().Set(k, v);
    auto u = std::make_shared<auth::User>();
    u->ID = user ? user : user_;
    req->SetContext(core::WithValue(req->Context(), auth::kUserKey, auth::UserPtr(u)));
    navoq::testing::RecordingWriter w;
    ServeArticleSourceFile(*req, w);
    return w;
  }

  // store_ holds stored objects; home_ stands for the user's own files that origin paths point at.
  navoq::testing::TempDir store_{"navoq-kb-store"};
  navoq::testing::TempDir home_{"navoq-kb-home"};
  int64_t kb_ = 0;
  int64_t article_ = 0;
};

TEST_F(ArticleSourceTest, StoresAndReadsRegistrations) {
  // Job id 0 is stored as NULL; no entries write no block rows.
  registerOriginal("uploads/1/a.pdf", "报告.pdf", "%PDF-1.4 x");
  // registerOriginal leaves ImportJobID unset, so this count checks that the default is stored as
  // NULL.
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article_source WHERE import_job_id IS NULL"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM kestrabel_kb_article_source_block"), 0);
  // The id is sent here as a JSON string and later as a number; both forms are accepted.
  core::Json d = call(ArticleSourceDetail, fmt::format(R"({{"articleId":"{}"}})", article_)).body;
  const core::Json& s = d["source"];
  // Exactly twelve members, so adding or dropping a member of the detail answer fails here.
  EXPECT_EQ(s.size(), 12u) << d;
  EXPECT_EQ(s["articleId"], std::to_string(article_));
  EXPECT_EQ(s["fileName"], "报告.pdf");
  // 10 is the byte length of "%PDF-1.4 x".
  EXPECT_EQ(s["sizeBytes"], 10);
  EXPECT_EQ(s["sha256"], sha256Hex("%PDF-1.4 x"));
  // mapped is false because this registration has no block entries.
  EXPECT_EQ(s["mapped"], false);
  EXPECT_EQ(s["url"], "/api/kb/article/source/file/" + std::to_string(article_));
  EXPECT_TRUE(s["originPath"].is_null());
  EXPECT_TRUE(s["sourceUrl"].is_null());
  EXPECT_TRUE(core::ParseRFC3339(s["createdAt"].get<std::string>()).has_value()) << s;

  // Another user's article, or one without an original, answers null.
  EXPECT_TRUE(call(ArticleSourceDetail, fmt::format(R"({{"articleId":{}}})", article_), other_)
                  .body["source"]
                  .is_null());
  // Zero is refused with 400, unlike a foreign article, which answers null.
  expectError(call(ArticleSourceDetail, R"({"articleId":0})"), 400, "ID 必须是正整数");

  // Entries go in with one statement, in order, locators as stored JSON.
  int64_t second = newArticle(kb_, std::nullopt, "B", 2, "").id;
  articleSource s2;
  s2.ObjectKey = "uploads/1/b.xlsx";
  s2.FileName = "b.xlsx";
  s2.SourceType = "xlsx";
  s2.ImportJobID = 42;
  // Each entry is block index, hash and locator; unset locator fields are not written, as the
  // expected JSON shows.
  s2.Entries = {{0, "aaaa", {.Sheet = "Q1"}}, {3, "bbbb", {.Sheet = "Q1", .Row = 2, .Cols = 3}}};
  ASSERT_TRUE(insertArticleSource(ctx(), db::Pool(), user_, second, s2));
  // Ordering inside string_agg makes the text independent of row order; key order and spacing are
  // the database's text form of the stored locator, not the insertion order.
  EXPECT_EQ(text("SELECT string_agg(block_index || ':' || locator::text, ' ' ORDER BY block_index) "
                 "FROM kestrabel_kb_article_source_block WHERE article_id = $1",
                 second),
            R"(0:{"sheet": "Q1"} 3:{"row": 2, "cols": 3, "sheet": "Q1"})");
  auto back = loadArticleSource(ctx(), db::Pool(), user_, second);
  ASSERT_TRUE(back && *back);
  // BlockCount counts the two block rows written above.
  EXPECT_EQ((*back)->BlockCount, 2);
  EXPECT_EQ(
      scalar("SELECT import_job_id FROM kestrabel_kb_article_source WHERE article_id = $1", second),
      42);
}

TEST_F(ArticleSourceTest, PreparesRegistrationsFromImports) {
  // The object is stored without the "s4key:" prefix the job's SourceKey carries; the ObjectKey
  // expected below shows the prefix is removed.
  ASSERT_TRUE(storage::WriteObjectBounded(ctx(), "uploads/1/doc", "not really a pdf", "", 1 << 20));
  taskqueue::DocumentImportJob job;
  job.ID = 9;
  job.FileName = "Doc.PDF";
  job.SourceType = "PDF";
  job.SourceKey = "s4key:uploads/1/doc";
  job.OriginPath = "/home/me/Doc.PDF";
  std::vector<taskqueue::DocumentImportPage> pages(2);
  pages[0].PageNo = 1;
  pages[0].Markdown = "# Title\n\nfirst page text\n";
  pages[1].PageNo = 2;
  pages[1].Markdown = "second page text";
  // The article text the import produced: the two pages' Markdown joined by a blank line.
  const std::string merged = "# Title\n\nfirst page text\n\nsecond page text\n";

  // An upper-case PDF still gets its map; an unreadable text layer leaves page-only locators.
  auto s = prepareArticleSource(ctx(), job, pages, merged);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ObjectKey, "uploads/1/doc");
  EXPECT_EQ(s->SourceType, "PDF");
  // Size and hash come from the stored object's 16 bytes, not from the pages.
  EXPECT_EQ(s->SHA256, sha256Hex("not really a pdf"));
  EXPECT_EQ(s->SizeBytes, 16);
  EXPECT_EQ(s->PageCount, 2);
  EXPECT_EQ(s->ImportJobID, 9);
  EXPECT_EQ(s->OriginPath, "/home/me/Doc.PDF");
  // Three entries, matching the three blocks of `merged`; with the text layer unreadable they
  // carry only their page.
  ASSERT_EQ(s->Entries.size(), 3u);
  EXPECT_EQ(s->Entries[0].Locator, (sourcemap::Locator{.Page = 1}));
  EXPECT_EQ(s->Entries[2].Locator, (sourcemap::Locator{.Page = 2}));

  // A spreadsheet gets sheet and row locators, other documents none.
  job.SourceType = "csv";
  // The table gives two entries; the data row's locator is row 2 with 2 columns.
  s = prepareArticleSource(ctx(), job, {}, "| a | b |\n| --- | --- |\n| 1 | 2 |\n");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Entries.size(), 2u);
  EXPECT_EQ(s->Entries[1].Locator, (sourcemap::Locator{.Row = 2, .Cols = 2}));
  // With no pages passed, PageCount is 0.
  EXPECT_EQ(s->PageCount, 0);
  job.SourceType = "docx";
  s = prepareArticleSource(ctx(), job, {}, merged);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Entries.empty());

  // No original: imported Markdown, no stored key, an object that cannot be read.
  job.SourceType = "md";
  // Markdown gets no registration even though pages and a stored object exist.
  EXPECT_FALSE(prepareArticleSource(ctx(), job, pages, merged));
  job.SourceType = "pdf";
  job.SourceKey.reset();
  // Without a SourceKey there is no object to register.
  EXPECT_FALSE(prepareArticleSource(ctx(), job, pages, merged));
  job.SourceKey = "uploads/1/missing";
  // A key whose object was never written also yields nothing instead of an error.
  EXPECT_FALSE(prepareArticleSource(ctx(), job, pages, merged));
}

TEST_F(ArticleSourceTest, TargetsTakeTheNearestBlockOfTheSameHash) {
  registerOriginal("uploads/1/a.pdf", "a.pdf", "x");
  // Hash h sits at indexes 2 and 9, hash g at 12 and 16, each with its own page, so the page in a
  // target shows which row won.
  exec(
      "INSERT INTO kestrabel_kb_article_source_block VALUES ($1, 2, 'h', '{\"page\":1}'), "
      "($1, 9, 'h', '{\"page\":4}'), ($1, 12, 'g', '{\"page\":5}'), ($1, 16, 'g', '{\"page\":6}')",
      article_);
  std::vector<sourcemap::Block> blocks(4);
  // Index 8 with hash h: distances 6 to index 2 and 1 to index 9, so page 4 wins.
  blocks[0] = {.Index = 8, .Plain = "p", .Hash = "h"};
  blocks[1] = {.Index = 14, .Plain = "q", .Hash = "g"};  // 12 and 16 are as near: the lower wins
  // No row has hash "none", so no locator; the 2100-character text comes back cut to 2000.
  blocks[2] = {.Index = 1, .Plain = std::string(2100, 'z'), .Hash = "none"};
  // Index 0 with hash h is nearer to 2 than to 9, giving page 1; an empty Plain still resolves.
  blocks[3] = {.Index = 0, .Plain = "", .Hash = "h"};
  auto targets = resolveSourceTargets(ctx(), db::Pool(), article_, blocks);
  ASSERT_TRUE(targets) << targets.error().Text();
  ASSERT_EQ(targets->size(), 4u);
  EXPECT_EQ((*targets)[0].Locator->Page, 4);
  EXPECT_EQ((*targets)[1].Locator->Page, 5);
  EXPECT_FALSE((*targets)[2].Locator);
  EXPECT_EQ((*targets)[2].Text.size(), 2000u);
  EXPECT_EQ((*targets)[3].Locator->Page, 1);
  // A target without a locator writes no focus member.
  EXPECT_EQ(core::WriteJSON(sourceTargetJSON((*targets)[2])).find("focus"), std::string::npos);

  // A stored locator that is not one fails the call rather than answering a wrong place.
  exec("UPDATE kestrabel_kb_article_source_block SET locator = '[1]' WHERE block_index = 2");
  EXPECT_FALSE(resolveSourceTargets(ctx(), db::Pool(), article_, blocks));
  // An empty block list answers an empty list, not an error.
  EXPECT_TRUE(resolveSourceTargets(ctx(), db::Pool(), article_, {})->empty());
}

TEST_F(ArticleSourceTest, OriginStates) {
  const std::string data = "original bytes";
  std::string path = home_.Join("doc.pdf");
  writeFile(path, data);
  setMTime(path, 1700000000);
  articleSourceRow r;
  r.SizeBytes = static_cast<int64_t>(data.size());
  r.SHA256 = sha256Hex(data);
  // Without an OriginPath the state is "unknown" and the file is never read.
  EXPECT_EQ(originState(r), "unknown");
  r.OriginPath = path;
  // No recorded time, so the size and hash of the file decide.
  EXPECT_EQ(originState(r), "unchanged");  // by content
  setMTime(path, 1800000000);
  EXPECT_EQ(originState(r), "unchanged");  // a new time, the same bytes
  // A recorded time that matches spares the hashing: a wrong hash is not noticed.
  r.OriginModifiedAt = core::Time::FromUnixSeconds(1800000000);
  r.SHA256 = sha256Hex("other");
  EXPECT_EQ(originState(r), "unchanged");
  r.OriginModifiedAt.reset();
  // With the recorded time gone, the hash is compared again and no longer matches.
  EXPECT_EQ(originState(r), "modified");  // same size, other content
  r.SHA256 = sha256Hex(data);
  writeFile(path, data + "!");
  // The file is now 15 bytes against the 14 recorded.
  EXPECT_EQ(originState(r), "modified");  // another size
  r.OriginPath = home_.path();
  EXPECT_EQ(originState(r), "missing");  // a directory
  ::unlink(path.c_str());
  r.OriginPath = path;
  // A deleted file is "missing" just like a directory.
  EXPECT_EQ(originState(r), "missing");
}

TEST_F(ArticleSourceTest, OriginAndRelink) {
  const std::string data = "same";
  std::string path = home_.Join("a.pdf");
  writeFile(path, data);
  // The origin path is set but no modification time is recorded.
  registerOriginal("uploads/1/a.pdf", "a.pdf", data, path);
  int64_t folder = newFolder(kb_, std::nullopt, "F", 2);
  // Moves the article's node into a folder so parentNodeId is that folder.
  exec(
      "UPDATE kestrabel_kb_node SET parent_id = $1 WHERE id = "
      "(SELECT node_id FROM kestrabel_kb_article WHERE id = $2)",
      folder, article_);
  std::string body = fmt::format(R"({{"articleId":{}}})", article_);
  Answer o = call(ArticleSourceOrigin, body);
  ASSERT_EQ(o.status, 200) << o.raw;
  EXPECT_EQ(o.body["originPath"], path);
  EXPECT_EQ(o.body["state"], "unchanged");
  // Ids come back as JSON strings.
  EXPECT_EQ(o.body["knowledgeBaseId"], std::to_string(kb_));
  EXPECT_EQ(o.body["parentNodeId"], std::to_string(folder));
  // Another user gets 404 for the origin, not a null answer.
  expectError(call(ArticleSourceOrigin, body, other_), 404, "文章没有关联原件");

  auto relink = [&](std::string_view p) {
    return call(ArticleSourceRelink,
                core::WriteJSON(core::Json{{"articleId", article_}, {"path", p}}));
  };
  // A relative path and a whitespace-only path both get the absolute-path refusal.
  expectError(relink("a.pdf"), 400, "必须提供本机文件的绝对路径");
  expectError(relink("  "), 400, "必须提供本机文件的绝对路径");
  // An existing directory and a missing file both get the not-exists refusal.
  expectError(relink(home_.path()), 400, "所选文件不存在");
  expectError(relink(home_.Join("none.pdf")), 400, "所选文件不存在");

  // A copy with other content is accepted, with its time left unknown.
  std::string copy = home_.Join("copy.pdf");
  writeFile(copy, "diff");
  // Surrounding spaces are trimmed: the stored path is `copy` without them.
  Answer r = relink(" " + copy + " ");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The answer has exactly these two members.
  EXPECT_EQ(r.body, (core::Json{{"originPath", copy}, {"state", "modified"}}));
  EXPECT_EQ(row().OriginPath, copy);
  // The content differs ("diff" against "same"), so no time is recorded.
  EXPECT_FALSE(row().OriginModifiedAt);

  // The matching file records its time, to the microsecond.
  struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  // 123456789 nanoseconds are stored as 123456 microseconds; the last three digits are dropped,
  // giving 1700000000123456.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  // Relinking to the matching file gives "unchanged" and records its time.
  r = relink(path);
  EXPECT_EQ(r.body["state"], "unchanged");
  EXPECT_EQ(row().OriginModifiedAt, core::Time::FromUnixMicros(1700000000123456));
}

TEST_F(ArticleSourceTest, ServesTheOriginal) {
  // Twenty bytes, so every range has known ends.
  const std::string data = "0123456789abcdefghij";
  registerOriginal("uploads/1/r.pdf", "report.pdf", data);
  std::string id = std::to_string(article_);

  auto w = serve(id);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, data);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/pdf");
  // A plain ASCII name is written unquoted.
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "inline; filename=report.pdf");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
  // Without an ETag, Last-Modified is the only validator, which the conditional cases below use.
  EXPECT_FALSE(w.headers.Has("ETag"));
  EXPECT_FALSE(w.headers.Has("Content-Security-Policy"));
  std::string last_modified(w.headers.Get("Last-Modified"));
  ASSERT_FALSE(last_modified.empty());

  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // Each case checks status, body and Content-Range; an empty expected header means absent.
  const std::vector<Case> cases = {
      {"first ten bytes", "GET", {{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/20"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"past the end",
       "GET",
       {{"Range", "bytes=30-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */20"},
      {"head", "HEAD", {}, 200, "", ""},
      {"not modified", "GET", {{"If-Modified-Since", last_modified}}, 304, "", ""},
      {"precondition",
       "GET",
       {{"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       412,
       "",
       ""},
      {"if-range matches",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", last_modified}},
       206,
       "0",
       "bytes 0-0/20"},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       200,
       data,
       ""},
  };
  for (const Case& c : cases) {
    auto r = serve(id, c.method, c.headers);
    EXPECT_EQ(r.Status(), c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.name;
  }
  // Two ranges give a multipart answer; "56" is the bytes at offsets 5-6.
  auto multi = serve(id, "GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.Status(), 206);
  EXPECT_TRUE(multi.headers.Get("Content-Type").starts_with("multipart/byteranges"));
  EXPECT_NE(multi.body.find("56"), std::string::npos);

  // Refusals.
  for (std::string bad : {"0", "-1", "abc", "1.5"}) {
    // Zero, negative, non-numeric and fractional ids are all refused with 400.
    auto r = serve(bad);
    EXPECT_EQ(r.Status(), 400) << bad;
    EXPECT_NE(r.body.find("ID 必须是正整数"), std::string::npos) << bad;
  }
  // The article exists but belongs to user_, so other_ gets 404.
  auto foreign = serve(id, "GET", {}, other_);
  EXPECT_EQ(foreign.Status(), 404);
  EXPECT_NE(foreign.body.find("文章没有关联原件"), std::string::npos);
  // The stored object is removed while its registration stays, giving a different 404 message than
  // a foreign article.
  ASSERT_EQ(::unlink((store_.path() + "/uploads/1/r.pdf").c_str()), 0);
  auto gone = serve(id);
  EXPECT_EQ(gone.Status(), 404);
  EXPECT_NE(gone.body.find("原件文件不存在"), std::string::npos);
}

TEST_F(ArticleSourceTest, ServesTheOriginalOfARevision) {
  registerOriginal("uploads/1/old.pdf", "old.pdf", "old bytes");
  {
    auto tx = db::Pool().Begin(ctx());
    ASSERT_TRUE(tx);
    // The revision snapshot takes the registration as it is now, old.pdf.
    ASSERT_TRUE(snapshotArticleRevision(ctx(), *tx, user_, article_, "restore", std::nullopt));
    ASSERT_TRUE(tx->Commit(ctx()));
  }
  // Only one revision exists, so the query returns it.
  int64_t rev = scalar("SELECT revision_no FROM kestrabel_kb_article_revision");
  // The current registration is replaced by new.pdf after the snapshot.
  exec("DELETE FROM kestrabel_kb_article_source");
  registerOriginal("uploads/1/new.pdf", "new.pdf", "new bytes");
  std::string id = std::to_string(article_);

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // A missing, zero, non-numeric or out-of-int32 revision falls back to the current original; an
  // existing one serves its snapshot; an unknown number answers 404.
  for (const Case& c : std::vector<Case>{
           {"", 200, "new bytes"},
           {std::to_string(rev), 200, "old bytes"},
           {"0", 200, "new bytes"},
           {"abc", 200, "new bytes"},
           {"3000000000", 200, "new bytes"},
           {std::to_string(rev + 5), 404, ""},
       }) {
    auto req =
        navoq::testing::MakeRequest("GET", "/api/kb/article/source/file/" + id +
                                               (c.query.empty() ? "" : "?revision=" + c.query));
    req->SetParam("articleId", id);
    auto u = std::make_shared<auth::User>();
    u->ID = user_;
    req->SetContext(core::WithValue(req->Context(), auth::kUserKey, auth::UserPtr(u)));
    navoq::testing::RecordingWriter w;
    ServeArticleSourceFile(*req, w);
    EXPECT_EQ(w.Status(), c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body) << c.query;
    } else {
      EXPECT_NE(w.body.find("文章没有关联原件"), std::string::npos) << w.body;
    }
  }
  // The revision's row keeps the file name but carries no origin path.
  auto row = loadRevisionSourceRow(ctx(), user_, article_, static_cast<int32_t>(rev));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->FileName, "old.pdf");
  EXPECT_FALSE((*row)->OriginPath);
}

TEST_F(ArticleSourceTest, ActiveOriginalsAreNeverShownInline) {
  struct Case {
    const char* file_name;
    const char* type;
    bool active;
  };
  // The extension is matched without regard to case (.HTM); html, svg and xml go out as
  // attachments with a sandbox policy. In "dir.pdf/name" the ".pdf" before the slash is not taken
  // as an extension.
  for (const Case& c : std::vector<Case>{{"clip.html", "text/html; charset=utf-8", true},
                                         {"page.HTM", "text/html; charset=utf-8", true},
                                         {"d.svg", "image/svg+xml", true},
                                         {"feed.xml", "text/xml; charset=utf-8", true},
                                         {"p.png", "image/png", false},
                                         {"noext", "application/octet-stream", false},
                                         {"dir.pdf/name", "application/octet-stream", false}}) {
    exec("DELETE FROM kestrabel_kb_article_source");
    // Every case stores the same bytes, so the content type follows the file name, not the
    // content.
    registerOriginal("uploads/1/f", c.file_name, "<svg onload=alert(1)>");
    auto w = serve(std::to_string(article_));
    EXPECT_EQ(w.Status(), 200) << c.file_name;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type) << c.file_name;
    std::string disposition(w.headers.Get("Content-Disposition"));
    EXPECT_EQ(disposition.starts_with("attachment;"), c.active) << c.file_name;
    EXPECT_EQ(disposition.starts_with("inline;"), !c.active) << c.file_name;
    EXPECT_EQ(w.headers.Get("Content-Security-Policy"), c.active ? "sandbox" : "") << c.file_name;
  }
}

TEST(ArticleSourceHelpers, DispositionAndPageRanges) {
  struct Disposition {
    std::string name;
    std::string want;
  };
  // A plain name stays unquoted, spaces force quotes, quotes and backslashes are escaped, and
  // non-ASCII names use filename* with percent-encoded UTF-8, where space, apostrophe and percent
  // become %20, %27 and %25.
  for (const Disposition& c : std::vector<Disposition>{
           {"report.pdf", "inline; filename=report.pdf"},
           {"my report.pdf", R"(inline; filename="my report.pdf")"},
           {R"(a"b\c.pdf)", R"(inline; filename="a\"b\\c.pdf")"},
           {"报告 1.pdf", "inline; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.pdf"},
           {"é's%.pdf", "inline; filename*=utf-8''%C3%A9%27s%25.pdf"},
       }) {
    EXPECT_EQ(detail::formatDisposition("inline", c.name), c.want) << c.name;
  }

  using Ranges = std::vector<std::pair<int, int>>;
  // Pages are sorted and merged into ranges: 2 and 5, three apart, share a range, while 5 and 9,
  // four apart, do not.
  EXPECT_EQ(pageRanges({1, 2, 5, 9, 10}), (Ranges{{1, 5}, {9, 10}}));
  // Duplicates collapse, and zero and negative pages are dropped.
  EXPECT_EQ(pageRanges({4, 4, 0, -1}), (Ranges{{4, 4}}));
  EXPECT_EQ(pageRanges({}), Ranges{});
  // Unsorted input is sorted first; 1, 6 and 10 are too far apart to join.
  EXPECT_EQ(pageRanges({10, 1, 6}), (Ranges{{1, 1}, {6, 6}, {10, 10}}));
}

}  // namespace
}  // namespace navoq::kb
