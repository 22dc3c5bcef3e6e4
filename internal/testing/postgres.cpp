/*
 * Starts one throw-away PostgreSQL cluster per test program on first use and keeps it in a
 * process-wide Shared under one mutex. A gtest global environment stops it after all tests have
 * run. PgCluster::Get runs start only once, and a failure is remembered and returned to every
 * later caller. start creates a temporary directory and a watchdog child, initializes and tunes
 * the data directory, starts the server, opens an admin connection, and migrates a template
 * database. PgTest fixtures clone a fresh database from that template for each test and drop it
 * afterwards.
 */
#include "internal/testing/postgres.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/core/log.h"
#include "internal/core/process.h"
#include "internal/core/random.h"
#include "internal/dbmigrate/dbmigrate.h"
#include "internal/testing/temp_dir.h"

namespace navoq::testing {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kTemplate = "navoq_template";

// Settings that make a throw-away cluster fast; durability is of no use to a test.
constexpr const char* kTestSettings =
    "fsync = off\n"
    "synchronous_commit = off\n"
    "full_page_writes = off\n"
    "max_connections = 200\n";

struct Shared {
  std::mutex mu;
  bool attempted = false;
  std::optional<Error> error;
  PgCluster* cluster = nullptr;
  std::optional<TempDir> dir;
  std::optional<core::Process> watchdog;
  std::optional<db::Conn> admin;
};

Shared& shared() {
  // The object is never destroyed, so it stays usable during exit.
  static Shared* s = new Shared();
  return *s;
}

std::string runtimeDir() {
  // A non-empty NAVOQ_PG_RUNTIME overrides the runtime directory inside the source tree.
  if (const char* e = std::getenv("NAVOQ_PG_RUNTIME"); e && *e) return e;
  return std::string(NAVOQ_SOURCE_DIR) + "/runtime/postgres";
}

// Stops the server and removes its directory when this program dies without tearing down: the
// child waits for its standard input to end, which happens when our end is closed at exit.
Result<core::Process> startWatchdog(const std::string& pg_ctl, const std::string& data_dir,
                                    const std::string& dir) {
  core::ProcessOptions o;
  // In the script, "navoq-pg-watchdog" fills $0, and pg_ctl, the data directory and the temporary
  // directory become $1 to $3. cat blocks until the stdin pipe is closed.
  o.argv = {"/bin/sh",
            "-c",
            "cat >/dev/null; \"$1\" stop -D \"$2\" -m immediate >/dev/null 2>&1; rm -rf \"$3\"",
            "navoq-pg-watchdog",
            pg_ctl,
            data_dir,
            dir};
  o.stdin_mode = core::Stdio::kPipe;
  o.stdout_mode = core::Stdio::kNull;
  o.stderr_mode = core::Stdio::kNull;
  o.new_process_group = true;
  return core::Process::Start(o);
}

class PgEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { PgCluster::Shutdown(); }
};

// Registering the environment during static initialization makes TearDown call Shutdown after
// every test has run.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PgEnvironment);

}  // namespace

std::vector<pid_t> ServerProcesses(const std::string& data_dir) {
  // The first token of postmaster.pid is the postmaster's pid. A missing file leaves pm at 0,
  // which gives an empty list.
  std::ifstream in(data_dir + "/postmaster.pid");
  pid_t pm = 0;
  in >> pm;
  std::vector<pid_t> out;
  if (pm <= 0) return out;
  out.push_back(pm);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the name may hold blanks, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pm) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

Result<PgCluster*> PgCluster::Get() {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  if (!s.attempted) {
    // The flag is set before start runs, so a failed start is never retried.
    s.attempted = true;
    auto* c = new PgCluster();
    if (auto st = c->start(); !st) {
      s.error = st.error();
      delete c;
    } else {
      s.cluster = c;
    }
  }
  if (s.error) return Fail(*s.error);
  return s.cluster;
}

Status PgCluster::start() {
  if (::geteuid() == 0) {
    return Fail("PostgreSQL refuses to run as root: run the test program as an unprivileged user");
  }
  Shared& s = shared();
  s.dir.emplace("navoq-pg");
  dir_ = s.dir->path();
  runtime_dir_ = runtimeDir();

  pgembed::Options o;
  o.RuntimeDir = runtime_dir_;
  o.DataDir = dir_ + "/data";
  // Twelve random bytes are hex-encoded into a 24-character password.
  o.Password = core::HexEncode(core::RandomBytes(12));
  auto n = pgembed::normalize(o);
  if (!n) return Fail(n.error());

  // The watchdog starts before the data directory is initialized, so a crash at any later step is
  // still cleaned up.
  auto wd = startWatchdog(runtime_dir_ + "/bin/pg_ctl", n->DataDir, dir_);
  if (!wd) return Fail(wd.error());
  s.watchdog.emplace(std::move(*wd));

  Context ctx = Context::Background();
  TRY(pgembed::ensureInitialized(ctx, *n));
  {
    // The file is opened in append mode so that these settings come after anything initialization
    // wrote there.
    std::ofstream auto_conf(n->DataDir + "/postgresql.auto.conf", std::ios::app);
    auto_conf << kTestSettings;
    if (!auto_conf) return Fail("cannot write postgresql.auto.conf");
  }
  cluster_ = TRY(pgembed::Start(ctx, o));

  auto admin = db::Conn::Connect(ctx, cluster_.urlFor("postgres"));
  if (!admin) return Fail(admin.error());
  s.admin.emplace(std::move(*admin));

  // The template database is migrated once; every migrated test database is copied from it.
  TRY(s.admin->Exec(ctx, fmt::format("CREATE DATABASE {}", kTemplate)));
  dbmigrate::MigrationConfig mc{URL(kTemplate), ""};
  dbmigrate::UpResult up = dbmigrate::Up(ctx, &mc);
  if (!up.status) return Fail(core::Wrap("migrating the template database", up.status.error()));
  return core::Ok();
}

Result<db::CommandTag> PgCluster::AdminExec(std::string_view sql) {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  return s.admin->Exec(Context::Background(), sql);
}

Result<std::string> PgCluster::CreateDatabase(bool migrated) {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  std::string name = fmt::format("test_{}_{}", ::getpid(), ++next_db_);
  std::string sql = fmt::format("CREATE DATABASE {}", name);
  // The pid and a counter keep names unique, for example test_4242_3. FILE_COPY copies the
  // template's files directly.
  if (migrated) sql += fmt::format(" TEMPLATE {} STRATEGY FILE_COPY", kTemplate);
  TRY(s.admin->Exec(Context::Background(), sql));
  return name;
}

Status PgCluster::DropDatabase(std::string_view name) {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  // IF EXISTS makes a repeated drop harmless, and FORCE ends sessions that are still connected.
  TRY(s.admin->Exec(Context::Background(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)",
                                                       db::QuoteIdentifier(name))));
  return core::Ok();
}

void PgCluster::Shutdown() {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  // Pools and the admin connection are closed before the cluster stops. The watchdog is killed
  // last, after the stop and the directory removal have already happened.
  db::ResetForTesting();
  s.admin.reset();
  if (s.cluster) {
    if (auto st = s.cluster->cluster_.Stop(Context::Background()); !st) {
      core::LogError("测试数据库集群停止失败", {{"err", st.error()}});
    }
    delete s.cluster;
    s.cluster = nullptr;
  }
  s.dir.reset();
  if (s.watchdog) {
    s.watchdog->Kill();
    s.watchdog->Wait();
    s.watchdog.reset();
  }
}

db::PoolSettings PgTest::poolSettings() const {
  db::PoolSettings p;
  p.MaxConns = 10;
  // With MinConns at 0, the pool opens no connections ahead of use.
  p.MinConns = 0;
  return p;
}

void PgTest::SetUp() {
  auto c = PgCluster::Get();
  ASSERT_TRUE(c) << c.error().Text();
  cluster_ = *c;
  // Each test gets its own migrated database. A failed ASSERT ends SetUp right there.
  auto name = cluster_->CreateDatabase(true);
  ASSERT_TRUE(name) << name.error().Text();
  database_ = *name;
  url_ = cluster_->URL(database_);
  // Any pool left by a previous test is dropped before the new one is initialized.
  db::ResetForTesting();
  auto st = db::Initialize(ctx_, url_, poolSettings());
  ASSERT_TRUE(st) << st.error().Text();
}

void PgTest::TearDown() {
  db::ResetForTesting();
  // database_ is still empty when SetUp failed before creating a database, so there is nothing to
  // drop.
  if (cluster_ && !database_.empty()) {
    auto st = cluster_->DropDatabase(database_);
    EXPECT_TRUE(st) << st.error().Text();
  }
}

}  // namespace navoq::testing
