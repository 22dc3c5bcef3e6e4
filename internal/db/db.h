// PostgreSQL access: the process-wide connection pool, transactions and the query interface.
//
// Every statement runs as an unnamed statement (no server-side prepared statement is created or
// cached); results come back in text format and are read through Row.
//
// Under faults:
// - A statement whose Context ends returns the context's error promptly (within about 50 ms, also
//   when the server has stopped answering): a cancel request goes out on a thread of its own, and
//   the connection is kept when the server confirms the cancel in that time, else discarded.
// - An idle connection the server has closed (a restart) is discarded when it is taken, and a
//   statement of the pool (or the BEGIN of a transaction) that meets a dead connection before any
//   of it was sent runs once more on a fresh connection. Inside a transaction nothing is retried.
// - Connecting, also by the pool's health check, ends after PoolSettings::ConnectTimeout.
// - Text containing a NUL byte is refused with kErrNulInText.
//
//   auto row = db::Pool().QueryRow(ctx, kSelectUser, user_id);
//   if (!row) return core::Wrap("读取用户失败", row.error());   // kErrNoRows when none
//   std::string name; core::Time created;
//   TRY(row->Scan(name, created));
//
//   auto tx = TRY(db::Pool().Begin(ctx));       // rolls back when it goes out of scope
//   TRY(tx.Exec(ctx, kInsert, id, db::Arg(std::optional<std::string>())));
//   TRY(tx.Commit(ctx));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/db/value.h"

namespace navoq::db {

inline constexpr core::ErrorId kErrNoRows{"no rows in result set"};
inline constexpr core::ErrorId kErrTxClosed{"tx is closed"};
// COMMIT of a transaction that had failed: the server rolled it back instead.
inline constexpr core::ErrorId kErrTxCommitRollback{"commit unexpectedly resulted in rollback"};
inline constexpr core::ErrorId kErrPoolClosed{"closed pool"};
// The connection string could not be parsed.
inline constexpr core::ErrorId kErrConfig{"invalid database connection string"};
// A connection failed (could not connect, or was lost while in use).
inline constexpr core::ErrorId kErrConnection{"database connection failed"};
// A text parameter (or the SQL text) holds a NUL byte, which PostgreSQL text cannot store; the
// statement is refused rather than sent cut short.
inline constexpr core::ErrorId kErrNulInText{"text holds a NUL byte"};

// Details of an error reported by the server, attached to the Error (core::As<PgError>).
struct PgError {
  std::string severity;
  std::string sqlstate;  // e.g. "23505"
  std::string message;
  std::string detail;
  std::string constraint;
  std::string table;
  std::string column;
};

// The server's SQLSTATE of `err`, or empty when it did not come from the server.
std::string SqlState(const core::Error& err);
inline bool IsUniqueViolation(const core::Error& err) { return SqlState(err) == "23505"; }

// The command tag of an executed statement: "INSERT 0 1", "UPDATE 3", "SELECT 2", ...
struct CommandTag {
  std::string text;
  // The number at the end of the tag (rows inserted, updated, deleted or selected), else 0.
  int64_t RowsAffected() const;
};

namespace detail {
struct ResultData;
}  // namespace detail

// One row of a result. Cheap to copy; keeps its result alive.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const detail::ResultData> data, int index)
      : data_(std::move(data)), index_(index) {}

  int Columns() const;
  std::string_view ColumnName(int col) const;
  // The column's index by name, or -1.
  int ColumnIndex(std::string_view name) const;
  bool IsNull(int col) const;
  // The column's text (empty for NULL).
  std::string_view Text(int col) const;

  // The column as T; T may be std::optional<U> to accept NULL.
  template <typename T>
  [[nodiscard]] core::Result<T> Get(int col) const {
    if (auto bad = checkColumn(col)) return core::Fail(*bad);
    if constexpr (detail::IsOptional<T>::value) {
      if (IsNull(col)) return T{};
      auto v = detail::Decoder<typename detail::IsOptional<T>::Inner>::Decode(Text(col));
      if (!v) return core::Fail(columnError(col, v.error()));
      return T{std::move(*v)};
    } else {
      if (IsNull(col)) return core::Fail(nullError(col));
      auto v = detail::Decoder<T>::Decode(Text(col));
      if (!v) return core::Fail(columnError(col, v.error()));
      return std::move(*v);
    }
  }

  // Reads the first sizeof...(T) columns into `out`, in order. Fails when there are fewer
  // columns, on NULL into a non-optional target, or on text that does not parse.
  template <typename... T>
  [[nodiscard]] core::Status Scan(T&... out) const {
    core::Status st;
    int col = 0;
    (void)((scanOne(col++, out, st)) && ...);
    return st;
  }

 private:
  template <typename T>
  bool scanOne(int col, T& out, core::Status& st) const {
    auto v = Get<T>(col);
    if (!v) {
      st = core::Fail(v.error());
      return false;
    }
    out = std::move(*v);
    return true;
  }
  std::optional<core::Error> checkColumn(int col) const;
  core::Error nullError(int col) const;
  core::Error columnError(int col, core::Error cause) const;

  std::shared_ptr<const detail::ResultData> data_;
  int index_ = 0;
};

// All rows of a query result, buffered.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const detail::ResultData> data, CommandTag tag)
      : data_(std::move(data)), tag_(std::move(tag)) {}

  int size() const;
  bool empty() const { return size() == 0; }
  Row operator[](int i) const { return Row(data_, i); }
  int Columns() const;
  std::string_view ColumnName(int col) const;
  const CommandTag& Tag() const { return tag_; }

  class iterator {
   public:
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_;
    int i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const detail::ResultData> data_;
  CommandTag tag_;
};

// The three operations a function may need; the pool, a transaction and a single connection
// satisfy all of them. Take the narrowest one that the function uses.
class Execer {
 public:
  virtual ~Execer() = default;
  // A statement with no arguments runs through the simple protocol and may hold several
  // statements separated by semicolons (the command tag is the last one's).
  [[nodiscard]] virtual core::Result<CommandTag> ExecArgs(const core::Context& ctx,
                                                          std::string_view sql,
                                                          std::span<const Arg> args) = 0;
  template <typename... A>
  [[nodiscard]] core::Result<CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                              const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return ExecArgs(ctx, sql, a);
  }
};

class Queryer {
 public:
  virtual ~Queryer() = default;
  [[nodiscard]] virtual core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view sql,
                                                     std::span<const Arg> args) = 0;
  template <typename... A>
  [[nodiscard]] core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                                         const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryArgs(ctx, sql, a);
  }
};

class RowQueryer {
 public:
  virtual ~RowQueryer() = default;
  // The first row; kErrNoRows when the result is empty.
  [[nodiscard]] virtual core::Result<Row> QueryRowArgs(const core::Context& ctx,
                                                       std::string_view sql,
                                                       std::span<const Arg> args) = 0;
  template <typename... A>
  [[nodiscard]] core::Result<Row> QueryRow(const core::Context& ctx, std::string_view sql,
                                           const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return QueryRowArgs(ctx, sql, a);
  }
};

class Querier : public Execer, public Queryer, public RowQueryer {
 public:
  core::Result<Row> QueryRowArgs(const core::Context& ctx, std::string_view sql,
                                 std::span<const Arg> args) override;
};

struct PoolSettings {
  int MaxConns = 10;
  int MinConns = 2;
  std::chrono::seconds MaxConnLifetime{1800};
  std::chrono::seconds MaxConnIdleTime{300};
  std::chrono::seconds HealthCheckPeriod{60};
  // Bounds every connection attempt (together with the caller's context).
  std::chrono::seconds ConnectTimeout{10};
};

struct PoolStat {
  int total = 0;          // open connections
  int idle = 0;           // of which idle
  int64_t new_conns = 0;  // connections opened so far
};

namespace detail {
struct PoolState;
struct ConnImpl;
}  // namespace detail

class Tx;

// A pool of connections to one database. Cheap to copy: copies share the pool.
class ConnPool : public Querier {
 public:
  ConnPool() = default;

  // Parses `url` (a postgres:// URL or key=value text), creates the pool and opens the first
  // connection. Fails with kErrConfig or the connection error.
  [[nodiscard]] static core::Result<ConnPool> Open(const core::Context& ctx, std::string_view url,
                                                   const PoolSettings& settings = {});

  core::Result<CommandTag> ExecArgs(const core::Context& ctx, std::string_view sql,
                                    std::span<const Arg> args) override;
  core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view sql,
                               std::span<const Arg> args) override;

  // Starts a transaction on a connection of its own.
  [[nodiscard]] core::Result<Tx> Begin(const core::Context& ctx);
  [[nodiscard]] core::Status Ping(const core::Context& ctx);
  // Closes idle connections now and every other one when it comes back; later calls fail with
  // kErrPoolClosed.
  void Close();
  bool valid() const { return state_ != nullptr; }
  PoolStat Stat() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// An open transaction. Destroying it without Commit rolls it back.
class Tx : public Querier {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  core::Result<CommandTag> ExecArgs(const core::Context& ctx, std::string_view sql,
                                    std::span<const Arg> args) override;
  core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view sql,
                               std::span<const Arg> args) override;

  // Fails with kErrTxCommitRollback when the transaction had failed and the server rolled it
  // back; the transaction is closed either way.
  [[nodiscard]] core::Status Commit(const core::Context& ctx);
  [[nodiscard]] core::Status Rollback(const core::Context& ctx);

 private:
  friend class ConnPool;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One connection outside any pool.
class Conn : public Querier {
 public:
  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  [[nodiscard]] static core::Result<Conn> Connect(const core::Context& ctx, std::string_view url);

  core::Result<CommandTag> ExecArgs(const core::Context& ctx, std::string_view sql,
                                    std::span<const Arg> args) override;
  core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view sql,
                               std::span<const Arg> args) override;
  void Close();

 private:
  std::unique_ptr<detail::ConnImpl> impl_;
};

// Checks that `url` parses as a connection string (kErrConfig otherwise); connects nowhere.
[[nodiscard]] core::Status ParseURL(std::string_view url);

// Quotes an SQL identifier: "name" with inner double quotes doubled and NUL characters removed.
std::string QuoteIdentifier(std::string_view name);

// The process-wide pool.

// Opens the process-wide pool once per process from the configuration (config::Get():
// DatabaseURL and the pool settings) and pings the server; every later call returns the
// remembered result of the first one. (config::Get() loads the configuration when nothing stored
// it yet, and ends the process when that fails.)
[[nodiscard]] core::Status Initialize(const core::Context& ctx);
// The same with an explicit URL and settings (tests, and callers with a database of their own).
[[nodiscard]] core::Status Initialize(const core::Context& ctx, std::string_view url,
                                      const PoolSettings& settings);
// The process-wide pool. When nothing initialised it yet, initialises it from the configuration
// with a background context. After a failed initialisation it writes the error line
// "数据库连接失败" and aborts.
ConnPool& Pool();
// The remembered initialisation error, or the result of pinging through the pool.
[[nodiscard]] core::Status Ping(const core::Context& ctx);
// Closes the process-wide pool when one was opened.
void Close();
// Test support: closes the pool and forgets the remembered result, so that the next Initialize
// runs again (a test points the pool at its own database).
void ResetForTesting();

}  // namespace navoq::db
