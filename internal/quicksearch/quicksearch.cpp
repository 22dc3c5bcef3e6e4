/*
 * Runs the search box: Handle decodes the {"query"} body and calls Search. Search trims and
 * truncates the query, escapes it for LIKE and runs one UNION ALL statement that returns at most
 * kPerKind rows of each kind. Each row is scanned into a Result, whose link, and for some kinds
 * whose subtitle, fillLink then sets by kind. The same escaped text builds both the substring
 * pattern "%q%" and the prefix pattern "q%". The unescaped text goes to similarity. Results keep
 * the statement's order and leave through Result::ToJSON.
 */
#include "internal/quicksearch/quicksearch.h"

#include <stdexcept>

#include <fmt/format.h>

#include "internal/auth/user.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::quicksearch {
namespace {

// $1 user, $2 the substring pattern, $3 the prefix pattern, $4 the query, $5 the limit per kind.
// Each kind is numbered in its own order so that the outer order keeps the kinds apart and in
// sequence.
constexpr std::string_view kSearch = R"sql(
SELECT kind, id, title, subtitle, kb_id, page_key FROM (
  (SELECT 1 AS part, row_number() OVER (ORDER BY a.title ILIKE $3 ESCAPE '\' DESC,
                                          similarity(a.title, $4) DESC, a.updated_at DESC) AS pos,
          'article' AS kind, a.id::text AS id, a.title, kb.name AS subtitle,
          a.knowledge_base_id::text AS kb_id, '' AS page_key
   FROM kestrabel_kb_article a
   JOIN kestrabel_kb_knowledge_base kb ON kb.id = a.knowledge_base_id
   WHERE a.user_id = $1 AND a.title ILIKE $2 ESCAPE '\'
   ORDER BY pos LIMIT $5)
  UNION ALL
  (SELECT 2, row_number() OVER (ORDER BY w.title ILIKE $3 ESCAPE '\' DESC,
                                 similarity(w.title, $4) DESC, w.updated_at DESC),
          'wiki', w.id::text, w.title, kb.name, w.knowledge_base_id::text, w.page_key
   FROM kestrabel_kb_wiki_page w
   JOIN kestrabel_kb_knowledge_base kb ON kb.id = w.knowledge_base_id
   WHERE w.user_id = $1 AND w.archived_at IS NULL
     AND w.kind IN ('entity', 'concept', 'comparison', 'answer')
     AND w.title ILIKE $2 ESCAPE '\'
   ORDER BY 2 LIMIT $5)
  UNION ALL
  (SELECT 3, row_number() OVER (ORDER BY t.title ILIKE $3 ESCAPE '\' DESC,
                                 similarity(t.title, $4) DESC, t.updated_at DESC),
          'thread', t.id::text, t.title, '', '', ''
   FROM kestrabel_assistant_thread t
   WHERE t.user_id = $1 AND t.deleted_at IS NULL AND t.title ILIKE $2 ESCAPE '\'
   ORDER BY 2 LIMIT $5)
  UNION ALL
  (SELECT 4, row_number() OVER (ORDER BY k.name ILIKE $3 ESCAPE '\' DESC,
                                 similarity(k.name, $4) DESC),
          'knowledge_base', k.id::text, k.name, '', '', ''
   FROM kestrabel_kb_knowledge_base k
   WHERE k.user_id = $1 AND k.name ILIKE $2 ESCAPE '\'
   ORDER BY 2 LIMIT $5)
) r
ORDER BY part, pos)sql";

// As a URL query component: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F positive, so each byte of a multi-byte UTF-8
  // character becomes its own %XX escape.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // For the page key "rust lang" this gives the link "...?wiki=rust+lang".
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// kb_id is the scanned knowledge base id, which is empty for threads and knowledge bases. Any kind
// other than article, wiki and thread takes the knowledge-base branch.
void fillLink(Result& r, const std::string& kb_id) {
  if (r.Kind == "article") {
    r.Link = fmt::format("/dashboard/knowledge/{}/articles/{}", kb_id, r.ID);
  } else if (r.Kind == "wiki") {
    r.Link = fmt::format("/dashboard/knowledge/{}?wiki={}", kb_id, queryEscape(r.PageKey));
    // Only wiki results keep the knowledge base id, so ToJSON emits "knowledgeBaseId" for them
    // alone.
    r.KnowledgeBaseID = kb_id;
  } else if (r.Kind == "thread") {
    // The statement returns an empty subtitle for threads and knowledge bases, and the subtitle is
    // replaced with a fixed label here.
    r.Subtitle = "对话";
    r.Link = "/dashboard/assistant?thread=" + r.ID;
  } else {
    r.Subtitle = "文档库";
    r.Link = "/dashboard/knowledge/" + r.ID;
  }
}

struct quickRequest {
  std::string query;
};

// Typed like the usual decoder: a query that is not a text is a binding failure.
void from_json(const core::Json& j, quickRequest& r) {
  if (!j.is_object()) throw std::invalid_argument("quick search request must be an object");
  // A missing or null query leaves query empty. Search then answers with no results rather than an
  // error.
  if (auto it = j.find("query"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("query must be a text");
    r.query = it->get<std::string>();
  }
}

}  // namespace

core::OrderedJson Result::ToJSON() const {
  core::OrderedJson j = {
      {"kind", Kind}, {"id", ID}, {"title", Title}, {"subtitle", Subtitle}, {"link", Link}};
  // Empty optional fields are omitted, not sent as "". Articles get an empty page_key from the
  // statement, so only wiki hits carry these keys.
  if (!KnowledgeBaseID.empty()) j["knowledgeBaseId"] = KnowledgeBaseID;
  if (!PageKey.empty()) j["pageKey"] = PageKey;
  return j;
}

std::string escapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

core::Result<std::vector<Result>> Search(const core::Context& ctx, db::Queryer& q, int64_t user_id,
                                         std::string_view query) {
  std::vector<Result> out;
  std::string_view trimmed = core::TrimSpace(query);
  // Trimming comes before the blank check, so "   " returns an empty vector without touching the
  // database.
  if (trimmed.empty()) return out;
  // Truncation counts code points, not bytes. A 150-character query keeps its first 100.
  const std::string text(core::TruncateRunes(trimmed, kMaxQueryRunes));
  std::string escaped = escapeLike(text);
  // The arguments bind in order to $1..$5 of kSearch. Only the LIKE patterns use the escaped text.
  auto rows = TRY(q.Query(ctx, kSearch, user_id, "%" + escaped + "%", escaped + "%", text,
                          static_cast<int64_t>(kPerKind)));
  for (const db::Row& row : rows) {
    Result r;
    std::string kb_id;
    // The scan order follows the SELECT list kind, id, title, subtitle, kb_id, page_key. kb_id
    // goes into a local because fillLink decides whether it is kept.
    TRY(row.Scan(r.Kind, r.ID, r.Title, r.Subtitle, kb_id, r.PageKey));
    fillLink(r, kb_id);
    out.push_back(std::move(r));
  }
  return out;
}

void Handle(httpx::Request& req, httpx::ResponseWriter& w) {
  quickRequest in;
  if (auto st = httpx::ReadJSON(req, in); !st) return httpx::HandleError(req, w, st.error());
  auth::UserPtr user = auth::CurrentUser(req);
  // user_id falls back to 0 when no current user is attached to the request.
  auto found = Search(req.Context(), db::Pool(), user ? user->ID : 0, in.query);
  if (!found) return httpx::HandleError(req, w, found.error());
  // An explicit empty array keeps "results" as [] rather than null when nothing matches.
  core::OrderedJson results = core::OrderedJson::array();
  for (const Result& r : *found) results.push_back(r.ToJSON());
  httpx::OK(req, w, core::OrderedJson{{"results", std::move(results)}});
}

}  // namespace navoq::quicksearch
