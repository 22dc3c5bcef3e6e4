// The usage overview: daily token totals of the last 7, 30 or 90 days in the user's time zone,
// the totals of the period before per category, and completed imports per day.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"

namespace navoq::usage {

// One day's sums of one category, provider, model and knowledge base.
struct Line {
  std::string Date;  // YYYY-MM-DD in the requested zone
  std::string Category;
  std::string ProviderKey;
  // The user's configured provider of this key, else its display name, else the key.
  std::string ProviderName;
  std::string Model;
  std::optional<std::string> KnowledgeBaseID;    // decimal text
  std::optional<std::string> KnowledgeBaseName;  // absent when the knowledge base is gone
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedTokens = 0;
  bool Local = false;

  core::OrderedJson ToJSON() const;
};

struct Overview {
  std::string Today;  // YYYY-MM-DD in the requested zone
  int64_t Days = 0;
  std::vector<Line> Lines;                  // the current period, ordered by day
  std::map<std::string, int64_t> Previous;  // category -> input + output tokens
  std::map<std::string, int64_t> Imports;   // YYYY-MM-DD -> completed imports

  // {"today", "days", "lines", "previous", "imports"} in this order.
  core::OrderedJson ToJSON() const;
};

// The overview of the last `days` days (7, 30 or 90, else HttpError 400
// "统计范围只支持 7、30、90 天") in `time_zone` (empty: UTC; a name outside
// ^[A-Za-z0-9_+\-/]{1,64}$ or one the database does not know is HttpError 400 "时区无效").
// Days are cut in the database, read through `q`; other database errors are returned.
[[nodiscard]] core::Result<Overview> LoadOverview(const core::Context& ctx, db::Querier& q,
                                                  int64_t days, std::string_view time_zone);
// The same as of the instant `now` instead of the database's clock (for tests and replays).
[[nodiscard]] core::Result<Overview> LoadOverviewAt(const core::Context& ctx, db::Querier& q,
                                                    int64_t days, std::string_view time_zone,
                                                    std::optional<core::Time> now);

// POST /api/usage/overview with {"days": integer, "timeZone": text}: 200 with the Overview loaded
// from the pool, or the error through the common mapping.
void HandleOverview(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::usage
