/*
 * Moves whole rows between tables and JSON by building SQL text around quoted identifiers and
 * running it on the caller's Querier or Execer. Columns reads the column list from
 * information_schema. SelectJSONArgs wraps a sorted subquery in json_agg. InsertJSON feeds a JSON
 * array back through jsonb_populate_recordset. The list Columns returns is what the other two
 * expect, so a select and an insert with the same list carry the same members.
 */
#include "internal/dbrows/dbrows.h"

#include <fmt/format.h>

namespace navoq::dbrows {

// The schema is fixed; for example "t" becomes "public"."t".
std::string QuoteTable(std::string_view table) { return "\"public\"." + QuoteIdentifier(table); }

namespace {

// Joins quoted names with ", ": {"id", "a\"b"} gives "id", "a""b". An empty vector gives an empty
// string.
std::string quotedList(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteIdentifier(columns[i]);
  }
  return out;
}

}  // namespace

// The table name is bound as $1 rather than spliced in, so a name holding quotes or SQL simply
// matches no row. is_generated = 'NEVER' drops stored generated columns but keeps identity
// columns.
constexpr std::string_view kSelectColumns =
    "SELECT column_name::text FROM information_schema.columns "
    "WHERE table_schema = 'public' AND table_name = $1::text AND is_generated = 'NEVER' "
    "ORDER BY ordinal_position";

core::Result<std::vector<std::string>> Columns(const core::Context& ctx, Querier& q,
                                               std::string_view table) {
  auto rows = q.Query(ctx, kSelectColumns, table);
  if (!rows) return core::Fail(rows.error());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const db::Row& row : *rows) out.emplace_back(row.Text(0));
  return out;
}

core::Result<std::string> SelectJSONArgs(const core::Context& ctx, Querier& q,
                                         std::string_view table,
                                         const std::vector<std::string>& columns,
                                         std::string_view condition, std::string_view order,
                                         std::span<const db::Arg> args) {
  // json_agg yields NULL over zero rows, and COALESCE turns that into '[]'. condition and order
  // are spliced in unescaped, while the column and table names are quoted.
  const std::string sql = fmt::format(
      "SELECT COALESCE(json_agg(row_to_json(t)), '[]'::json)::text FROM (SELECT {} FROM {} {} "
      "ORDER BY {}) t",
      quotedList(columns), QuoteTable(table), condition, order);
  auto row = q.QueryRowArgs(ctx, sql, args);
  if (!row) return core::Fail(core::Wrap(fmt::format("读取 {} 失败", table), row.error()));
  return std::string(row->Text(0));
}

core::Result<int64_t> InsertJSON(const core::Context& ctx, Execer& ex, std::string_view table,
                                 const std::vector<std::string>& columns,
                                 std::string_view rows_json) {
  // The check comes before any SQL is built, so an empty list never reaches the database as
  // "INSERT INTO t () ...".
  if (columns.empty()) return core::Fail(fmt::format("{} 没有可写入的列", table));
  const std::string list = quotedList(columns);
  const std::string quoted = QuoteTable(table);
  // NULL::"public"."t" supplies the row type, and jsonb_populate_recordset matches object members
  // to columns by name. OVERRIDING SYSTEM VALUE lets given ids go into GENERATED ALWAYS identity
  // columns.
  const std::string sql = fmt::format(
      "INSERT INTO {} ({}) OVERRIDING SYSTEM VALUE SELECT {} FROM "
      "jsonb_populate_recordset(NULL::{}, $1::jsonb)",
      quoted, list, list, quoted);
  // The JSON is sent as text and cast to jsonb inside the statement, so malformed JSON surfaces as
  // a database error wrapped like any other write failure.
  auto tag = ex.Exec(ctx, sql, db::Arg::Typed(std::string(rows_json), db::kOidText));
  if (!tag) return core::Fail(core::Wrap(fmt::format("写入 {} 失败", table), tag.error()));
  return tag->RowsAffected();
}

}  // namespace navoq::dbrows
