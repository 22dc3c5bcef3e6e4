// Models of the user's providers, on kestrabel_ai_model: fetching what a provider offers, saving
// the ticked ones (sync), listing and switching them, and measuring an embedding model's width
// with the per-width vector indexes that go with it.
//
// Handlers of POST /api/ai/provider/{fetch-models,sync-models} and
// /api/ai/model/{list,toggle,probe-dimensions} (behind RequireUser); each calls one plain
// function over a query handle:
//   auto out = SyncModels(ctx, db::Pool(), user_id, body);   // {"items": [...]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/time.h"
#include "internal/db/db.h"
#include "internal/httpx/request.h"

namespace navoq::aisvc {

// One row of kestrabel_ai_model, in column order.
struct modelRowFull {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t ProviderID = 0;
  std::string ModelID;
  std::optional<std::string> DisplayName;
  std::string Kind;
  std::optional<int32_t> ContextWindow;
  std::optional<int32_t> Dimensions;
  std::optional<std::string> CapabilitiesJSON;
  bool Enabled = true;
  core::Time CreatedAt;
  core::Time UpdatedAt;

  // Reads the twelve columns, in order, from the start of the row.
  [[nodiscard]] core::Status scanInto(const db::Row& row);
};

// One validated model of a sync.
struct modelInput {
  std::string ModelID;
  std::optional<std::string> DisplayName;
  std::string Kind;
  std::optional<int64_t> ContextWindow;
  std::vector<std::string> Capabilities;
  bool Enabled = true;
};

// HttpError 400 "模型 ID 不能为空" or "模型类型应为 LANGUAGE 或 EMBEDDING"; a value that is not an
// object reads as an empty one.
[[nodiscard]] core::Result<modelInput> validateModelInput(const core::Json& value);

// Those of "tools", "vision", "reasoning", "json" that the list (or JSON text of a list) holds,
// in that order.
std::vector<std::string> parseCapabilities(const core::Json& value);
std::vector<std::string> parseCapabilities(const std::optional<std::string>& stored);

// The model answer (keys sorted); provider name and key null when not given.
core::Json buildModelResponse(const modelRowFull& row,
                              const std::optional<std::string>& provider_name = std::nullopt,
                              const std::optional<std::string>& provider_key = std::nullopt);

// Embedding widths: valid 8..16000, indexable 8..2000 (HNSW's limit).
inline constexpr int kMinDimensions = 8;
inline constexpr int kMaxDimensions = 16000;
inline constexpr int kMaxIndexableDimensions = 2000;
bool isValidDimensions(int64_t width);

// The width of the model's vectors: one embedding of "dimension probe" (metered). HttpError 400
// "模型返回的向量维度异常：%d" for a width outside 8..16000 (0 for no vector); call errors
// unchanged.
[[nodiscard]] core::Result<int> probeEmbeddingDimensions(const core::Context& ctx,
                                                         const aicore::RuntimeConfig& rc,
                                                         const std::string& model_id);
// Stores the width on the model row (no owner check: callers found the row among the user's)
// and creates the width's indexes.
[[nodiscard]] core::Status persistDimensions(const core::Context& ctx, db::Execer& q,
                                             int64_t model_row_id, int64_t width);
// For an indexable width, one partial HNSW index per embedding table,
// idx_navoq_<table>_embedding_d<width> over the rows of that width; an existing index stays.
// The first failing statement is returned and the tables after it are not attempted.
[[nodiscard]] core::Status ensureVectorIndexes(const core::Context& ctx, db::Execer& q,
                                               int64_t width);
// The index name and statement for one table and width.
std::string vectorIndexName(std::string_view table, int64_t width);
// The tables whose "embedding" column receives the indexes, in creation order.
const std::vector<std::string>& vectorIndexTables();

// The plain functions behind the handlers.
[[nodiscard]] core::Result<core::Json> FetchModels(const core::Context& ctx, db::Querier& q,
                                                   int64_t user_id, const core::Json& body);
[[nodiscard]] core::Result<core::Json> SyncModels(const core::Context& ctx, db::Querier& q,
                                                  int64_t user_id, const core::Json& body);
[[nodiscard]] core::Result<core::Json> LoadModelList(const core::Context& ctx, db::Querier& q,
                                                     int64_t user_id, const core::Json& body);
[[nodiscard]] core::Result<core::Json> ToggleModelRecord(const core::Context& ctx, db::Querier& q,
                                                         int64_t user_id, const core::Json& body);
[[nodiscard]] core::Result<core::Json> ProbeDimensions(const core::Context& ctx, db::Querier& q,
                                                       int64_t user_id, const core::Json& body);

void FetchProviderModels(httpx::Request& req, httpx::ResponseWriter& w);
void SyncProviderModels(httpx::Request& req, httpx::ResponseWriter& w);
void ListModels(httpx::Request& req, httpx::ResponseWriter& w);
void ToggleModel(httpx::Request& req, httpx::ResponseWriter& w);
void ProbeModelDimensions(httpx::Request& req, httpx::ResponseWriter& w);

}  // namespace navoq::aisvc
