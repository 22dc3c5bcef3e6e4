// The process contract of navoq-server: exit status and messages of a failed start-up, and the
// ways a running server is asked to stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/testing/http_client.h"
#include "internal/testing/temp_dir.h"
#include "tests/e2e/server_harness.h"

namespace navoq::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kShutdownRequested = "收到关停请求，正在停止接收新请求";
const std::string kShutdownDone = "Navoq 已安全关闭";

const std::string kStarted = "Navoq 已启动：http://";

// A configuration that fails validation before anything is started needs no database.
std::string configWithoutDatabase(std::string_view server_section = "") {
  return std::string(server_section) +
         "\n[database]\nurl = \"postgres://127.0.0.1:1/none\"\n"
         "[storage]\nlocal_directory = \"data\"\n";
}

// A server on a free port with its own embedded database, by default below the configuration's
// directory.
std::string minimalConfig(std::string_view server_section = "",
                          std::string_view data_dir = "pgdata") {
  std::string server(server_section);
  if (server.empty()) server = "[server]\n";
  return server + "port = 0\n" +
         "\n[database.embedded]\nruntime_dir = \"" NAVOQ_SOURCE_DIR
         "/runtime/postgres\"\n"
         "data_dir = \"" +
         std::string(data_dir) +
         "\"\npassword = \"e2e-password-0123456789\"\n"
         "[storage]\nlocal_directory = \"data\"\n";
}

std::unique_ptr<ServerProcess> start(const ServerOptions& opts) {
  auto s = ServerProcess::Start(opts);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

// Starts a server and waits until it serves.
std::unique_ptr<ServerProcess> startServing(const ServerOptions& opts) {
  auto s = start(opts);
  if (s && !s->WaitForStderr(kStarted, 120s)) {
    ADD_FAILURE() << "server did not start; stderr: " << s->Stderr();
    return nullptr;
  }
  return s;
}

std::unique_ptr<ServerProcess> startServing(const std::string& config) {
  ServerOptions opts;
  opts.config_text = config;
  return startServing(opts);
}

// The address of the started line ("host:port"), or empty without that line.
std::string startedAddress(ServerProcess& s) {
  auto line = s.WaitForStderr(kStarted, 1s);
  if (!line) return {};
  return line->substr(line->find(kStarted) + kStarted.size());
}

void expectCleanShutdown(ServerProcess& s) {
  auto status = s.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << s.Stderr();
  EXPECT_EQ(status->code, 0) << status->Text() << "; stderr: " << s.Stderr();
  auto lines = s.StderrMessages();
  auto requested = std::find(lines.begin(), lines.end(), kShutdownRequested);
  ASSERT_NE(requested, lines.end()) << s.Stderr();
  ASSERT_NE(requested + 1, lines.end()) << s.Stderr();
  EXPECT_EQ(*(requested + 1), kShutdownDone) << s.Stderr();
}

TEST(ServerStartup, ConfigurationErrorsExitOneWithTheMessage) {
  struct Case {
    const char* name;
    std::string config;
    std::string message;  // "%s" stands for the configuration file's path
  };
  const std::vector<Case> cases = {
      {"invalid port", configWithoutDatabase("[server]\nport = 70000\n"),
       "server.port 必须在 1 到 65535 之间"},
      {"unknown key", configWithoutDatabase("[server]\nprot = 1\n"),
       "解析配置文件 %s 失败: 未知配置项 server.prot"},
      {"no storage", "[database]\nurl = \"postgres://127.0.0.1:1/none\"\n",
       "storage.local_directory 不能为空"},
  };
  for (const Case& c : cases) {
    ServerOptions opts;
    opts.config_text = c.config;
    auto s = start(opts);
    ASSERT_NE(s, nullptr);
    auto status = s->WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running";
    EXPECT_EQ(status->code, 1) << c.name << ": " << status->Text();
    std::string want = c.message;
    if (auto at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, s->dir() + "/config.toml");
    }
    EXPECT_THAT(s->StderrMessages(), ElementsAre(want)) << c.name << "; stderr: " << s->Stderr();
  }
}

TEST(ServerStartup, MissingConfigurationExitsOne) {
  ServerOptions opts;  // no file written
  auto s = start(opts);
  ASSERT_NE(s, nullptr);
  for (fs::path p = fs::path(s->dir()).parent_path();; p = p.parent_path()) {
    if (fs::exists(p / "config.toml") || fs::exists(p / "apps/api/config.toml")) {
      GTEST_SKIP() << p << " holds a configuration the server would find";
    }
    if (p == p.parent_path()) break;
  }
  auto status = s->WaitExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1) << status->Text();
  EXPECT_THAT(s->StderrMessages(),
              ElementsAre("未找到 config.toml，请从 apps/api/config.example.toml 复制并填写"));
}

TEST(ServerStartup, FindsTheConfigurationFromASubdirectory) {
  ServerOptions opts;
  opts.config_text = minimalConfig();
  opts.config_path = "apps/api/config.toml";
  opts.workdir = "some/where";
  auto s = startServing(opts);
  ASSERT_NE(s, nullptr);
  // Relative paths are taken from the file's directory.
  EXPECT_TRUE(fs::is_directory(s->dir() + "/apps/api/pgdata")) << s->Stderr();
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
}

TEST(ServerShutdown, SignalsStopTheServerCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto s = startServing(minimalConfig());
    ASSERT_NE(s, nullptr);
    s->Signal(sig);
    expectCleanShutdown(*s);
  }
}

TEST(ServerShutdown, ClosingStandardInputStopsTheServerWhenConfigured) {
  auto s = startServing(minimalConfig("[server]\nshutdown_on_stdin_eof = true\n"));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WriteStdin("anything the shell writes is read and dropped\n").has_value());
  s->CloseStdin();
  expectCleanShutdown(*s);
}

TEST(ServerShutdown, ClosingStandardInputChangesNothingByDefault) {
  auto s = startServing(minimalConfig());
  ASSERT_NE(s, nullptr);
  s->CloseStdin();
  EXPECT_FALSE(s->WaitExit(1s).has_value()) << "exited; stderr: " << s->Stderr();
  EXPECT_TRUE(s->Running());
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
}

// One request to the server under test at "host:port" or "[host]:port".
navoq::testing::HttpResponse request(
    const std::string& address, const std::string& method, const std::string& path,
    const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  const size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  navoq::testing::HttpRequest req{method, path, body, std::move(headers), nullptr};
  req.host = host;
  return navoq::testing::Do(std::stoi(address.substr(colon + 1)), req);
}

// The started line names the bound address; the process then answers HTTP with its database and
// local user in place, and stops the embedded database when it exits.
TEST(ServerServing, AnswersOverHTTPAndStopsItsDatabase) {
  auto s = startServing(minimalConfig("[server]\naccess_token = \"e2e-token\"\n"));
  ASSERT_NE(s, nullptr);
  std::string address = startedAddress(*s);
  ASSERT_FALSE(address.empty()) << s->Stderr();
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  const std::pair<std::string, std::string> token{"X-Navoq-Access", "e2e-token"};

  EXPECT_EQ(request(address, "GET", "/healthz").status, 200);
  EXPECT_EQ(request(address, "GET", "/readyz").status, 200);
  EXPECT_EQ(request(address, "GET", "/api/auth/me").status, 401);
  auto me = request(address, "GET", "/api/auth/me", "", {token});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"nickname\""), std::string::npos) << me.body;
  auto usage = request(address, "POST", "/api/usage/overview", R"({"days":7,"timeZone":"UTC"})",
                       {token, {"Content-Type", "application/json"}});
  EXPECT_EQ(usage.status, 200) << usage.body;
  EXPECT_EQ(request(address, "POST", "/api/no/such/route", "{}", {token}).status, 404);

  EXPECT_TRUE(fs::exists(s->dir() + "/pgdata/postmaster.pid"));
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
  EXPECT_FALSE(fs::exists(s->dir() + "/pgdata/postmaster.pid")) << s->Stderr();
}

TEST(ServerServing, IPv6HostIsBoundInBrackets) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool has_v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  if (!has_v6) GTEST_SKIP() << "no IPv6 loopback here";
  auto s = startServing(minimalConfig("[server]\nhost = \"::1\"\n"));
  ASSERT_NE(s, nullptr);
  std::string address = startedAddress(*s);
  ASSERT_FALSE(address.empty()) << s->Stderr();
  EXPECT_TRUE(address.starts_with("[::1]:")) << address;
  EXPECT_EQ(request(address, "GET", "/healthz").status, 200);
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
}

// A request still running when the shutdown time-out passes is cut, and the process exits 1.
TEST(ServerShutdown, RequestRunningPastTheTimeoutExitsOne) {
  auto s = startServing(minimalConfig("[server]\nshutdown_timeout_seconds = 1\n"));
  ASSERT_NE(s, nullptr);
  std::string address = startedAddress(*s);
  ASSERT_FALSE(address.empty()) << s->Stderr();
  int port = std::stoi(address.substr(address.rfind(':') + 1));

  // An upload whose body never finishes keeps its handler reading.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head =
      "PUT /api/upload/local/uploads/1/slow.txt HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 100000\r\n\r\npartial";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Time for the server to read the head and start the handler, also on a busy machine.
  std::this_thread::sleep_for(2s);

  s->Signal(SIGTERM);
  auto status = s->WaitExit(60s);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << s.get()->Stderr();
  EXPECT_EQ(status->code, 1) << s->Stderr();
  auto lines = s->StderrMessages();
  bool timed_out = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("HTTP 服务优雅关闭超时: ");
  });
  EXPECT_TRUE(timed_out) << s->Stderr();
  EXPECT_FALSE(fs::exists(s->dir() + "/pgdata/postmaster.pid")) << s->Stderr();
}

// A step after the embedded database fails: the process exits 1 with that step's message and
// still stops the database it started.
TEST(ServerStartup, FailedMigrationStillStopsTheEmbeddedDatabase) {
  navoq::testing::TempDir keep("navoq-e2e-data");
  const std::string data_dir = keep.Join("pgdata");
  const std::string config = minimalConfig("", data_dir);

  // A first run creates and migrates the cluster.
  {
    auto s = startServing(config);
    ASSERT_NE(s, nullptr);
    s->Signal(SIGTERM);
    expectCleanShutdown(*s);
  }
  ASSERT_FALSE(fs::exists(data_dir + "/postmaster.pid"));

  // Forget that the oldest migration ran while later ones stay recorded: the migrator refuses to
  // fill such a gap.
  core::RunOptions edit;
  edit.argv = {NAVOQ_SOURCE_DIR "/runtime/postgres/bin/postgres",
               "--single",
               "-D",
               data_dir,
               "-j",
               "kestrabel"};
  edit.stdin_mode = core::Stdio::kPipe;
  edit.stdout_mode = core::Stdio::kPipe;
  edit.stderr_mode = core::Stdio::kPipe;
  edit.stdin_data =
      "DELETE FROM navoq_db_version WHERE version_id = "
      "(SELECT min(version_id) FROM navoq_db_version WHERE version_id > 0);\n";
  edit.timeout = std::chrono::seconds(60);
  auto edited = core::Run(core::Context::Background(), edit);
  ASSERT_TRUE(edited.has_value()) << edited.error().Text();
  ASSERT_EQ(edited->status.code, 0) << edited->stderr_data;

  ServerOptions opts;
  opts.config_text = config;
  auto s = start(opts);
  ASSERT_NE(s, nullptr);
  auto status = s->WaitExit(120s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << s->Stderr();
  EXPECT_EQ(status->code, 1) << s->Stderr();
  auto lines = s->StderrMessages();
  auto ready = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("内嵌数据库已就绪（端口 ");
  });
  EXPECT_NE(ready, lines.end()) << s->Stderr();
  bool failed = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("数据库自动迁移失败，服务未启动: ");
  });
  EXPECT_TRUE(failed) << s->Stderr();
  EXPECT_FALSE(fs::exists(data_dir + "/postmaster.pid")) << s->Stderr();
}

}  // namespace
}  // namespace navoq::e2e
