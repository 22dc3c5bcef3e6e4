/*
 * Keeps the record of the original file behind an article made from an imported document: it
 * hashes the stored object, builds per-block locators (page and layout for PDFs, sheet and row for
 * spreadsheets), and writes one source row plus block rows inside the caller's transaction.
 * Readers load that row back to answer detail and origin requests, to map Markdown blocks to their
 * stored locators by hash, and to feed structured extraction. The HTTP handlers serve the stored
 * file itself with a safe disposition, and compare or relink the user's local copy. PDF layouts
 * come from the document parser, whose configuration is looked up through a guarded callback at
 * every use.
 */
#include "internal/kb/article_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/documentparse/pdf.h"
#include "internal/httpx/serve_file.h"
#include "internal/kb/article_revision.h"
#include "internal/kb/helpers.h"
#include "internal/storage/storage.h"

namespace navoq::kb {
namespace {

// Upper bound, in code points, on the block text copied into each target by resolveSourceTargets.
constexpr size_t kTargetTextRunes = 2000;

// One query serves any number of articles through ANY over a bigint array; the user_id test drops
// ids that belong to other users.
constexpr std::string_view kSelectSourceTypes =
    "SELECT article_id, source_type FROM kestrabel_kb_article_source "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

constexpr std::string_view kSelectSourceKeys =
    "SELECT object_key FROM kestrabel_kb_article_source "
    "WHERE user_id = $1 AND article_id = ANY($2::bigint[])";

// Twelve positional parameters whose order must match the argument list in insertArticleSource;
// changing one side alone shifts every later column.
constexpr std::string_view kInsertSource =
    "INSERT INTO kestrabel_kb_article_source (article_id, user_id, object_key, file_name, "
    "source_type, size_bytes, sha256, page_count, import_job_id, origin_path, origin_modified_at, "
    "source_url) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";

// unnest over the three parallel arrays pairs their elements by position, and WITH ORDINALITY plus
// ORDER BY n keeps the rows in list order; the locator text is cast to jsonb here, so a malformed
// locator fails the whole insert.
constexpr std::string_view kInsertSourceBlocks =
    "INSERT INTO kestrabel_kb_article_source_block (article_id, block_index, block_hash, locator) "
    "SELECT $1, b.block_index::integer, b.block_hash, b.locator::jsonb "
    "FROM unnest($2::bigint[], $3::text[], $4::text[]) WITH ORDINALITY "
    "AS b(block_index, block_hash, locator, n) ORDER BY b.n";

// The correlated count gives the number of block rows, which becomes BlockCount and then the
// "mapped" flag of the response.
constexpr std::string_view kSelectSource =
    "SELECT s.article_id, s.object_key, s.file_name, s.source_type, s.size_bytes, s.sha256, "
    "s.page_count, (SELECT count(*) FROM kestrabel_kb_article_source_block b "
    "WHERE b.article_id = s.article_id), s.created_at, s.origin_path, s.origin_modified_at, "
    "s.source_url FROM kestrabel_kb_article_source s WHERE s.article_id = $1 AND s.user_id = $2";

// Ascending block_index, so that on equal distance the lower index is met first and stays.
constexpr std::string_view kSelectBlocksByHash =
    "SELECT block_index, block_hash, locator::text FROM kestrabel_kb_article_source_block "
    "WHERE article_id = $1 AND block_hash = ANY($2::text[]) ORDER BY block_index";

// The node's parent_id can be NULL for a top-level article, so it is scanned into an optional.
constexpr std::string_view kSelectArticlePlace =
    "SELECT a.knowledge_base_id, n.parent_id FROM kestrabel_kb_article a "
    "JOIN kestrabel_kb_node n ON n.id = a.node_id WHERE a.id = $1 AND a.user_id = $2";

// The user_id test means another user's article matches no row and nothing is changed.
constexpr std::string_view kUpdateOrigin =
    "UPDATE kestrabel_kb_article_source SET origin_path = $3, origin_modified_at = $4 "
    "WHERE article_id = $1 AND user_id = $2";

// Absent text becomes JSON null, not an empty string, so callers can tell "none" from "".
core::Json optionalText(const std::optional<std::string>& s) {
  return s ? core::Json(*s) : core::Json(nullptr);
}

// Modification time of a file status, cut to whole microseconds as PostgreSQL keeps it.
core::Time modTime(const struct stat& st) {
  // For example tv_sec 10 and tv_nsec 123456789 give 10123456 µs; dropping the sub-microsecond
  // part lets a stored time compare equal to a fresh stat of the same file.
  return core::Time::FromUnixMicros(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                    st.st_mtim.tv_nsec / 1000);
}

// The origin state of a file of `size_bytes` and `sha256` at `path`, with the recorded time.
std::string fileState(const std::string& path, int64_t size_bytes, std::string_view sha256,
                      const std::optional<core::Time>& recorded) {
  // Zero-initialised so nothing uninitialised is read on a failing stat.
  struct stat st {};
  // A path that is gone or is a directory or device counts as missing, not as an error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "missing";
  // A size difference settles the answer without reading the file.
  if (st.st_size != size_bytes) return "modified";
  // A matching recorded time is trusted as unchanged and skips hashing; with no recorded time the
  // content is always hashed.
  if (recorded && *recorded == modTime(st)) return "unchanged";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "missing";
  // Read bound is one past the largest allowed original, then the file is closed whether or not
  // hashing worked.
  auto sum = sha256FileHex(fd, kMaxOriginalBytes + 1);
  ::close(fd);
  // An unreadable or unhashable file is reported like an absent one.
  if (!sum) return "missing";
  return *sum == sha256 ? "unchanged" : "modified";
}

// "dir/sub/report.pdf" gives "report.pdf"; a name without a slash is returned whole.
std::string_view lastSegment(std::string_view name) {
  size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Printable ASCII other than space, DEL and the listed separators; formatDisposition uses it to
// decide whether a name can go out unquoted.
bool tokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return c > ' ' && c < 0x7f && kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// Guards parser_source: readers take it shared, SetDocumentParserSource takes it exclusive.
std::shared_mutex parser_mu;
std::function<documentparse::Config()> parser_source;

// The callback is copied under the shared lock and called after the lock is dropped, so a slow
// configuration builder never blocks a concurrent setter; with none set the parser's default
// Config is used.
documentparse::Config parserConfig() {
  std::function<documentparse::Config()> source;
  {
    std::shared_lock lock(parser_mu);
    source = parser_source;
  }
  return source ? source() : documentparse::Config{};
}

// Each callback carries the first page of a window and the layout text of its pages; page i of the
// parsed list lands at first + i, so a window starting at 9 with two pages fills 9 and 10. Pages
// stored before a later failure stay in `out`, which is why callers still use it and log its size.
core::Status readPDFLayouts(const core::Context& ctx, std::string_view pdf,
                            const std::vector<std::pair<int, int>>& ranges,
                            std::map<int, sourcemap::PageLayout>& out) {
  std::vector<documentparse::PageRange> windows;
  for (auto [first, last] : ranges) windows.push_back({first, last});
  return documentparse::PDFLayoutRanges(
      ctx, parserConfig(), pdf, windows, [&](int first, std::string_view layout) -> core::Status {
        std::vector<sourcemap::PageLayout> pages = TRY(sourcemap::ParseLayout(layout));
        for (size_t i = 0; i < pages.size(); ++i) {
          out[first + static_cast<int>(i)] = std::move(pages[i]);
        }
        return {};
      });
}

}  // namespace

core::OrderedJson sourceTargetJSON(const sourceTarget& t) {
  core::OrderedJson j;
  j["blockIndex"] = t.BlockIndex;
  j["text"] = t.Text;
  j["locator"] = t.Locator ? sourcemap::ToJSON(*t.Locator) : core::OrderedJson(nullptr);
  if (t.Focus) j["focus"] = true;
  return j;
}

// Replacing the callback under the exclusive lock means a reader sees either the old or the new
// function, never a half-written one.
void SetDocumentParserSource(std::function<documentparse::Config()> source) {
  std::unique_lock lock(parser_mu);
  parser_source = std::move(source);
}

std::vector<sourcemap::Page> sourceMapPages(
    const std::vector<taskqueue::DocumentImportPage>& pages) {
  std::vector<sourcemap::Page> out;
  for (const taskqueue::DocumentImportPage& p : pages) {
    // Pages without Markdown get an empty string so numbering stays aligned with the import's
    // pages.
    out.push_back({p.PageNo, p.Markdown ? trimSpace(*p.Markdown) : std::string()});
  }
  return out;
}

std::map<int, sourcemap::PageLayout> loadPDFLayouts(const core::Context& ctx, int64_t job_id,
                                                    std::string_view object_key, int page_count) {
  std::map<int, sourcemap::PageLayout> out;
  // The whole PDF is read into memory, capped at kMaxOriginalBytes.
  auto pdf = storage::ReadObjectLimited(ctx, object_key, kMaxOriginalBytes);
  if (!pdf) {
    core::LogWarn("读取 PDF 原件失败，源映射退化为页级",
                  {{"jobId", static_cast<long long>(job_id)}, {"err", pdf.error()}});
    return out;
  }
  // One window covering 1..page_count; on failure the pages already parsed are kept and the rest
  // fall back to page-only locators.
  if (auto st = readPDFLayouts(ctx, *pdf, {{1, page_count}}, out); !st) {
    core::LogWarn("读取 PDF 文字层失败，部分页退化为页级定位",
                  {{"jobId", static_cast<long long>(job_id)},
                   {"pages", static_cast<unsigned long>(out.size())},
                   {"err", st.error()}});
  }
  return out;
}

std::optional<articleSource> prepareArticleSource(
    const core::Context& ctx, const taskqueue::DocumentImportJob& job,
    const std::vector<taskqueue::DocumentImportPage>& pages, std::string_view markdown) {
  if (job.SourceType == "md") return std::nullopt;  // imported Markdown has no original
  if (!job.SourceKey || job.SourceKey->empty()) return std::nullopt;
  // The stored key drops the storage prefix so later local opens and the database row use the bare
  // key.
  std::string key = storage::StripS4KeyPrefix(*job.SourceKey);
  // Hashing here, outside any transaction, means a failed read only costs the article its
  // original, not the import.
  auto hashed = hashLocalObject(key);
  if (!hashed) {
    core::LogWarn("读取导入原件失败，文章不关联原件",
                  {{"jobId", static_cast<long long>(job.ID)}, {"err", hashed.error()}});
    return std::nullopt;
  }
  articleSource s;
  s.ObjectKey = key;
  s.FileName = job.FileName;
  s.SourceType = job.SourceType;
  s.SizeBytes = hashed->first;
  s.SHA256 = std::move(hashed->second);
  s.ImportJobID = job.ID;
  s.OriginPath = job.OriginPath;
  s.OriginModifiedAt = job.OriginModifiedAt;
  // Blocks come from the merged Markdown, so their indexes and hashes match what the article will
  // later be split into.
  std::vector<sourcemap::Block> blocks = sourcemap::Split(markdown);
  std::string_view kind = sourcemap::Kind(job.SourceType);
  if (kind == "pdf") {
    // The page count is taken from the import's page list, not from the PDF itself.
    s.PageCount = static_cast<int32_t>(pages.size());
    s.Entries = sourcemap::BuildPDF(blocks, sourceMapPages(pages),
                                    loadPDFLayouts(ctx, job.ID, key, s.PageCount));
  } else if (kind == "sheet") {
    // Any kind other than pdf or sheet still gets a registration, only with no block entries.
    s.Entries = sourcemap::BuildSheet(blocks, job.SourceType);
  }
  return s;
}

core::Result<std::pair<int64_t, std::string>> hashLocalObject(std::string_view key) {
  // Size and hash come from the same open handle, so they describe one and the same file even if
  // the key is replaced meanwhile.
  storage::OpenObject obj = TRY(storage::OpenLocalObject(key));
  std::string sum = TRY(sha256FileHex(obj.file.fd(), obj.info.st_size));
  return std::pair<int64_t, std::string>(obj.info.st_size, std::move(sum));
}

core::Status insertArticleSource(const core::Context& ctx, db::Execer& ex, int64_t user_id,
                                 int64_t article_id, const std::optional<articleSource>& source) {
  if (!source) return {};
  const articleSource& s = *source;
  std::vector<int64_t> indexes;
  std::vector<std::string> hashes;
  std::vector<std::string> locators;
  // Entries are flattened into three parallel lists of equal length, one element per entry, as the
  // array insert expects.
  for (const sourcemap::Entry& e : s.Entries) {
    indexes.push_back(e.Index);
    hashes.push_back(e.Hash);
    locators.push_back(sourcemap::LocatorJSON(e.Locator));
  }
  std::optional<int64_t> job;
  // Zero means no import job and is sent as an empty optional, which the database stores as NULL.
  if (s.ImportJobID != 0) job = s.ImportJobID;
  TRY(ex.Exec(ctx, kInsertSource, article_id, user_id, s.ObjectKey, s.FileName, s.SourceType,
              s.SizeBytes, s.SHA256, s.PageCount, job, s.OriginPath, s.OriginModifiedAt,
              s.SourceURL));
  // Block rows are written after the source row on the same executor, so both land in the caller's
  // transaction or neither does.
  return insertArticleSourceBlocks(ctx, ex, article_id, indexes, hashes, locators);
}

core::Status insertArticleSourceBlocks(const core::Context& ctx, db::Execer& ex, int64_t article_id,
                                       const std::vector<int64_t>& indexes,
                                       const std::vector<std::string>& hashes,
                                       const std::vector<std::string>& locators) {
  // An empty list sends no statement at all.
  if (indexes.empty()) return {};
  TRY(ex.Exec(ctx, kInsertSourceBlocks, article_id, indexes, hashes, locators));
  return {};
}

core::Result<std::optional<articleSourceRow>> loadArticleSource(const core::Context& ctx,
                                                                db::Queryer& q, int64_t user_id,
                                                                int64_t article_id) {
  auto rows = TRY(q.Query(ctx, kSelectSource, article_id, user_id));
  // Only the first row is used; with no row the result is an empty optional rather than an error.
  for (const db::Row& row : rows) {
    articleSourceRow r;
    TRY(row.Scan(r.ArticleID, r.ObjectKey, r.FileName, r.SourceType, r.SizeBytes, r.SHA256,
                 r.PageCount, r.BlockCount, r.CreatedAt, r.OriginPath, r.OriginModifiedAt,
                 r.SourceURL));
    return std::optional<articleSourceRow>(std::move(r));
  }
  return std::optional<articleSourceRow>();
}

core::OrderedJson articleSourceResponse(const articleSourceRow& row) {
  core::OrderedJson j;
  // The 64-bit id goes out as text, like the other ids this package returns.
  j["articleId"] = std::to_string(row.ArticleID);
  j["fileName"] = row.FileName;
  j["sourceType"] = row.SourceType;
  j["sizeBytes"] = row.SizeBytes;
  j["sha256"] = row.SHA256;
  j["pageCount"] = row.PageCount;
  j["mapped"] = row.BlockCount > 0;
  j["objectKey"] = row.ObjectKey;
  // Points at the route served by ServeArticleSourceFile for the same article.
  j["url"] = "/api/kb/article/source/file/" + std::to_string(row.ArticleID);
  j["createdAt"] = localTime(row.CreatedAt);
  j["originPath"] = optionalText(row.OriginPath);
  j["sourceUrl"] = optionalText(row.SourceURL);
  return j;
}

core::Result<std::map<int64_t, std::string>> loadArticleSourceTypes(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids) {
  std::map<int64_t, std::string> out;
  if (article_ids.empty()) return out;
  auto rows = TRY(q.Query(ctx, kSelectSourceTypes, user_id, article_ids));
  for (const db::Row& row : rows) {
    int64_t id = 0;
    std::string type;
    TRY(row.Scan(id, type));
    // Keyed by article id, so a repeated id in the input yields one entry.
    out[id] = std::move(type);
  }
  return out;
}

core::Result<std::vector<std::string>> loadArticleSourceKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids) {
  std::vector<std::string> out;
  if (article_ids.empty()) return out;
  // Keys come back in row order with no de-duplication.
  auto rows = TRY(q.Query(ctx, kSelectSourceKeys, user_id, article_ids));
  for (const db::Row& row : rows) {
    std::string key;
    TRY(row.Scan(key));
    out.push_back(std::move(key));
  }
  return out;
}

core::Result<std::vector<sourceTarget>> resolveSourceTargets(
    const core::Context& ctx, db::Queryer& q, int64_t article_id,
    const std::vector<sourcemap::Block>& blocks) {
  std::vector<sourceTarget> out;
  if (blocks.empty()) return out;
  std::vector<std::string> hashes;
  // Every block's hash is sent, duplicates included; the database matches each stored row once.
  for (const sourcemap::Block& b : blocks) hashes.push_back(b.Hash);
  struct stored {
    int index = 0;
    sourcemap::Locator locator;
  };
  // std::less<> lets the map be searched with the block's hash without building a new key.
  std::map<std::string, std::vector<stored>, std::less<>> by_hash;
  auto rows = TRY(q.Query(ctx, kSelectBlocksByHash, article_id, hashes));
  for (const db::Row& row : rows) {
    int32_t index = 0;
    std::string hash;
    std::string locator;
    TRY(row.Scan(index, hash, locator));
    // Each locator is parsed as it is read; one unparsable locator fails the whole call.
    by_hash[hash].push_back({index, TRY(sourcemap::LocatorFromJSON(locator))});
  }
  // Every input block yields a target, located or not, so the output has the same length and order
  // as `blocks`.
  for (const sourcemap::Block& b : blocks) {
    sourceTarget t;
    t.BlockIndex = b.Index;
    t.Text = std::string(core::TruncateRunes(b.Plain, kTargetTextRunes));
    if (auto it = by_hash.find(b.Hash); it != by_hash.end()) {
      const stored* best = nullptr;
      for (const stored& s : it->second) {
        // Strict less-than keeps the first row seen on a tie, and rows arrive by ascending index:
        // for a block at 5 with stored rows at 3 and 7, both at distance 2, row 3 is kept.
        if (!best || std::abs(s.index - b.Index) < std::abs(best->index - b.Index)) best = &s;
      }
      // A hash present in the map always has at least one row, so `best` is set by here.
      t.Locator = best->locator;
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string originState(const articleSourceRow& row) {
  if (!row.OriginPath) return "unknown";
  return fileState(*row.OriginPath, row.SizeBytes, row.SHA256, row.OriginModifiedAt);
}

std::vector<std::pair<int, int>> pageRanges(std::vector<int> pages) {
  // The set drops duplicates and non-positive pages and yields the rest in ascending order.
  std::set<int> distinct;
  for (int p : pages) {
    if (p > 0) distinct.insert(p);
  }
  std::vector<std::pair<int, int>> out;
  for (int p : distinct) {
    // Gaps of up to 3 are merged to read fewer windows: 1, 4, 4, 8 gives [1, 4] then [8, 8], since
    // 4 − 1 = 3 extends and 8 − 4 = 4 starts a new range.
    if (!out.empty() && p - out.back().second <= 3) {
      out.back().second = p;
    } else {
      out.emplace_back(p, p);
    }
  }
  return out;
}

core::Result<std::optional<articleSourceRow>> loadRevisionSourceRow(const core::Context& ctx,
                                                                    int64_t user_id,
                                                                    int64_t article_id,
                                                                    int32_t revision_no) {
  // Reads through the shared pool, not a caller's transaction.
  auto rev = TRY(loadArticleRevision(ctx, db::Pool(), user_id, article_id, revision_no));
  if (!rev || !rev->Source) return std::optional<articleSourceRow>();
  const revisionSource& src = *rev->Source;
  articleSourceRow row;
  row.ArticleID = article_id;
  row.ObjectKey = src.ObjectKey;
  row.FileName = src.FileName;
  row.SourceType = src.SourceType;
  row.SizeBytes = src.SizeBytes;
  row.SHA256 = src.SHA256;
  row.PageCount = static_cast<int32_t>(src.PageCount);
  row.BlockCount = static_cast<int64_t>(rev->Blocks.size());
  // OriginPath and OriginModifiedAt stay empty, so an origin check on this row answers "unknown".
  row.CreatedAt = rev->ReplacedAt;
  return std::optional<articleSourceRow>(std::move(row));
}

std::map<int, sourcemap::PageLayout> PDFPageLayouts(const core::Context& ctx,
                                                    std::string_view object_key,
                                                    const std::vector<int>& pages) {
  std::map<int, sourcemap::PageLayout> out;
  std::vector<std::pair<int, int>> ranges = pageRanges(pages);
  // No positive page asked for means the PDF is never read from storage.
  if (ranges.empty()) return out;
  auto pdf = storage::ReadObjectLimited(ctx, object_key, kMaxOriginalBytes);
  if (!pdf) {
    core::LogWarn("读取 PDF 原件失败，抽取标注退化为块级", {{"err", pdf.error()}});
    return out;
  }
  if (auto st = readPDFLayouts(ctx, *pdf, ranges, out); !st) {
    core::LogWarn("读取 PDF 文字层失败，抽取标注退化为块级",
                  {{"pages", static_cast<unsigned long>(out.size())}, {"err", st.error()}});
  }
  return out;
}

core::Result<std::optional<ExtractSource>> LoadExtractSource(const core::Context& ctx,
                                                             int64_t user_id, int64_t article_id) {
  auto row = TRY(loadArticleSource(ctx, db::Pool(), user_id, article_id));
  if (!row) return std::optional<ExtractSource>();
  ExtractSource s;
  // Kind is derived from the stored source type, the same mapping used when the blocks were mapped
  // at import.
  s.Kind = std::string(sourcemap::Kind(row->SourceType));
  s.SourceType = row->SourceType;
  s.ObjectKey = row->ObjectKey;
  s.PageCount = row->PageCount;
  s.Info = articleSourceResponse(*row);
  return std::optional<ExtractSource>(std::move(s));
}

core::Result<std::map<int, sourcemap::Locator>> BlockLocators(
    const core::Context& ctx, int64_t article_id, const std::vector<sourcemap::Block>& blocks) {
  std::vector<sourcemap::Block> hashed;
  for (const sourcemap::Block& b : blocks) {
    // Blocks without a hash cannot match a stored row, so they are left out of the lookup.
    if (!b.Hash.empty()) hashed.push_back(b);
  }
  std::map<int, sourcemap::Locator> out;
  for (sourceTarget& t : TRY(resolveSourceTargets(ctx, db::Pool(), article_id, hashed))) {
    // Blocks with no stored locator are simply absent from the map.
    if (t.Locator) out[t.BlockIndex] = std::move(*t.Locator);
  }
  return out;
}

// Handlers.

LibraryResult ArticleSourceDetail(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  auto row = TRY(loadArticleSource(req.Context(), db::Pool(), currentUser(req).ID, id));
  core::OrderedJson out;
  // A missing registration is answered with a null source, not a 404.
  out["source"] = row ? articleSourceResponse(*row) : core::OrderedJson(nullptr);
  return core::Json(out);
}

LibraryResult ArticleSourceOrigin(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  int64_t user = currentUser(req).ID;
  auto row = TRY(loadArticleSource(req.Context(), db::Pool(), user, id));
  // Unlike the detail handler, a missing registration here is an error.
  if (!row) return core::Fail(notFoundErr(kMsgNoSource));
  // QueryRow expects the article row; the registration found above implies the article exists for
  // this user.
  db::Row place = TRY(db::Pool().QueryRow(req.Context(), kSelectArticlePlace, id, user));
  int64_t kb = 0;
  std::optional<int64_t> parent;
  TRY(place.Scan(kb, parent));
  return core::Json{{"originPath", optionalText(row->OriginPath)},
                    {"state", originState(*row)},
                    {"knowledgeBaseId", std::to_string(kb)},
                    {"parentNodeId", nullableIDString(parent)}};
}

LibraryResult ArticleSourceRelink(httpx::Request& req, httpx::ResponseWriter&) {
  core::Json body = TRY(readBody(req));
  int64_t id = TRY(reqID(field(body, "articleId"), kMsgBadID));
  std::string path = trimmedString(body, "path");
  // Only an absolute path is accepted, so the stored path never depends on the server's working
  // directory.
  if (path.empty() || path.front() != '/') return core::Fail(badReq(kMsgRelinkNeedsAbsolutePath));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::Fail(badReq(kMsgRelinkFileMissing));
  }
  int64_t user = currentUser(req).ID;
  auto row = TRY(loadArticleSource(req.Context(), db::Pool(), user, id));
  if (!row) return core::Fail(notFoundErr(kMsgNoSource));
  // No recorded time is passed, so a file of the right size is always hashed before it is called
  // unchanged.
  std::string state = fileState(path, row->SizeBytes, row->SHA256, std::nullopt);
  std::optional<core::Time> mod;
  // The time is stored only for an unchanged file; a modified one stores NULL, so later origin
  // checks keep hashing instead of trusting its time.
  if (state == "unchanged") mod = modTime(st);
  // The new path is stored whatever the state, so a changed file can still be relinked on purpose.
  TRY(db::Pool().Exec(req.Context(), kUpdateOrigin, id, user, path, mod));
  return core::Json{{"originPath", path}, {"state", state}};
}

void ServeArticleSourceFile(httpx::Request& req, httpx::ResponseWriter& w) {
  auto id = parseInt64(req.Param("articleId"));
  if (!id || *id <= 0) {
    httpx::ErrorJSON(req, w, 400, kMsgBadID);
    return;
  }
  int64_t user = currentUser(req).ID;
  // An older revision's original when one is asked for by a number that can be one.
  std::optional<int32_t> revision;
  if (auto text = req.Query("revision")) {
    std::optional<int64_t> n = parseInt64(*text);
    // A missing, non-numeric or out-of-range revision is ignored and the current original is
    // served instead.
    if (n && *n > 0 && *n <= INT32_MAX) revision = static_cast<int32_t>(*n);
  }
  auto row = revision ? loadRevisionSourceRow(req.Context(), user, *id, *revision)
                      : loadArticleSource(req.Context(), db::Pool(), user, *id);
  if (!row) {
    httpx::HandleError(req, w, row.error());
    return;
  }
  if (!*row) {
    httpx::ErrorJSON(req, w, 404, kMsgNoSource);
    return;
  }
  const articleSourceRow& src = **row;
  // The file handle is owned by `obj`, which stays alive until ServeContent returns and the read
  // callback below is no longer used.
  auto obj = storage::OpenLocalObject(src.ObjectKey);
  if (!obj) {
    httpx::ErrorJSON(req, w, 404, kMsgSourceFileMissing);
    return;
  }
  // The type comes from the extension of the last path segment of the stored file name.
  std::string type = httpx::ContentTypeByExtension(lastSegment(src.FileName));
  if (type.empty()) type = "application/octet-stream";
  // Originals are served from the application's own origin: a page or drawing that can run
  // script would run it beside the user's session, so such files are only offered for download
  // and, if opened anyway, get a sandbox of their own.
  bool active = detail::activeContentType(type);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition",
                 detail::formatDisposition(active ? "attachment" : "inline", src.FileName));
  if (active) w.Header().Set("Content-Security-Policy", "sandbox");
  // private keeps shared caches from storing one user's file.
  w.Header().Set("Cache-Control", "private, max-age=3600");
  // Stops the browser from guessing a different, possibly scriptable, type from the content.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  int fd = obj->file.fd();
  httpx::Content content;
  content.name = src.FileName;
  content.size = obj->info.st_size;
  content.mod_time = modTime(obj->info);
  // pread takes an explicit offset, so range reads never depend on a shared file position; an
  // interrupted read is retried, any other error is returned.
  content.read_at = [fd](int64_t offset, char* buf, size_t n) -> core::Result<size_t> {
    while (true) {
      ssize_t got = ::pread(fd, buf, n, offset);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return core::Fail(core::ErrnoError("read", "", errno));
    }
  };
  httpx::ServeContent(req, w, content);
}

namespace detail {

std::string formatDisposition(std::string_view disposition, std::string_view file_name) {
  std::string out(disposition);
  out += "; filename";
  // An empty name is never a token, so it falls to the quoted form and becomes filename="".
  bool token = !file_name.empty();
  bool ascii = true;
  for (unsigned char c : file_name) {
    if (c >= 0x80) ascii = false;
    if (!tokenChar(c)) token = false;
  }
  // "report.pdf" is all token characters and goes out as filename=report.pdf.
  if (token) return out + "=" + std::string(file_name);
  // "my file.pdf" has a space, so it becomes filename="my file.pdf", with quotes and backslashes
  // escaped by a backslash.
  if (ascii) {
    out += "=\"";
    for (char c : file_name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  // Any byte at or above 0x80 switches to the extended form, which percent-encodes the raw UTF-8
  // bytes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "*=utf-8''";
  for (unsigned char c : file_name) {
    // '%', the quote and '*' are encoded along with non-token bytes, so they are not mistaken for
    // escape or charset syntax.
    if (tokenChar(c) && c != '*' && c != '\'' && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble then low nibble: byte 0xE6 becomes "%E6".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

bool activeContentType(std::string_view content_type) {
  // Parameters are cut off, so "text/html; charset=utf-8" is tested as "text/html"; with no ';'
  // the whole string is kept.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return media == "text/html" || media == "application/xhtml+xml" || media == "image/svg+xml" ||
         media == "text/xml" || media == "application/xml";
}

}  // namespace detail
}  // namespace navoq::kb
