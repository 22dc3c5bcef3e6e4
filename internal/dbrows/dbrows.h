// Whole table rows in and out of the database as JSON, without knowing the tables.
//
// The trash keeps the rows of a deleted subtree this way and writes them back on restore; the wiki
// store and the backup restore load exported rows with the same insert. Tables always lie in the
// schema public and every table and column name is written as a quoted identifier. The
// connection is the caller's: the pool or an open transaction.
//
//   auto cols = TRY(dbrows::Columns(ctx, tx, "kestrabel_kb_node"));
//   std::string rows = TRY(dbrows::SelectJSON(ctx, tx, "kestrabel_kb_node", cols,
//                                             "WHERE knowledge_base_id = $1", "id", kb_id));
//   int64_t n = TRY(dbrows::InsertJSON(ctx, tx, "kestrabel_kb_node", cols, rows));
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/db.h"

namespace navoq::dbrows {

// What the insert needs: execute a statement.
using Execer = db::Execer;
// What the reads need: query rows and query one row.
using Querier = db::Querier;

// `name` as one quoted identifier: in double quotes, inner double quotes doubled, NUL characters
// removed.
using db::QuoteIdentifier;
// "public"."<table>".
std::string QuoteTable(std::string_view table);

// The columns of public.<table> that are not generated, in their ordinal order (identity
// columns included). A table that does not exist gives an empty list; a query error is returned
// as is.
[[nodiscard]] core::Result<std::vector<std::string>> Columns(const core::Context& ctx, Querier& q,
                                                             std::string_view table);

// The selected rows as a JSON array of objects (one member per listed column, values as the
// database renders them with row_to_json), "[]" when no row matches. `condition` is inserted
// verbatim after the table and carries its own WHERE (empty: all rows); `order` is an ORDER BY
// list. Both must be fixed texts of the calling code; values travel only in `args`.
// Failure: "读取 <table> 失败: <cause>".
[[nodiscard]] core::Result<std::string> SelectJSONArgs(const core::Context& ctx, Querier& q,
                                                       std::string_view table,
                                                       const std::vector<std::string>& columns,
                                                       std::string_view condition,
                                                       std::string_view order,
                                                       std::span<const db::Arg> args);
template <typename... A>
[[nodiscard]] core::Result<std::string> SelectJSON(const core::Context& ctx, Querier& q,
                                                   std::string_view table,
                                                   const std::vector<std::string>& columns,
                                                   std::string_view condition,
                                                   std::string_view order, const A&... args) {
  const std::array<db::Arg, sizeof...(A)> a{db::Arg(args)...};
  return SelectJSONArgs(ctx, q, table, columns, condition, order, a);
}

// Inserts every object of the JSON array `rows_json` into the listed columns of public.<table>
// and answers the number of rows inserted. Identity values are written as given (the identity
// sequences are left alone); a member missing from an object writes NULL (not the column's
// default); members naming no listed column are ignored. With no columns it fails with
// "<table> 没有可写入的列" and runs nothing; a database failure is "写入 <table> 失败: <cause>".
// Inside a transaction the rollback is the caller's.
[[nodiscard]] core::Result<int64_t> InsertJSON(const core::Context& ctx, Execer& ex,
                                               std::string_view table,
                                               const std::vector<std::string>& columns,
                                               std::string_view rows_json);

}  // namespace navoq::dbrows
