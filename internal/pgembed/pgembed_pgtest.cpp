#include "internal/pgembed/pgembed.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/db/db.h"
#include "internal/testing/temp_dir.h"

namespace navoq::pgembed {
namespace {

namespace fs = std::filesystem;
using core::Context;
using navoq::testing::TempDir;

std::string runtimeDir() {
  if (const char* e = std::getenv("NAVOQ_PG_RUNTIME"); e && *e) return e;
  return std::string(NAVOQ_SOURCE_DIR) + "/runtime/postgres";
}

Options opts(std::string rt, std::string data, std::string password, int port = 0) {
  Options o;
  o.RuntimeDir = std::move(rt);
  o.DataDir = std::move(data);
  o.Password = std::move(password);
  o.Port = port;
  return o;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content, fs::perms perms) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
  fs::permissions(path, perms);
}

// A runtime directory whose programs are small scripts: each appends its name, arguments and
// LC_MESSAGES to calls.log and exits with `code` after printing `output`.
std::string fakeRuntime(const TempDir& dir, int code, const std::string& output) {
  std::string rt = dir.Join("fake-runtime");
  for (const char* name : {"initdb", "pg_ctl", "postgres"}) {
    writeFile(rt + "/bin/" + name,
              fmt::format("#!/bin/sh\necho \"{} $* LC_MESSAGES=$LC_MESSAGES\" >> '{}/calls.log'\n"
                          "echo '{}'\nexit {}\n",
                          name, dir.path(), output, code),
              fs::perms::owner_all);
  }
  writeFile(rt + "/share/postgres.bki", "", fs::perms::owner_read | fs::perms::owner_write);
  return rt;
}

TEST(Normalize, ChecksAndDefaults) {
  TempDir dir;
  struct Case {
    Options opts;
    const char* error;
  };
  const std::string rt = runtimeDir();
  const Case bad[] = {
      {opts(" ", "/x", "p"), "内嵌数据库需要运行时目录与数据目录"},
      {opts(rt, "", "p"), "内嵌数据库需要运行时目录与数据目录"},
      {opts(rt, "/x", ""), "内嵌数据库密码不能为空"},
      {opts(rt, "/x", "p", -1), "内嵌数据库端口无效"},
      {opts(rt, "/x", "p", 65536), "内嵌数据库端口无效"},
  };
  for (const auto& c : bad) {
    auto n = normalize(c.opts);
    ASSERT_FALSE(n) << c.error;
    EXPECT_EQ(n.error().Text(), c.error);
  }

  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto n = normalize(opts(rt, "lib/pgdata/", "p", 65535));
  fs::current_path(cwd);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->DataDir, dir.Join("lib/pgdata"));
  EXPECT_EQ(n->User, "kestrabel");
  EXPECT_EQ(n->Database, "kestrabel");
  EXPECT_EQ(n->LogFile, dir.Join("lib/postgres.log"));

  // The programs are looked for in order; the first missing one is named.
  std::string partial = dir.Join("partial");
  writeFile(partial + "/bin/initdb", "", fs::perms::owner_all);
  writeFile(partial + "/bin/pg_ctl", "", fs::perms::owner_all);
  auto missing = normalize(opts(partial, "/x", "p"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("内嵌数据库运行时缺少 postgres: "))
      << missing.error().Text();
}

TEST(Cluster, URLEscapesUserAndPassword) {
  Options o = opts("/rt", "/data", "p@ss:w/rd ?#%");
  o.User = "kestrabel";
  o.Database = "kestrabel";
  Cluster c(o, 5433);
  EXPECT_EQ(
      c.URL(),
      "postgres://kestrabel:p%40ss%3Aw%2Frd%20%3F%23%25@127.0.0.1:5433/kestrabel?sslmode=disable");
  EXPECT_EQ(
      c.urlFor("postgres"),
      "postgres://kestrabel:p%40ss%3Aw%2Frd%20%3F%23%25@127.0.0.1:5433/postgres?sslmode=disable");
}

TEST(Start, RefusesADataDirectoryWithOtherFiles) {
  TempDir dir;
  std::string data = dir.Join("data");
  writeFile(data + "/notes.txt", "mine", fs::perms::owner_read | fs::perms::owner_write);
  auto r = Start(Context::Background(), opts(runtimeDir(), data, "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("数据目录 {} 非空但不是数据库目录，拒绝覆盖", data));
  EXPECT_EQ(readFile(data + "/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir.Join("pg_ctl.log")));
}

TEST(Start, ReportsInitdbFailingWithEveryLocale) {
  TempDir dir;
  std::string rt = fakeRuntime(dir, 1, "boom");
  std::string data = dir.Join("lib/data");
  auto r = Start(Context::Background(), opts(rt, data, "secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "初始化内嵌数据库失败: exit status 1: boom");
  std::string calls = readFile(dir.Join("calls.log"));
  for (const char* locale : {"en_US.UTF-8", "C.UTF-8", "en_US.utf8"}) {
    EXPECT_NE(
        calls.find(fmt::format("-E UTF8 --locale={} --auth=scram-sha-256 LC_MESSAGES=C", locale)),
        std::string::npos)
        << calls;
  }
  // initdb works in a staging directory beside the data directory.
  EXPECT_NE(calls.find("initdb -D " + dir.Join("lib/.data.initdb") +
                       " -U kestrabel --pwfile=" + dir.Join("lib/.pgpass-")),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("secret"), std::string::npos);  // never on a command line
  // The password file is gone, the data directory was not left half-made.
  for (const auto& e : fs::directory_iterator(dir.Join("lib"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pgpass-")) << e.path();
  }
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(dir.Join("lib/.data.initdb")));
  EXPECT_EQ(readFile(dir.Join("lib/pg_ctl.log")), "boom\n");
}

TEST(StopStale, RunsNothingWithoutAPidFile) {
  TempDir dir;
  std::string rt = fakeRuntime(dir, 0, "");
  fs::create_directories(dir.Join("data"));
  ASSERT_TRUE(StopStale(Context::Background(), rt, dir.Join("data")));
  EXPECT_FALSE(fs::exists(dir.Join("calls.log")));
}

// The whole life of a data directory on the real server programs.
TEST(Start, InitialisesStartsStopsAndRestarts) {
  TempDir dir("navoq-pgembed");
  Context ctx = Context::Background();
  const std::string password = "p@ss:word/中";
  Options o = opts(runtimeDir(), dir.Join("lib/data"), password);

  auto first = Start(ctx, o);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(first->Port(), 0);
  const std::string first_url = first->URL();
  const int first_port = first->Port();
  const std::string data = o.DataDir;
  EXPECT_TRUE(fs::exists(data + "/PG_VERSION"));
  EXPECT_EQ(readFile(data + "/kestrabel.conf"),
            "listen_addresses = '127.0.0.1'\nunix_socket_directories = ''\nmax_connections = 40\n"
            "shared_buffers = '128MB'\ntimezone = 'UTC'\nlog_timezone = 'UTC'\n");
  std::string main_conf = readFile(data + "/postgresql.conf");
  EXPECT_TRUE(main_conf.ends_with("\ninclude_if_exists = 'kestrabel.conf'\n"));
  struct stat st;
  ASSERT_EQ(::stat((data + "/kestrabel.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("lib/pg_ctl.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(dir.Join("lib/postgres.log")));
  for (const auto& e : fs::directory_iterator(dir.Join("lib"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pgpass-")) << e.path();
  }

  {
    // The password with '@', ':' and '/' works through the escaped URL; the settings apply.
    auto conn = db::Conn::Connect(ctx, first->URL());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto row = conn->QueryRow(ctx,
                              "SELECT current_database(), current_user, "
                              "current_setting('max_connections'), "
                              "current_setting('TimeZone'), "
                              "current_setting('listen_addresses')");
    ASSERT_TRUE(row) << row.error().Text();
    std::string dbname, user, maxc, tz, listen;
    ASSERT_TRUE(row->Scan(dbname, user, maxc, tz, listen));
    EXPECT_EQ(dbname, "kestrabel");
    EXPECT_EQ(user, "kestrabel");
    EXPECT_EQ(maxc, "40");
    EXPECT_EQ(tz, "UTC");
    EXPECT_EQ(listen, "127.0.0.1");
  }
  EXPECT_TRUE(running(ctx, first->options()));

  // While the cluster holds its data directory, a second start and a stale stop are refused and
  // leave the running server alone.
  auto refused = Start(ctx, o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), kErrDataDirInUse));
  EXPECT_EQ(refused.error().Text(), fmt::format("数据目录 {} 正被另一个进程使用", data));
  auto refused_stop = StopStale(ctx, o.RuntimeDir, o.DataDir);
  ASSERT_FALSE(refused_stop);
  EXPECT_TRUE(core::Is(refused_stop.error(), kErrDataDirInUse));
  EXPECT_TRUE(running(ctx, first->options()));

  // A second start while the first server still runs but its owner is gone (a crash left it
  // behind): it is stopped and started again, and the settings are not written twice.
  first = core::Fail(core::Error("gone"));  // the owner's lock goes with it
  auto second = Start(ctx, o);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(readFile(data + "/postgresql.conf"), main_conf);
  {
    auto conn = db::Conn::Connect(ctx, second->URL());
    ASSERT_TRUE(conn) << conn.error().Text();
  }
  if (second->Port() != first_port) {
    auto old = db::Conn::Connect(ctx, first_url + "&connect_timeout=2");
    EXPECT_FALSE(old);
  }

  ASSERT_TRUE(second->Stop(ctx));
  EXPECT_FALSE(running(ctx, second->options()));
  EXPECT_TRUE(second->Stop(ctx));  // nothing runs: nothing to do

  // A stale pid file naming a live process of the same user that is no postgres of this data
  // directory (this test program): never signalled, the file is cleared and the server starts.
  auto port = second->Port();
  second = core::Fail(core::Error("gone"));
  {
    std::ofstream pid_file(data + "/postmaster.pid");
    pid_file << ::getpid() << "\n" << data << "\n";
  }
  EXPECT_FALSE(running(ctx, *normalize(o)));
  Options fixed = o;
  fixed.Port = port;
  auto third = Start(ctx, fixed);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->Port(), port);
  Options normal = third->options();
  third = core::Fail(core::Error("gone"));  // left running, its owner gone
  ASSERT_TRUE(StopStale(ctx, o.RuntimeDir, o.DataDir));
  EXPECT_FALSE(running(ctx, normal));
}

// A first start interrupted at any point starts the next time: killed during initdb (only the
// staging directory is left), or after initdb but before the settings were written.
TEST(Start, ResumesAnInterruptedFirstStart) {
  TempDir dir("navoq-pgembed");
  Context ctx = Context::Background();
  Options o = opts(runtimeDir(), dir.Join("lib/data"), "pw");

  // Killed during initdb: a half-made staging directory.
  writeFile(dir.Join("lib/.data.initdb/PG_VERSION"), "15\n",
            fs::perms::owner_read | fs::perms::owner_write);
  writeFile(dir.Join("lib/.data.initdb/base/junk"), "x",
            fs::perms::owner_read | fs::perms::owner_write);
  auto first = Start(ctx, o);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(fs::exists(dir.Join("lib/.data.initdb")));
  ASSERT_TRUE(first->Stop(ctx));
  first = core::Fail(core::Error("gone"));

  // Initialised, but the settings never written (as an interrupted start of earlier releases
  // left it): they are written now and the server starts with them.
  const std::string data = o.DataDir;
  fs::remove(data + "/kestrabel.conf");
  std::string main_conf = readFile(data + "/postgresql.conf");
  main_conf.erase(main_conf.find("\ninclude_if_exists = 'kestrabel.conf'\n"));
  writeFile(data + "/postgresql.conf", main_conf, fs::perms::owner_read | fs::perms::owner_write);
  auto second = Start(ctx, o);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(fs::exists(data + "/kestrabel.conf"));
  auto conn = db::Conn::Connect(ctx, second->URL());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto row = conn->QueryRow(ctx, "SELECT current_setting('max_connections')");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(*row->Get<std::string>(0), "40");
  conn->Close();
  ASSERT_TRUE(second->Stop(ctx));
}

}  // namespace
}  // namespace navoq::pgembed
