#include "internal/db/db.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <libpq-fe.h>

#include "internal/config/config.h"
#include "internal/core/log.h"
#include "internal/core/time.h"

namespace navoq::db {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;
using SteadyClock = std::chrono::steady_clock;

namespace detail {

struct ResultData {
  PGresult* res = nullptr;
  ~ResultData() {
    if (res) PQclear(res);
  }
};

// One open connection. Its socket is in non-blocking mode, so neither sending nor closing
// can block on a server that has stopped reading.
struct ConnImpl {
  PGconn* conn = nullptr;
  // Written by the context's done-callback to wake the statement waiting on the socket.
  int wake_fd = -1;
  SteadyClock::time_point created;
  SteadyClock::time_point last_used;
  bool broken = false;

  ConnImpl() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ConnImpl() {
    if (conn) PQfinish(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;
};

}  // namespace detail

namespace {

using detail::ConnImpl;
using detail::ResultData;

// How long a statement whose context ended waits for the server to confirm the cancel request
// before it returns anyway and gives the connection up. Short: the caller gets its context's error
// promptly even from a server that has stopped answering.
constexpr auto kCancelGrace = std::chrono::milliseconds(50);

// Cancel requests in flight at once. Each one is a blocking libpq call on a thread of its own
// (libpq 15 has no cancel with a time-out), which a frozen server can hold for as long as it is
// frozen; past this number a cancel is not sent, and the statement ends with its connection,
// which is discarded either way.
constexpr int kMaxCancelsInFlight = 16;
std::atomic<int> g_cancels_in_flight{0};

// libpq's messages may span several lines (a hint on a tab-indented line, one line per host
// tried); an error is one line of text here.
Error connectionError(std::string_view message) {
  std::string out;
  size_t start = 0;
  while (start <= message.size()) {
    size_t nl = message.find('\n', start);
    if (nl == std::string_view::npos) nl = message.size();
    std::string_view line = message.substr(start, nl - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = nl + 1;
  }
  return Error(kErrConnection, std::move(out));
}

// Notices (such as "relation already exists, skipping") are not errors and go nowhere.
void ignoreNotice(void*, const char*) {}

std::string field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? v : "";
}

Error serverError(const PGresult* res) {
  PgError pe;
  pe.severity = field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (pe.severity.empty()) pe.severity = field(res, PG_DIAG_SEVERITY);
  pe.sqlstate = field(res, PG_DIAG_SQLSTATE);
  pe.message = field(res, PG_DIAG_MESSAGE_PRIMARY);
  pe.detail = field(res, PG_DIAG_MESSAGE_DETAIL);
  pe.constraint = field(res, PG_DIAG_CONSTRAINT_NAME);
  pe.table = field(res, PG_DIAG_TABLE_NAME);
  pe.column = field(res, PG_DIAG_COLUMN_NAME);
  std::string text;
  if (pe.message.empty()) {
    text = PQresultErrorMessage(res);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  } else {
    text = fmt::format("{}: {} (SQLSTATE {})", pe.severity.empty() ? "ERROR" : pe.severity,
                       pe.message, pe.sqlstate);
  }
  Error e(std::move(text));
  e.WithDetail(std::move(pe));
  return e;
}

// Clears the wake-up of an earlier statement.
void drainWake(int fd) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
}

enum class Ready { kSocket, kWake, kTimeout };

// Waits until the socket of `ci` is ready (readable, or writable with `for_write`), the wake fd
// was written, or `limit` passed (negative: no limit).
Ready waitReady(ConnImpl& ci, bool for_write, std::chrono::milliseconds limit) {
  pollfd p[2] = {{PQsocket(ci.conn), static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                 {ci.wake_fd, POLLIN, 0}};
  int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
  int r = ::poll(p, 2, timeout);
  if (r <= 0) return r == 0 ? Ready::kTimeout : Ready::kSocket;  // EINTR: let the caller look
  if (p[1].revents != 0) return Ready::kWake;
  return Ready::kSocket;
}

// A cancel request in flight. libpq's cancel returns once the server has acted on the request,
// so until `done` the request may still reach whatever statement the backend runs next.
struct CancelRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Whether the request was acted on (or given up) before `deadline`.
  bool WaitUntil(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return done; });
  }
};

// Sends a cancel request for the statement running on `conn` on a thread of its own, so neither
// the caller nor a thread shared with others waits for the server to answer it. Null when no
// request went out.
std::shared_ptr<CancelRequest> sendCancelAsync(PGconn* conn) {
  if (g_cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    g_cancels_in_flight.fetch_sub(1);
    return nullptr;
  }
  PGcancel* cancel = PQgetCancel(conn);  // a copy: it outlives the connection
  if (cancel == nullptr) {
    g_cancels_in_flight.fetch_sub(1);
    return nullptr;
  }
  auto request = std::make_shared<CancelRequest>();
  std::thread([cancel, request] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
    {
      std::lock_guard lock(request->mu);
      request->done = true;
    }
    request->cv.notify_all();
    g_cancels_in_flight.fetch_sub(1);
  }).detach();
  return request;
}

// An idle connection that has anything to read was closed by the server (a restart or a
// terminated backend sends an error and closes): nothing of ours is outstanding on it.
bool idleConnectionAlive(ConnImpl& ci) {
  if (ci.broken || PQstatus(ci.conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(ci.conn), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Result<std::unique_ptr<ConnImpl>> connect(const Context& parent, const std::string& conninfo,
                                          std::chrono::milliseconds timeout) {
  if (auto e = parent.Err()) return Fail(*e);
  auto [ctx, cancel] = core::WithTimeout(parent, timeout);
  auto ci = std::make_unique<ConnImpl>();
  if (ci->wake_fd < 0) return Fail(connectionError("eventfd: cannot create"));
  ci->conn = PQconnectStart(conninfo.c_str());
  if (ci->conn == nullptr) return Fail(connectionError("out of memory"));
  if (PQstatus(ci->conn) == CONNECTION_BAD) {
    return Fail(connectionError(PQerrorMessage(ci->conn)));
  }
  auto reg = ctx.OnDone([fd = ci->wake_fd] { wake(fd); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(connectionError(PQerrorMessage(ci->conn)));
    if (ctx.Done()) {
      if (auto e = parent.Err()) return Fail(*e);
      return Fail(connectionError(fmt::format("timeout: no answer from the server within {}",
                                              core::FormatDuration(timeout))));
    }
    if (waitReady(*ci, st == PGRES_POLLING_WRITING, std::chrono::milliseconds(-1)) !=
        Ready::kSocket) {
      continue;
    }
    st = PQconnectPoll(ci->conn);
  }
  reg.Release();
  drainWake(ci->wake_fd);
  PQsetNoticeProcessor(ci->conn, ignoreNotice, nullptr);
  if (PQsetnonblocking(ci->conn, 1) != 0) return Fail(connectionError(PQerrorMessage(ci->conn)));
  ci->created = ci->last_used = SteadyClock::now();
  return ci;
}

struct ExecOutcome {
  std::shared_ptr<const ResultData> data;  // the last result with rows, or the last one
  CommandTag tag;
};

// PostgreSQL's text cannot hold a NUL byte, and libpq takes text parameters as C strings, so a
// NUL would silently cut the value short: refuse the statement instead.
std::optional<Error> nulError(std::string_view sql, std::span<const Arg> args) {
  if (sql.find('\0') != std::string_view::npos) {
    return Error(kErrNulInText, "the SQL text holds a NUL byte");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].null() && args[i].text().find('\0') != std::string::npos) {
      return Error(
          kErrNulInText,
          fmt::format("parameter ${} holds a NUL byte, which PostgreSQL text cannot store", i + 1));
    }
  }
  return std::nullopt;
}

// Runs one statement on `ci`. With no arguments and `simple` set it uses the simple protocol
// (several statements allowed); otherwise an unnamed statement of the extended protocol.
//
// When `ctx` ends first: a cancel request goes out on a thread of its own, the statement waits
// kCancelGrace for the server to confirm it (the connection then stays usable), and otherwise
// returns the context's error at once with the connection marked broken. `*sent` tells whether
// any byte of the statement may have reached the server (false: it can be retried elsewhere).
Result<ExecOutcome> run(const Context& ctx, ConnImpl& ci, std::string_view sql,
                        std::span<const Arg> args, bool simple, bool* sent) {
  *sent = false;
  if (auto e = ctx.Err()) return Fail(*e);
  if (auto e = nulError(sql, args)) return Fail(*e);
  if (ci.broken) return Fail(connectionError("connection is broken"));
  std::string sql_text(sql);
  drainWake(ci.wake_fd);
  auto reg = ctx.OnDone([fd = ci.wake_fd] { wake(fd); });

  int ok;
  if (args.empty() && simple) {
    ok = PQsendQuery(ci.conn, sql_text.c_str());
  } else {
    std::vector<Oid> types(args.size());
    std::vector<const char*> values(args.size());
    std::vector<int> lengths(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      types[i] = args[i].oid();
      values[i] = args[i].null() ? nullptr : args[i].text().c_str();
      lengths[i] = args[i].null() ? 0 : static_cast<int>(args[i].text().size());
    }
    ok = PQsendQueryParams(ci.conn, sql_text.c_str(), static_cast<int>(args.size()), types.data(),
                           values.data(), lengths.data(), nullptr, 0);
  }
  if (!ok) {
    // Refused before anything was written (a connection found dead is one reason).
    ci.broken = true;
    return Fail(connectionError(PQerrorMessage(ci.conn)));
  }
  *sent = true;

  // Non-blocking mode: push the statement out, waiting for room in the socket.
  while (true) {
    int f = PQflush(ci.conn);
    if (f == 0) break;
    if (f < 0) {
      ci.broken = true;
      return Fail(connectionError(PQerrorMessage(ci.conn)));
    }
    if (ctx.Done()) {
      ci.broken = true;  // part of a message is on the wire: the connection cannot go on
      return Fail(*ctx.Err());
    }
    waitReady(ci, true, std::chrono::milliseconds(-1));
    // The server may answer (an error) before it has read everything.
    if (!PQconsumeInput(ci.conn)) {
      ci.broken = true;
      return Fail(connectionError(PQerrorMessage(ci.conn)));
    }
  }

  std::optional<SteadyClock::time_point> give_up_at;  // set once the context has ended
  std::shared_ptr<CancelRequest> cancel_request;
  ExecOutcome out;
  std::optional<Error> first_error;
  while (true) {
    while (PQisBusy(ci.conn)) {
      if (!give_up_at && ctx.Done()) {
        cancel_request = sendCancelAsync(ci.conn);
        give_up_at = SteadyClock::now() + kCancelGrace;
      }
      std::chrono::milliseconds limit(-1);
      if (give_up_at) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up_at - SteadyClock::now());
        if (left.count() <= 0) {
          ci.broken = true;
          return Fail(*ctx.Err());
        }
        limit = left;
        drainWake(ci.wake_fd);
      }
      if (waitReady(ci, false, limit) == Ready::kWake) continue;
      if (!PQconsumeInput(ci.conn)) {
        ci.broken = true;
        if (auto e = ctx.Err()) return Fail(*e);
        return Fail(connectionError(PQerrorMessage(ci.conn)));
      }
    }
    PGresult* res = PQgetResult(ci.conn);
    if (res == nullptr) break;
    auto data = std::make_shared<ResultData>();
    data->res = res;
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        out.tag.text = PQcmdStatus(res);
        if (!out.data || PQresultStatus(res) == PGRES_TUPLES_OK) out.data = data;
        break;
      case PGRES_EMPTY_QUERY:
        if (!out.data) out.data = data;
        break;
      case PGRES_FATAL_ERROR:
        if (!first_error) first_error = serverError(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        ci.broken = true;
        if (!first_error) first_error = connectionError("COPY is not supported");
        break;
      default:
        if (!first_error) first_error = Error(PQresultErrorMessage(res));
        break;
    }
  }
  reg.Release();
  if (PQstatus(ci.conn) == CONNECTION_BAD) ci.broken = true;
  // The statement may have ended on its own before the cancel request reached the server; a
  // request still on its way would cancel the next statement run on this connection.
  // Once the server answered, the request is at most a moment from done.
  if (cancel_request &&
      !cancel_request->WaitUntil(std::max(*give_up_at, SteadyClock::now() + kCancelGrace))) {
    ci.broken = true;
  }
  ci.last_used = SteadyClock::now();
  if (first_error) {
    // A statement cut short by its context reports the context's error, not the server's.
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(*first_error);
  }
  if (!out.data) return Fail(connectionError("no result"));
  return out;
}

Result<CommandTag> execOn(const Context& ctx, ConnImpl& ci, std::string_view sql,
                          std::span<const Arg> args, bool* sent = nullptr) {
  bool dummy;
  auto r = run(ctx, ci, sql, args, true, sent ? sent : &dummy);
  if (!r) return Fail(r.error());
  return r->tag;
}

Result<Rows> queryOn(const Context& ctx, ConnImpl& ci, std::string_view sql,
                     std::span<const Arg> args, bool* sent = nullptr) {
  bool dummy;
  auto r = run(ctx, ci, sql, args, false, sent ? sent : &dummy);
  if (!r) return Fail(r.error());
  return Rows(r->data, r->tag);
}

}  // namespace

// ---- errors and tags --------------------------------------------------------------------------

std::string SqlState(const Error& err) {
  const PgError* pe = core::As<PgError>(err);
  return pe ? pe->sqlstate : "";
}

int64_t CommandTag::RowsAffected() const {
  size_t end = text.size();
  size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == end || (start > 0 && text[start - 1] != ' ')) return 0;
  return std::strtoll(text.c_str() + start, nullptr, 10);
}

Status ParseURL(std::string_view url) {
  std::string conninfo(url);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return Fail(Error(kErrConfig, fmt::format("cannot parse database URL: {}", msg)));
  }
  PQconninfoFree(opts);
  return core::Ok();
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  out.reserve(name.size() + 2);
  for (char c : name) {
    // The server ends an identifier at a NUL; dropping it keeps the rest one identifier.
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// ---- rows -------------------------------------------------------------------------------------

int Row::Columns() const { return data_ ? PQnfields(data_->res) : 0; }

std::string_view Row::ColumnName(int col) const {
  const char* n = data_ ? PQfname(data_->res, col) : nullptr;
  return n ? n : "";
}

int Row::ColumnIndex(std::string_view name) const {
  for (int i = 0; i < Columns(); ++i) {
    if (ColumnName(i) == name) return i;
  }
  return -1;
}

bool Row::IsNull(int col) const {
  return !data_ || col < 0 || col >= Columns() || PQgetisnull(data_->res, index_, col);
}

std::string_view Row::Text(int col) const {
  if (IsNull(col)) return {};
  return std::string_view(PQgetvalue(data_->res, index_, col),
                          static_cast<size_t>(PQgetlength(data_->res, index_, col)));
}

std::optional<Error> Row::checkColumn(int col) const {
  if (!data_ || index_ < 0 || index_ >= PQntuples(data_->res)) return Error("no such row");
  if (col < 0 || col >= Columns()) {
    return Error(fmt::format("no column {} (the result has {})", col, Columns()));
  }
  return std::nullopt;
}

Error Row::nullError(int col) const {
  return Error(kErrDecode, fmt::format("column {} ({}) is NULL", col, ColumnName(col)));
}

Error Row::columnError(int col, Error cause) const {
  return core::Wrap(fmt::format("column {} ({})", col, ColumnName(col)), std::move(cause));
}

int Rows::size() const { return data_ ? PQntuples(data_->res) : 0; }
int Rows::Columns() const { return data_ ? PQnfields(data_->res) : 0; }
std::string_view Rows::ColumnName(int col) const {
  const char* n = data_ ? PQfname(data_->res, col) : nullptr;
  return n ? n : "";
}

Result<Row> Querier::QueryRowArgs(const Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) {
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::Of(kErrNoRows));
  return (*rows)[0];
}

// ---- pool -------------------------------------------------------------------------------------

namespace detail {

struct PoolState {
  std::string conninfo;
  PoolSettings settings;

  std::mutex mu;
  std::condition_variable cv;                  // a connection came back or a slot freed
  std::condition_variable stop_cv;             // wakes the health check
  std::deque<std::unique_ptr<ConnImpl>> idle;  // most recently used at the back
  int total = 0;
  int64_t new_conns = 0;
  bool closed = false;
  std::thread health;
  // Ends when the pool closes, so a health check still connecting stops at once.
  Context life;
  core::CancelFunc end_life;

  PoolState() { std::tie(life, end_life) = core::WithCancel(Context::Background()); }

  bool expired(const ConnImpl& c, SteadyClock::time_point now) const {
    return settings.MaxConnLifetime.count() > 0 && now - c.created >= settings.MaxConnLifetime;
  }

  std::chrono::milliseconds connectTimeout() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(settings.ConnectTimeout);
  }

  // An idle connection, or a new one when none is idle and there is room. `fresh` skips the idle
  // ones and drops them: the caller has just found one of them dead, and its siblings were most
  // likely opened to the same server before it went away.
  Result<std::unique_ptr<ConnImpl>> acquire(const Context& ctx, bool fresh = false) {
    if (auto e = ctx.Err()) return Fail(*e);
    // Registered before the lock is taken and released after it is let go: the callback takes
    // the lock.
    core::DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    if (fresh) {
      std::deque<std::unique_ptr<ConnImpl>> drop;
      drop.swap(idle);
      total -= static_cast<int>(drop.size());
      cv.notify_all();
      lk.unlock();
      drop.clear();
      lk.lock();
    }
    while (true) {
      if (closed) return Fail(Error::Of(kErrPoolClosed));
      if (auto e = ctx.Err()) return Fail(*e);
      auto now = SteadyClock::now();
      while (!idle.empty()) {
        std::unique_ptr<ConnImpl> c = std::move(idle.back());
        idle.pop_back();
        if (expired(*c, now) || !idleConnectionAlive(*c)) {
          --total;
          lk.unlock();
          c.reset();
          lk.lock();
          continue;
        }
        return c;
      }
      if (total < std::max(1, settings.MaxConns)) {
        ++total;
        ++new_conns;
        lk.unlock();
        auto c = connect(ctx, conninfo, connectTimeout());
        lk.lock();
        if (!c) {
          --total;
          cv.notify_one();
          return Fail(c.error());
        }
        return std::move(*c);
      }
      cv.wait(lk);
    }
  }

  void release(std::unique_ptr<ConnImpl> c) {
    if (c->conn && PQtransactionStatus(c->conn) != PQTRANS_IDLE) c->broken = true;
    std::unique_lock lk(mu);
    if (closed || c->broken || expired(*c, SteadyClock::now())) {
      --total;
      cv.notify_one();
      lk.unlock();
      c.reset();
      return;
    }
    idle.push_back(std::move(c));
    cv.notify_one();
  }

  // Drops idle connections past their idle time (keeping the minimum) or lifetime, then opens
  // connections up to the minimum.
  void checkHealth() {
    std::vector<std::unique_ptr<ConnImpl>> drop;
    int to_open = 0;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      auto now = SteadyClock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        bool idle_too_long = settings.MaxConnIdleTime.count() > 0 &&
                             now - (*it)->last_used >= settings.MaxConnIdleTime &&
                             total > settings.MinConns;
        if (idle_too_long || expired(**it, now) || !idleConnectionAlive(**it)) {
          drop.push_back(std::move(*it));
          it = idle.erase(it);
          --total;
        } else {
          ++it;
        }
      }
      to_open = std::max(0, std::min(settings.MinConns, settings.MaxConns) - total);
      total += to_open;
      new_conns += to_open;
    }
    drop.clear();
    for (int i = 0; i < to_open; ++i) {
      auto c = connect(life, conninfo, connectTimeout());
      std::lock_guard lk(mu);
      if (!c || closed) {
        --total;
        cv.notify_one();
        continue;
      }
      idle.push_front(std::move(*c));
      cv.notify_one();
    }
  }

  void healthLoop() {
    std::unique_lock lk(mu);
    while (!closed) {
      lk.unlock();
      checkHealth();
      lk.lock();
      auto period = settings.HealthCheckPeriod.count() > 0 ? settings.HealthCheckPeriod
                                                           : std::chrono::seconds(60);
      stop_cv.wait_for(lk, period, [this] { return closed; });
    }
  }

  void close() {
    std::deque<std::unique_ptr<ConnImpl>> drop;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      drop.swap(idle);
      total -= static_cast<int>(drop.size());
      cv.notify_all();
      stop_cv.notify_all();
    }
    end_life();
    drop.clear();
    if (health.joinable()) {
      if (health.get_id() == std::this_thread::get_id()) {
        health.detach();
      } else {
        health.join();
      }
    }
  }

  ~PoolState() { close(); }
};

}  // namespace detail

Result<ConnPool> ConnPool::Open(const Context& ctx, std::string_view url,
                                const PoolSettings& settings) {
  TRY(ParseURL(url));
  std::string conninfo(url);
  ConnPool pool;
  pool.state_ = std::make_shared<detail::PoolState>();
  pool.state_->conninfo = std::move(conninfo);
  pool.state_->settings = settings;
  // Open the first connection now so that a bad server fails here.
  auto first = pool.state_->acquire(ctx);
  if (!first) {
    pool.state_->close();
    return Fail(first.error());
  }
  pool.state_->release(std::move(*first));
  detail::PoolState* st = pool.state_.get();
  st->health = std::thread([st] { st->healthLoop(); });
  return pool;
}

namespace {

// Runs `op` on a connection of the pool. When the connection turns out dead before any byte of
// the statement left (a server restart closed it while it sat idle), the statement runs once more
// on a fresh connection: nothing of it reached the server, so it cannot run twice.
template <typename T, typename Op>
Result<T> withConnection(detail::PoolState& st, const Context& ctx, Op op) {
  for (int attempt = 0;; ++attempt) {
    auto c = st.acquire(ctx, attempt > 0);
    if (!c) return Fail(c.error());
    bool sent = false;
    Result<T> r = op(**c, &sent);
    bool retry = !r && !sent && (*c)->broken && core::Is(r.error(), kErrConnection) && attempt == 0;
    st.release(std::move(*c));
    if (!retry) return r;
  }
}

}  // namespace

Result<CommandTag> ConnPool::ExecArgs(const Context& ctx, std::string_view sql,
                                      std::span<const Arg> args) {
  if (!state_) return Fail(Error::Of(kErrPoolClosed));
  return withConnection<CommandTag>(
      *state_, ctx, [&](ConnImpl& c, bool* sent) { return execOn(ctx, c, sql, args, sent); });
}

Result<Rows> ConnPool::QueryArgs(const Context& ctx, std::string_view sql,
                                 std::span<const Arg> args) {
  if (!state_) return Fail(Error::Of(kErrPoolClosed));
  return withConnection<Rows>(
      *state_, ctx, [&](ConnImpl& c, bool* sent) { return queryOn(ctx, c, sql, args, sent); });
}

Status ConnPool::Ping(const Context& ctx) {
  auto r = ExecArgs(ctx, "-- ping", {});
  if (!r) return Fail(r.error());
  return core::Ok();
}

void ConnPool::Close() {
  if (state_) state_->close();
}

PoolStat ConnPool::Stat() const {
  PoolStat s;
  if (!state_) return s;
  std::lock_guard lk(state_->mu);
  s.total = state_->total;
  s.idle = static_cast<int>(state_->idle.size());
  s.new_conns = state_->new_conns;
  return s;
}

// ---- transactions -----------------------------------------------------------------------------

struct Tx::Impl {
  std::shared_ptr<detail::PoolState> pool;
  std::unique_ptr<ConnImpl> conn;

  void finish() {
    if (conn) pool->release(std::move(conn));
  }
};

Result<Tx> ConnPool::Begin(const Context& ctx) {
  if (!state_) return Fail(Error::Of(kErrPoolClosed));
  for (int attempt = 0;; ++attempt) {
    auto c = state_->acquire(ctx, attempt > 0);
    if (!c) return Fail(c.error());
    bool sent = false;
    auto r = execOn(ctx, **c, "BEGIN", {}, &sent);
    if (!r) {
      bool retry = !sent && (*c)->broken && core::Is(r.error(), kErrConnection) && attempt == 0;
      state_->release(std::move(*c));
      if (retry) continue;
      return Fail(r.error());
    }
    Tx tx;
    tx.impl_ = std::make_unique<Tx::Impl>();
    tx.impl_->pool = state_;
    tx.impl_->conn = std::move(*c);
    return tx;
  }
}

Tx::Tx() = default;
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (impl_ && impl_->conn) (void)Rollback(Context::Background());
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Tx::~Tx() {
  if (impl_ && impl_->conn) (void)Rollback(Context::Background());
}

Result<CommandTag> Tx::ExecArgs(const Context& ctx, std::string_view sql,
                                std::span<const Arg> args) {
  if (!impl_ || !impl_->conn) return Fail(Error::Of(kErrTxClosed));
  return execOn(ctx, *impl_->conn, sql, args);
}

Result<Rows> Tx::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!impl_ || !impl_->conn) return Fail(Error::Of(kErrTxClosed));
  return queryOn(ctx, *impl_->conn, sql, args);
}

Status Tx::Commit(const Context& ctx) {
  if (!impl_ || !impl_->conn) return Fail(Error::Of(kErrTxClosed));
  auto r = execOn(ctx, *impl_->conn, "COMMIT", {});
  if (!r) {
    // The outcome is unknown to the connection's next user: give the connection up.
    if (PQtransactionStatus(impl_->conn->conn) != PQTRANS_IDLE) impl_->conn->broken = true;
    impl_->finish();
    return Fail(r.error());
  }
  impl_->finish();
  if (r->text == "ROLLBACK") return Fail(Error::Of(kErrTxCommitRollback));
  return core::Ok();
}

Status Tx::Rollback(const Context& ctx) {
  if (!impl_ || !impl_->conn) return Fail(Error::Of(kErrTxClosed));
  // A rollback must get through even when the caller's context has ended, and must not hold the
  // caller long when the server has stopped answering (the connection is then discarded).
  auto [bounded, cancel] =
      core::WithTimeout(ctx.Done() ? Context::Background() : ctx, std::chrono::seconds(5));
  auto r = execOn(bounded, *impl_->conn, "ROLLBACK", {});
  cancel();
  if (!r) impl_->conn->broken = true;
  impl_->finish();
  if (!r) return Fail(r.error());
  return core::Ok();
}

// ---- single connection ------------------------------------------------------------------------

Conn::Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<Conn> Conn::Connect(const Context& ctx, std::string_view url) {
  TRY(ParseURL(url));
  std::string conninfo(url);
  auto c =
      connect(ctx, conninfo,
              std::chrono::duration_cast<std::chrono::milliseconds>(PoolSettings{}.ConnectTimeout));
  if (!c) return Fail(c.error());
  Conn out;
  out.impl_ = std::move(*c);
  return out;
}

Result<CommandTag> Conn::ExecArgs(const Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) {
  if (!impl_) return Fail(connectionError("connection is closed"));
  return execOn(ctx, *impl_, sql, args);
}

Result<Rows> Conn::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!impl_) return Fail(connectionError("connection is closed"));
  return queryOn(ctx, *impl_, sql, args);
}

void Conn::Close() { impl_.reset(); }

// ---- the process-wide pool ---------------------------------------------------------------------

namespace {

struct Global {
  std::mutex mu;
  bool done = false;
  std::optional<Error> error;
  ConnPool pool;
};

Global& global() {
  static Global* g = new Global();  // lives until exit; threads may still use the pool then
  return *g;
}

}  // namespace

Status Initialize(const Context& ctx, std::string_view url, const PoolSettings& settings) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  if (!g.done) {
    auto p = ConnPool::Open(ctx, url, settings);
    if (p) {
      g.pool = std::move(*p);
    } else {
      g.error = p.error();
    }
    g.done = true;
  }
  if (g.error) return Fail(*g.error);
  return core::Ok();
}

namespace {

PoolSettings settingsFromConfig(const config::DatabasePoolConfig& c) {
  PoolSettings p;
  p.MaxConns = c.MaxConns;
  p.MinConns = c.MinConns;
  p.MaxConnLifetime = c.MaxConnLifetime;
  p.MaxConnIdleTime = c.MaxConnIdleTime;
  p.HealthCheckPeriod = c.HealthCheckPeriod;
  return p;
}

}  // namespace

Status Initialize(const Context& ctx) {
  {
    Global& g = global();
    std::lock_guard lk(g.mu);
    if (g.done) {
      if (g.error) return Fail(*g.error);
      return core::Ok();
    }
  }
  std::shared_ptr<const config::Config> cfg = config::Get();
  return Initialize(ctx, cfg->DatabaseURL, settingsFromConfig(cfg->DatabasePool));
}

ConnPool& Pool() {
  Global& g = global();
  {
    std::lock_guard lk(g.mu);
    if (g.done && !g.error) return g.pool;
  }
  auto st = Initialize(Context::Background());
  if (st) return g.pool;
  core::LogError("数据库连接失败", {{"err", st.error()}});
  std::abort();
}

Status Ping(const Context& ctx) {
  Global& g = global();
  ConnPool pool;
  {
    std::lock_guard lk(g.mu);
    if (g.error) return Fail(*g.error);
    if (!g.done) return Fail(Error("database pool is not initialised"));
    pool = g.pool;
  }
  return pool.Ping(ctx);
}

void Close() {
  Global& g = global();
  ConnPool pool;
  {
    std::lock_guard lk(g.mu);
    pool = g.pool;
  }
  pool.Close();
}

void ResetForTesting() {
  Global& g = global();
  ConnPool pool;
  {
    std::lock_guard lk(g.mu);
    pool = std::move(g.pool);
    g.pool = ConnPool();
    g.done = false;
    g.error.reset();
  }
  pool.Close();
}

}  // namespace navoq::db
