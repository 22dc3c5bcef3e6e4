// The original-file registry of articles: an article made from a document keeps its original in
// object storage, and its registration says where it lies, what it is, where it came from on the
// user's machine, and, per hashed Markdown block, where the block lies in the original.
//
// Registrations are built before an import opens its transaction and stored inside it; they are
// read by the article views, the trash, passage location and structured extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/documentparse/documentparse.h"
#include "internal/httpx/httpx.h"
#include "internal/kb/request.h"
#include "internal/sourcemap/layout.h"
#include "internal/sourcemap/sourcemap.h"
#include "internal/taskqueue/document_import_records.h"

namespace navoq::kb {

inline constexpr std::string_view kMsgNoSource = "文章没有关联原件";
inline constexpr std::string_view kMsgSourceFileMissing = "原件文件不存在";
inline constexpr std::string_view kMsgRelinkNeedsAbsolutePath = "必须提供本机文件的绝对路径";
inline constexpr std::string_view kMsgRelinkFileMissing = "所选文件不存在";

// Bound of whole-PDF reads and of the origin check's hashing (one byte more there, so that a
// longer file cannot compare equal).
inline constexpr int64_t kMaxOriginalBytes = 524288000;

// A registration before it is stored.
struct articleSource {
  std::string ObjectKey;  // without "s4key:"
  std::string FileName;
  std::string SourceType;
  int64_t SizeBytes = 0;
  std::string SHA256;
  int32_t PageCount = 0;
  int64_t ImportJobID = 0;  // 0: none, stored as NULL
  std::optional<std::string> OriginPath;
  std::optional<core::Time> OriginModifiedAt;
  std::optional<std::string> SourceURL;
  std::vector<sourcemap::Entry> Entries;
};

// A registration as read back.
struct articleSourceRow {
  int64_t ArticleID = 0;
  std::string ObjectKey;
  std::string FileName;
  std::string SourceType;
  int64_t SizeBytes = 0;
  std::string SHA256;
  int32_t PageCount = 0;
  int64_t BlockCount = 0;
  core::Time CreatedAt;
  std::optional<std::string> OriginPath;
  std::optional<core::Time> OriginModifiedAt;
  std::optional<std::string> SourceURL;
};

// One block located in an original.
struct sourceTarget {
  int BlockIndex = 0;
  std::string Text;
  std::optional<sourcemap::Locator> Locator;
  bool Focus = false;
};
// {"blockIndex", "text", "locator" (object or null), "focus" (only when true)}.
core::OrderedJson sourceTargetJSON(const sourceTarget& t);

// What structured extraction needs of an article's original.
struct ExtractSource {
  std::string Kind;  // "pdf", "sheet" or ""
  std::string SourceType;
  std::string ObjectKey;
  int32_t PageCount = 0;
  core::OrderedJson Info;  // articleSourceResponse
};

// Storing and reading.

// Where the converter settings come from that PDF text layers are read with; read at each use.
// Start-up wires it to the configuration once; unset, the converter's defaults apply.
void SetDocumentParserSource(std::function<documentparse::Config()> source);

// The registration of an article made by the import `job` from `pages` with the merged Markdown
// `markdown`, built before the import's transaction: none for imported Markdown, for a job
// without a stored original, and (with a warning) when the original cannot be read. PDFs get
// page and rectangle locators (page-only where the text layer cannot be read), spreadsheets and
// CSV sheet and row locators.
std::optional<articleSource> prepareArticleSource(
    const core::Context& ctx, const taskqueue::DocumentImportJob& job,
    const std::vector<taskqueue::DocumentImportPage>& pages, std::string_view markdown);
// The pages of an import as source-map pages: number and trimmed Markdown ("" when none).
std::vector<sourcemap::Page> sourceMapPages(
    const std::vector<taskqueue::DocumentImportPage>& pages);
// Page number → layout of the import's PDF at the key, pages 1..page_count. Never fails: an
// unreadable original or text layer leaves pages out (with a warning), which then fall back to
// page-only locators.
std::map<int, sourcemap::PageLayout> loadPDFLayouts(const core::Context& ctx, int64_t job_id,
                                                    std::string_view object_key, int page_count);

// Hashes the stored object at the key (without "s4key:"): its size and lower-case SHA-256.
[[nodiscard]] core::Result<std::pair<int64_t, std::string>> hashLocalObject(std::string_view key);

// Stores the registration (and its block rows, all in one statement) on the caller's querier;
// none stores nothing.
[[nodiscard]] core::Status insertArticleSource(const core::Context& ctx, db::Execer& ex,
                                               int64_t user_id, int64_t article_id,
                                               const std::optional<articleSource>& source);
// Inserts the block rows of an article from parallel lists (locators as JSON texts), in order,
// with one statement; empty lists insert nothing.
[[nodiscard]] core::Status insertArticleSourceBlocks(const core::Context& ctx, db::Execer& ex,
                                                     int64_t article_id,
                                                     const std::vector<int64_t>& indexes,
                                                     const std::vector<std::string>& hashes,
                                                     const std::vector<std::string>& locators);

// The user's registration of the article with the number of its block rows, or none.
[[nodiscard]] core::Result<std::optional<articleSourceRow>> loadArticleSource(
    const core::Context& ctx, db::Queryer& q, int64_t user_id, int64_t article_id);

// The 12-key answer object of a registration.
core::OrderedJson articleSourceResponse(const articleSourceRow& row);

// Article id → source_type of its registration, for the user's articles among the ids (articles
// without one are absent). An empty id list reads nothing.
[[nodiscard]] core::Result<std::map<int64_t, std::string>> loadArticleSourceTypes(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids);
// The object keys of the registrations of the user's articles among the ids. An empty id list
// reads nothing.
[[nodiscard]] core::Result<std::vector<std::string>> loadArticleSourceKeys(
    const core::Context& ctx, db::Queryer& q, int64_t user_id,
    const std::vector<int64_t>& article_ids);

// One target per block, in order: the block's index, its plain text cut to 2000 code points, and
// the stored locator of the article's block row with the same hash nearest to the block's index
// (the lower index on equal distance), or none. No blocks reads nothing.
[[nodiscard]] core::Result<std::vector<sourceTarget>> resolveSourceTargets(
    const core::Context& ctx, db::Queryer& q, int64_t article_id,
    const std::vector<sourcemap::Block>& blocks);

// "unknown" (no origin path), "missing", "modified" or "unchanged": the file at the registration's
// origin path compared by size, then by modification time when one is recorded, then by content.
std::string originState(const articleSourceRow& row);

// The distinct page numbers above 0, ascending, grouped into [first, last] ranges; a page at
// most 3 above the last page of a range extends it: 1, 2, 5, 9, 10 → [1, 5], [9, 10].
std::vector<std::pair<int, int>> pageRanges(std::vector<int> pages);

// The registration a revision kept (its source snapshot), as a row: created time = the revision's
// replaced time, no origin, block count = the snapshot's blocks. A revision that does not exist
// or kept no original gives none.
[[nodiscard]] core::Result<std::optional<articleSourceRow>> loadRevisionSourceRow(
    const core::Context& ctx, int64_t user_id, int64_t article_id, int32_t revision_no);

// Layouts of PDF pages.

// Page number → layout of the stored PDF at the key, for the pages asked (read in ranges, see
// pageRanges). Never fails: an unreadable original or text layer gives the layouts read so far,
// with a warning.
std::map<int, sourcemap::PageLayout> PDFPageLayouts(const core::Context& ctx,
                                                    std::string_view object_key,
                                                    const std::vector<int>& pages);

// Extraction sources.

// The article's original for extraction, or none.
[[nodiscard]] core::Result<std::optional<ExtractSource>> LoadExtractSource(const core::Context& ctx,
                                                                           int64_t user_id,
                                                                           int64_t article_id);
// Block index → stored locator, for the blocks with a hash that have one. Checks no owner.
[[nodiscard]] core::Result<std::map<int, sourcemap::Locator>> BlockLocators(
    const core::Context& ctx, int64_t article_id, const std::vector<sourcemap::Block>& blocks);

// Handlers.

// POST /api/kb/article/source/detail: {"source": object or null}.
LibraryResult ArticleSourceDetail(httpx::Request& req, httpx::ResponseWriter& w);
// POST /api/kb/article/source/origin.
LibraryResult ArticleSourceOrigin(httpx::Request& req, httpx::ResponseWriter& w);
// POST /api/kb/article/source/relink.
LibraryResult ArticleSourceRelink(httpx::Request& req, httpx::ResponseWriter& w);
// GET and HEAD /api/kb/article/source/file/:articleId[?revision=N]: writes the answer itself.
void ServeArticleSourceFile(httpx::Request& req, httpx::ResponseWriter& w);

namespace detail {

// The Content-Disposition value `disposition` with the parameter filename: a token as it is,
// other ASCII quoted, anything else as filename*=utf-8''<percent-encoded UTF-8>.
std::string formatDisposition(std::string_view disposition, std::string_view file_name);
// Whether a content type is one a browser runs script in (HTML, XHTML, SVG, XML).
bool activeContentType(std::string_view content_type);

}  // namespace detail
}  // namespace navoq::kb
