#include "internal/pgembed/pgembed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/core/process.h"
#include "internal/core/random.h"
#include "internal/core/text.h"
#include "internal/db/db.h"

extern char** environ;

namespace navoq::pgembed {

namespace fs = std::filesystem;
using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kDefaultUser = "kestrabel";
constexpr std::string_view kDefaultDatabase = "kestrabel";
constexpr size_t kOutputTail = 2000;

// The settings every initialised data directory gets, in this order.
constexpr const char* kSettings[] = {
    "listen_addresses = '127.0.0.1'",
    "unix_socket_directories = ''",
    "max_connections = 40",
    "shared_buffers = '128MB'",
    "timezone = 'UTC'",
    "log_timezone = 'UTC'",
};

constexpr const char* kLocales[] = {"en_US.UTF-8", "C.UTF-8", "en_US.utf8"};

std::string parentDir(const Options& o) { return fs::path(o.DataDir).parent_path().string(); }

std::string program(const Options& o, std::string_view name) {
  return (fs::path(o.RuntimeDir) / "bin" / std::string(name)).string();
}

Error errnoError(std::string_view what, const std::string& path, int err) {
  return core::ErrnoError(what, path, err);
}

// The tools' environment: ours, with the locale variables replaced so that their messages are in
// English and their output parseable.
std::vector<std::string> toolEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LC_ALL=") || kv.starts_with("LANG=") || kv.starts_with("LC_MESSAGES=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.emplace_back("LC_ALL=");
  env.emplace_back("LANG=en_US.UTF-8");
  env.emplace_back("LC_MESSAGES=C");
  return env;
}

struct Captured {
  std::string output;          // trimmed
  std::optional<Error> error;  // the run's own error (could not start, killed, exit status)
};

std::string tail(const std::string& s) {
  return s.size() > kOutputTail ? s.substr(s.size() - kOutputTail) : s;
}

// "<run error>: <last 2000 bytes of the trimmed output>"
Error capturedError(const Captured& c) {
  return Error(fmt::format("{}: {}", c.error->Text(), tail(c.output))).WithCauseInMessage(*c.error);
}

// Runs a tool with its output going to P/pg_ctl.log (truncated first) and reads the output back.
Captured runCaptured(const Context& ctx, const Options& o, std::string_view name,
                     std::vector<std::string> args) {
  core::RunOptions ro;
  // initdb and pg_ctl end with us; the server pg_ctl starts is its own child and stays.
  ro.die_with_parent = true;
  ro.argv.push_back(program(o, name));
  for (auto& a : args) ro.argv.push_back(std::move(a));
  ro.env = toolEnv();
  ro.stdout_mode = core::Stdio::kPipe;
  ro.stderr_mode = core::Stdio::kPipe;
  Captured c;
  std::string combined;
  auto r = core::Run(ctx, ro);
  if (!r) {
    c.error = r.error();
  } else {
    combined = r->stdout_data + r->stderr_data;
    if (!r->status.Success()) c.error = Error(core::kErrProcessExit, r->status.Text());
  }
  std::string log_path = (fs::path(parentDir(o)) / "pg_ctl.log").string();
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    (void)core::WriteAll(fd, combined);
    ::close(fd);
  } else if (!c.error) {
    c.error = errnoError("cannot write", log_path, errno);
  }
  c.output = std::string(core::TrimSpace(combined));
  return c;
}

bool fileExists(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  *err = errno;
  return false;
}

// The URL user information escaping: everything but the unreserved characters.
std::string escapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(core::ErrnoError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(core::ErrnoError("listen", "127.0.0.1:0", e));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Writes kestrabel.conf into `dir` and makes postgresql.conf include it (once).
Status writeSettings(const std::string& dir) {
  std::string conf;
  for (const char* line : kSettings) {
    conf += line;
    conf += '\n';
  }
  std::string path = (fs::path(dir) / "kestrabel.conf").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("cannot write", path, errno));
  ::fchmod(fd, 0600);
  auto w = core::WriteAll(fd, conf);
  if (::close(fd) != 0 && w) return Fail(errnoError("cannot write", path, errno));
  if (!w) return Fail(w.error());

  constexpr std::string_view kInclude = "include_if_exists = 'kestrabel.conf'";
  std::string main_conf = (fs::path(dir) / "postgresql.conf").string();
  {
    std::ifstream in(main_conf);
    std::string line;
    while (std::getline(in, line)) {
      if (line == kInclude) return core::Ok();  // written by an earlier, interrupted start
    }
  }
  fd = ::open(main_conf.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("cannot append to", main_conf, errno));
  w = core::WriteAll(fd, "\n" + std::string(kInclude) + "\n");
  if (::close(fd) != 0 && w) return Fail(errnoError("cannot append to", main_conf, errno));
  if (!w) return Fail(w.error());
  return core::Ok();
}

// The postmaster named by D/postmaster.pid when it is a live postgres program working in D (the
// postmaster's working directory is its data directory); empty otherwise.
std::optional<pid_t> postmasterOf(const Options& o) {
  std::ifstream in((fs::path(o.DataDir) / "postmaster.pid").string());
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::path cwd = fs::read_symlink(proc + "/cwd", ec);
  if (ec) return std::nullopt;  // not ours to look at: not a server of ours either
  fs::path exe = fs::read_symlink(proc + "/exe", ec);
  if (ec) return std::nullopt;
  fs::path data = fs::weakly_canonical(o.DataDir, ec);
  if (ec) return std::nullopt;
  if (cwd != data || !exe.filename().string().starts_with("postgres")) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes the password file when initialisation ends, whatever its outcome.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<std::shared_ptr<DataDirLock>> DataDirLock::Acquire(const std::string& data_dir) {
  std::string path = data_dir + ".lock";
  std::error_code ec;
  fs::path parent = fs::path(data_dir).parent_path();
  if (!fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", parent.string(), ec.message())));
    fs::permissions(parent, fs::perms::owner_all, ec);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("cannot open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return Fail(Error(kErrDataDirInUse, fmt::format("数据目录 {} 正被另一个进程使用", data_dir)));
    }
    return Fail(errnoError("cannot lock", path, e));
  }
  return std::shared_ptr<DataDirLock>(new DataDirLock(fd));
}

DataDirLock::~DataDirLock() { ::close(fd_); }

Result<Options> normalize(Options o) {
  o.RuntimeDir = std::string(core::TrimSpace(o.RuntimeDir));
  o.DataDir = std::string(core::TrimSpace(o.DataDir));
  if (o.RuntimeDir.empty() || o.DataDir.empty()) {
    return Fail("内嵌数据库需要运行时目录与数据目录");
  }
  if (o.Password.empty()) return Fail("内嵌数据库密码不能为空");
  if (o.Port < 0 || o.Port > 65535) return Fail("内嵌数据库端口无效");
  if (o.User.empty()) o.User = kDefaultUser;
  if (o.Database.empty()) o.Database = kDefaultDatabase;
  std::error_code ec;
  auto rt = fs::absolute(o.RuntimeDir, ec);
  if (ec) return Fail(Error(fmt::format("{}: {}", o.RuntimeDir, ec.message())));
  auto dd = fs::absolute(o.DataDir, ec);
  if (ec) return Fail(Error(fmt::format("{}: {}", o.DataDir, ec.message())));
  o.RuntimeDir = rt.lexically_normal().string();
  o.DataDir = dd.lexically_normal().string();
  while (o.DataDir.size() > 1 && o.DataDir.back() == '/') o.DataDir.pop_back();
  while (o.RuntimeDir.size() > 1 && o.RuntimeDir.back() == '/') o.RuntimeDir.pop_back();
  if (o.LogFile.empty()) o.LogFile = (fs::path(parentDir(o)) / "postgres.log").string();
  for (const char* name : {"initdb", "pg_ctl", "postgres"}) {
    std::string path = program(o, name);
    int err = 0;
    if (!fileExists(path, &err)) {
      return Fail(
          Error(fmt::format("内嵌数据库运行时缺少 {}: stat {}: {}", name, path, std::strerror(err)))
              .WithCauseInMessage(errnoError("stat", path, err)));
    }
  }
  return o;
}

Status ensureInitialized(const Context& ctx, const Options& o) {
  int err = 0;
  std::string version_file = (fs::path(o.DataDir) / "PG_VERSION").string();
  if (fileExists(version_file, &err)) {
    // Initialised; a start that ended before the settings were written left them out.
    if (fileExists((fs::path(o.DataDir) / "kestrabel.conf").string(), &err)) return core::Ok();
    if (err != ENOENT) return Fail(errnoError("stat", o.DataDir + "/kestrabel.conf", err));
    return writeSettings(o.DataDir);
  }
  if (err != ENOENT) return Fail(errnoError("stat", version_file, err));

  std::error_code ec;
  if (fs::exists(o.DataDir, ec)) {
    if (!fs::is_directory(o.DataDir, ec) || !fs::is_empty(o.DataDir, ec)) {
      return Fail(core::Errorf("数据目录 {} 非空但不是数据库目录，拒绝覆盖", o.DataDir));
    }
  }

  std::string parent = parentDir(o);
  if (!fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return Fail(Error(fmt::format("mkdir {}: {}", parent, ec.message())));
    fs::permissions(parent, fs::perms::owner_all, ec);
  }
  // Left by an interrupted first start, or new: initdb begins from nothing.
  std::string staging =
      (fs::path(parent) / ("." + fs::path(o.DataDir).filename().string() + ".initdb")).string();
  fs::remove_all(staging, ec);
  if (ec) return Fail(Error(fmt::format("remove {}: {}", staging, ec.message())));

  TempFile pwfile;
  std::string suffix = TRY(core::SecureRandomBytes(8));
  pwfile.path = (fs::path(parent) / (".pgpass-" + core::HexEncode(suffix))).string();
  {
    int fd = ::open(pwfile.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      pwfile.path.clear();
      return Fail(errnoError("cannot write", (fs::path(parent) / ".pgpass-*").string(), e));
    }
    auto w = core::WriteAll(fd, o.Password + "\n");
    ::close(fd);
    if (!w) return Fail(w.error());
  }

  bool share_found = false;
  for (const char* sub : {"share", "share/postgresql"}) {
    if (fileExists((fs::path(o.RuntimeDir) / sub / "postgres.bki").string(), &err)) {
      share_found = true;
      break;
    }
  }
  if (!share_found) return Fail("内嵌数据库运行时缺少 share/postgres.bki");

  std::optional<Error> last;
  for (const char* locale : kLocales) {
    Captured c = runCaptured(ctx, o, "initdb",
                             {"-D", staging, "-U", o.User, "--pwfile=" + pwfile.path, "-E", "UTF8",
                              std::string("--locale=") + locale, "--auth=scram-sha-256"});
    if (!c.error) {
      auto st = writeSettings(staging);
      // The data directory appears complete, or not at all (an empty one is replaced).
      if (st && ::rename(staging.c_str(), o.DataDir.c_str()) != 0) {
        st = Fail(errnoError("rename " + staging + " to", o.DataDir, errno));
      }
      if (!st) fs::remove_all(staging, ec);
      return st;
    }
    last = capturedError(c);
    fs::remove_all(staging, ec);
    if (ec) return Fail(Error(fmt::format("remove {}: {}", staging, ec.message())));
    if (ctx.Done()) break;
  }
  return Fail(core::Wrap("初始化内嵌数据库失败", *last));
}

bool running(const Context& ctx, const Options& o) {
  if (!postmasterOf(o)) return false;
  core::RunOptions ro;
  ro.argv = {program(o, "pg_ctl"), "status", "-D", o.DataDir};
  ro.env = toolEnv();
  ro.stdout_mode = core::Stdio::kNull;
  ro.stderr_mode = core::Stdio::kNull;
  auto r = core::Run(ctx, ro);
  return r && r->status.Success();
}

Status stop(const Context& ctx, const Options& o) {
  if (!running(ctx, o)) return core::Ok();
  auto [bounded, cancel] = core::WithTimeout(ctx, std::chrono::seconds(60));
  Captured c =
      runCaptured(bounded, o, "pg_ctl", {"stop", "-D", o.DataDir, "-m", "fast", "-w", "-t", "60"});
  cancel();
  if (c.error) return Fail(capturedError(c));
  return core::Ok();
}

Result<Cluster> Start(const Context& ctx, Options opts) {
  Options o = TRY(normalize(std::move(opts)));
  std::shared_ptr<DataDirLock> lock = TRY(DataDirLock::Acquire(o.DataDir));
  TRY(ensureInitialized(ctx, o));
  if (running(ctx, o)) {
    TRY_WRAP(stop(ctx, o), "停止上次残留的数据库进程失败");
  } else if (!postmasterOf(o)) {
    // A pid file without its server (a crash, the number since taken by another program) would
    // make the server refuse to start; with the lock held, no server of ours can be using it.
    std::string pid_file = (fs::path(o.DataDir) / "postmaster.pid").string();
    if (::unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
      return Fail(errnoError("remove", pid_file, errno));
    }
  }
  int port = o.Port;
  if (port == 0) port = TRY(freePort());

  auto [bounded, cancel] = core::WithTimeout(ctx, std::chrono::seconds(90));
  Captured c = runCaptured(bounded, o, "pg_ctl",
                           {"start", "-D", o.DataDir, "-w", "-t", "90", "-l", o.LogFile, "-o",
                            fmt::format("-p {}", port)});
  cancel();
  if (c.error) {
    return Fail(Error(fmt::format("启动内嵌数据库失败: {}: {}", c.error->Text(), tail(c.output)))
                    .WithCauseInMessage(*c.error));
  }

  Cluster cluster(o, port, std::move(lock));
  if (auto st = cluster.ensureDatabase(ctx); !st) {
    (void)stop(core::WithoutCancel(ctx), o);
    return Fail(st.error());
  }
  return cluster;
}

Status StopStale(const Context& ctx, std::string_view runtime_dir, std::string_view data_dir) {
  Options o;
  o.RuntimeDir = std::string(runtime_dir);
  o.DataDir = std::string(data_dir);
  // Stopping never uses the password, but the options must carry one.
  o.Password = "stale-stop";
  Options n = TRY(normalize(std::move(o)));
  std::shared_ptr<DataDirLock> lock = TRY(DataDirLock::Acquire(n.DataDir));
  return stop(ctx, n);
}

Status Cluster::Stop(const Context& ctx) const { return stop(ctx, opts_); }

std::string Cluster::urlFor(std::string_view database) const {
  return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}?sslmode=disable", escapeUserinfo(opts_.User),
                     escapeUserinfo(opts_.Password), port_, escapeUserinfo(database));
}

Status Cluster::ensureDatabase(const Context& ctx) const {
  auto conn = db::Conn::Connect(ctx, urlFor("postgres"));
  if (!conn) return Fail(core::Wrap("连接内嵌数据库失败", conn.error()));
  constexpr std::string_view kExists =
      "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)";
  auto row = conn->QueryRow(ctx, kExists, opts_.Database);
  if (!row) return Fail(row.error());
  auto exists = row->Get<bool>(0);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    auto r = conn->Exec(ctx, "CREATE DATABASE " + db::QuoteIdentifier(opts_.Database));
    if (!r) return Fail(r.error());
  }
  conn->Close();
  return core::Ok();
}

}  // namespace navoq::pgembed
