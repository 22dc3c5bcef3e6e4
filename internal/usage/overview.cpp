/*
 * Builds the usage overview. It checks the day count and the zone, then asks the database for
 * today and the starts of the current and previous periods in that zone. Next it reads the grouped
 * usage rows from the previous period's start, splitting them into current-period lines and
 * per-category totals for the period before. Last it counts completed import jobs per day of the
 * current period. HandleOverview decodes the body with the strict decoder below, loads through the
 * pool and writes the JSON form, whose key order the ordered JSON type fixes.
 */
#include "internal/usage/overview.h"

#include <stdexcept>

#include "internal/core/regex.h"
#include "internal/db/db.h"
#include "internal/httpx/httpx.h"
#include "internal/usage/usage.h"

namespace navoq::usage {
namespace {

// Both texts become the message of a 400 error, and the tests compare them exactly.
constexpr std::string_view kDaysMessage = "统计范围只支持 7、30、90 天";
constexpr std::string_view kZoneMessage = "时区无效";

// Today in the zone, the first day of the current period and the first day of the period before.
constexpr std::string_view kSelectPeriod = R"sql(
SELECT to_char(d, 'YYYY-MM-DD'),
       to_char(d - ($2::int - 1), 'YYYY-MM-DD'),
       to_char(d - (2 * $2::int - 1), 'YYYY-MM-DD')
FROM (SELECT (COALESCE($3::timestamptz, now()) AT TIME ZONE $1::text)::date AS d) t)sql";

// Days are cut at midnight in the zone. The provider name is that of the user's lowest-id
// provider with the key; both joins keep rows whose provider or knowledge base is gone.
constexpr std::string_view kSelectLines = R"sql(
SELECT to_char((u.created_at AT TIME ZONE $1::text)::date, 'YYYY-MM-DD') AS day,
       u.category, u.provider_key, COALESCE(p.name, '') AS provider_name, u.model,
       u.knowledge_base_id, kb.name,
       sum(u.input_tokens)::bigint, sum(u.output_tokens)::bigint,
       sum(u.cached_input_tokens)::bigint
FROM navoq_model_usage u
LEFT JOIN LATERAL (
    SELECT ap.name FROM kestrabel_ai_provider ap
    WHERE ap.provider_key = u.provider_key
    ORDER BY ap.id
    LIMIT 1) p ON true
LEFT JOIN kestrabel_kb_knowledge_base kb ON kb.id = u.knowledge_base_id
WHERE u.created_at >= ($2::date)::timestamp AT TIME ZONE $1::text
GROUP BY 1, 2, 3, 4, 5, 6, 7
ORDER BY 1, 2, 3, 5, 6 NULLS FIRST, 4, 7)sql";

// Counts only completed jobs, by the zone's day of their last update; the caller passes the
// current period's start, so imports of the period before are never read.
constexpr std::string_view kSelectImports = R"sql(
SELECT to_char((updated_at AT TIME ZONE $1::text)::date, 'YYYY-MM-DD'), count(*)::bigint
FROM kestrabel_document_import_job
WHERE status = 'completed' AND updated_at >= ($2::date)::timestamp AT TIME ZONE $1::text
GROUP BY 1)sql";

// A name that passes the pattern but that the database does not know shows up only as this
// database error, so only this SQLSTATE with a message naming the time zone becomes the zone
// message; every other error is returned unchanged.
bool isZoneError(const core::Error& err) {
  const db::PgError* pe = core::As<db::PgError>(err);
  return pe != nullptr && pe->sqlstate == "22023" &&
         pe->message.find("time zone") != std::string::npos;
}

// Absent or null fields keep these defaults: days 0, which then fails the 7/30/90 check, and an
// empty zone, which means UTC.
struct overviewRequest {
  int64_t days = 0;
  std::string timeZone;
};

// Strict like the usual decoder: a number that is not an integer, or text, is a type error.
void from_json(const core::Json& j, overviewRequest& r) {
  // Exceptions thrown here are how a malformed body is refused; the tests expect such bodies, an
  // array or a non-integer days for example, to end in a 400 answer.
  if (!j.is_object()) throw std::invalid_argument("overview request must be an object");
  if (auto it = j.find("days"); it != j.end() && !it->is_null()) {
    // A non-negative integer is stored as unsigned, so 18446744073709551615 is refused here
    // instead of wrapping on the conversion below.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        throw std::out_of_range("days out of range");
      }
    } else if (!it->is_number_integer()) {
      throw std::invalid_argument("days must be an integer");
    }
    r.days = it->get<int64_t>();
  }
  if (auto it = j.find("timeZone"); it != j.end() && !it->is_null()) {
    // A non-string value such as 8 makes get throw, which refuses the body.
    r.timeZone = it->get<std::string>();
  }
}

}  // namespace

// An absent knowledge base id or name becomes JSON null, not an empty string, and the id is
// emitted as text, so 999 appears as "999".
core::OrderedJson Line::ToJSON() const {
  core::OrderedJson j;
  j["date"] = Date;
  j["category"] = Category;
  j["providerKey"] = ProviderKey;
  j["providerName"] = ProviderName;
  j["model"] = Model;
  j["knowledgeBaseId"] = KnowledgeBaseID ? core::OrderedJson(*KnowledgeBaseID) : nullptr;
  j["knowledgeBaseName"] = KnowledgeBaseName ? core::OrderedJson(*KnowledgeBaseName) : nullptr;
  j["inputTokens"] = InputTokens;
  j["outputTokens"] = OutputTokens;
  j["cachedTokens"] = CachedTokens;
  j["local"] = Local;
  return j;
}

// Both maps iterate in key order, so previous and imports come out sorted; empty collections still
// render as [] and {}.
core::OrderedJson Overview::ToJSON() const {
  core::OrderedJson lines = core::OrderedJson::array();
  for (const Line& line : Lines) lines.push_back(line.ToJSON());
  core::OrderedJson previous = core::OrderedJson::object();
  for (const auto& [category, total] : Previous) previous[category] = total;
  core::OrderedJson imports = core::OrderedJson::object();
  for (const auto& [day, count] : Imports) imports[day] = count;
  core::OrderedJson j;
  j["today"] = Today;
  j["days"] = Days;
  j["lines"] = std::move(lines);
  j["previous"] = std::move(previous);
  j["imports"] = std::move(imports);
  return j;
}

// A null instant makes the period query fall back to the database's now().
core::Result<Overview> LoadOverview(const core::Context& ctx, db::Querier& q, int64_t days,
                                    std::string_view time_zone) {
  return LoadOverviewAt(ctx, q, days, time_zone, std::nullopt);
}

core::Result<Overview> LoadOverviewAt(const core::Context& ctx, db::Querier& q, int64_t days,
                                      std::string_view time_zone, std::optional<core::Time> now) {
  // Checked before any query, so a bad range never reaches the database, whatever the zone.
  if (days != 7 && days != 30 && days != 90) {
    return core::Fail(httpx::NewHttpError(400, std::string(kDaysMessage)));
  }
  std::string zone = time_zone.empty() ? "UTC" : std::string(time_zone);
  // Spaces, quotes, semicolons and names of 65 or more characters fail here; the zone is also
  // bound as a parameter, never spliced into the SQL.
  static const core::Regex& kZonePattern = core::StaticRegex(R"(^[A-Za-z0-9_+\-/]{1,64}$)");
  if (!core::Regex::FullMatch(zone, kZonePattern)) {
    return core::Fail(httpx::NewHttpError(400, std::string(kZoneMessage)));
  }
  // days is one of 7, 30 or 90 here, so the narrowing keeps its value.
  const auto period_days = static_cast<int32_t>(days);

  // With days 7 and today 2025-03-10 in the zone, the row is 2025-03-10, 2025-03-04 (today minus
  // 6) and 2025-02-25 (today minus 13), so each period spans 7 days and the current one includes
  // today.
  auto period = q.QueryRow(ctx, kSelectPeriod, zone, period_days, now);
  if (!period) {
    if (isZoneError(period.error())) {
      return core::Fail(httpx::NewHttpError(400, std::string(kZoneMessage)));
    }
    return core::Fail(period.error());
  }
  Overview out;
  out.Days = days;
  std::string current_start, previous_start;
  TRY(period->Scan(out.Today, current_start, previous_start));

  // One query from the previous period's start covers both periods; since it orders by day, the
  // lines kept below stay in day order.
  auto lines = TRY(q.Query(ctx, kSelectLines, zone, previous_start));
  for (const db::Row& row : lines) {
    Line line;
    std::optional<int64_t> kb_id;
    // The knowledge base id is nullable in the usage row; the name is null when that id is null or
    // has no knowledge base row.
    TRY(row.Scan(line.Date, line.Category, line.ProviderKey, line.ProviderName, line.Model, kb_id,
                 line.KnowledgeBaseName, line.InputTokens, line.OutputTokens, line.CachedTokens));
    if (kb_id) line.KnowledgeBaseID = std::to_string(*kb_id);
    // The name falls back from the user's provider to the display-name table to the key itself:
    // "jina" with no configured provider gives "Jina AI", and "mystery" gives "mystery".
    if (line.ProviderName.empty()) {
      line.ProviderName = DisplayName(line.ProviderKey);
      if (line.ProviderName.empty()) line.ProviderName = line.ProviderKey;
    }
    line.Local = IsLocalProvider(line.ProviderKey);
    // YYYY-MM-DD texts sort like the dates they name.
    if (line.Date < current_start) {
      // Only input plus output counts here, not cached tokens: two chat rows of 100+1 and 10+5
      // give 116.
      out.Previous[line.Category] += line.InputTokens + line.OutputTokens;
    } else {
      out.Lines.push_back(std::move(line));
    }
  }

  // The period rows are already consumed, so this query reads only the current period.
  auto imports = TRY(q.Query(ctx, kSelectImports, zone, current_start));
  for (const db::Row& row : imports) {
    std::string day;
    int64_t count = 0;
    TRY(row.Scan(day, count));
    // The query groups by day, so each day arrives once.
    out.Imports[day] = count;
  }
  return out;
}

void HandleOverview(httpx::Request& req, httpx::ResponseWriter& w) {
  overviewRequest in;
  if (auto st = httpx::ReadJSON(req, in); !st) return httpx::HandleError(req, w, st.error());
  // Reads through the shared pool at the database's own clock.
  auto out = LoadOverview(req.Context(), db::Pool(), in.days, in.timeZone);
  if (!out) return httpx::HandleError(req, w, out.error());
  httpx::OK(req, w, out->ToJSON());
}

}  // namespace navoq::usage
