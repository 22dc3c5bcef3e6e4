// The process contract of navoq-server: exit status and messages of a failed start-up, and the
// ways a running server is asked to stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/process.h"
#include "internal/db/db.h"
#include "internal/testing/http_client.h"
#include "internal/testing/postgres.h"
#include "internal/testing/temp_dir.h"
#include "tests/e2e/server_harness.h"

namespace navoq::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// These two messages must appear in this order, one right after the other, in the stderr of every
// clean shutdown that expectCleanShutdown checks.
const std::string kShutdownRequested = "收到关停请求，正在停止接收新请求";
const std::string kShutdownDone = "Navoq 已安全关闭";

// The start of the line a serving server writes; startedAddress returns whatever follows it.
const std::string kStarted = "Navoq 已启动：http://";

// A configuration that fails validation before anything is started needs no database.
std::string configWithoutDatabase(std::string_view server_section = "") {
  // The section text is put in front verbatim. The database is given by URL, so no embedded
  // database is involved.
  return std::string(server_section) +
         "\n[database]\nurl = \"postgres://127.0.0.1:1/none\"\n"
         "[storage]\nlocal_directory = \"data\"\n";
}

// A server on a free port with its own embedded database, by default below the configuration's
// directory.
std::string minimalConfig(std::string_view server_section = "",
                          std::string_view data_dir = "pgdata") {
  // An empty section falls back to a bare [server] header. A given section must itself end inside
  // [server], because the port line is appended right after it; for example, "[server]\nhost =
  // \"::1\"\n" is followed by the port.
  std::string server(server_section);
  if (server.empty()) server = "[server]\n";
  // The free port is chosen when the text is built, so two servers started from the same string
  // share both port and data directory.
  return server + "port = " + std::to_string(FreeLoopbackPort()) + "\n" +
         "\n[database.embedded]\nruntime_dir = \"" NAVOQ_SOURCE_DIR
         "/runtime/postgres\"\n"
         "data_dir = \"" +
         std::string(data_dir) +
         "\"\npassword = \"e2e-password-0123456789\"\n"
         "[storage]\nlocal_directory = \"data\"\n";
}

// Only launches the process and returns it without waiting; a launch failure records a test
// failure and yields nullptr.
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
  // Waits up to 120 s for the started line, long enough for a first start that creates the
  // embedded cluster; on timeout it records a failure and yields nullptr.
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

// A clean shutdown means exit code 0 within 60 s and the completion message as the very next
// stderr message after the shutdown request.
void expectCleanShutdown(ServerProcess& s) {
  auto status = s.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << s.Stderr();
  EXPECT_EQ(status->code, 0) << status->Text() << "; stderr: " << s.Stderr();
  auto lines = s.StderrMessages();
  auto requested = std::find(lines.begin(), lines.end(), kShutdownRequested);
  ASSERT_NE(requested, lines.end()) << s.Stderr();
  // This guards the dereference of requested + 1 when the request message is the last one.
  ASSERT_NE(requested + 1, lines.end()) << s.Stderr();
  EXPECT_EQ(*(requested + 1), kShutdownDone) << s.Stderr();
}

// Each bad configuration must make the process exit 1 with exactly one stderr message, the
// expected one.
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
    // The path in the expected message is the configuration file the harness wrote into the
    // server's directory.
    if (auto at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, s->dir() + "/config.toml");
    }
    EXPECT_THAT(s->StderrMessages(), ElementsAre(want)) << c.name << "; stderr: " << s->Stderr();
  }
}

// With no configuration written, the process must exit 1 with its single hint message, unless a
// configuration in some parent directory would be found instead.
TEST(ServerStartup, MissingConfigurationExitsOne) {
  ServerOptions opts;  // no file written
  auto s = start(opts);
  ASSERT_NE(s, nullptr);
  // Walks from the parent of the server's directory up to the root, where parent_path returns the
  // path itself and the loop ends.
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

// The file sits at apps/api/config.toml while the process runs in some/where, so the server must
// search upward to find it.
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
  // Both signals must lead to the same clean shutdown, each on a fresh server.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto s = startServing(minimalConfig());
    ASSERT_NE(s, nullptr);
    s->Signal(sig);
    expectCleanShutdown(*s);
  }
}

// Input written to stdin has no effect; only end of input triggers the shutdown.
TEST(ServerShutdown, ClosingStandardInputStopsTheServerWhenConfigured) {
  auto s = startServing(minimalConfig("[server]\nshutdown_on_stdin_eof = true\n"));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WriteStdin("anything the shell writes is read and dropped\n").has_value());
  s->CloseStdin();
  expectCleanShutdown(*s);
}

// Without shutdown_on_stdin_eof, closing stdin must not stop the server; one second without an
// exit is taken as proof before SIGTERM ends it.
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
  // rfind skips the colons inside an IPv6 host. For example, "[::1]:8080" splits into "[::1]",
  // whose brackets are then stripped to "::1", and port 8080.
  const size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  navoq::testing::HttpRequest req{method, path, body, std::move(headers), nullptr};
  req.host = host;
  return navoq::testing::Do(std::stoi(address.substr(colon + 1)), req);
}

// The same by URL ("http://host:port/path") with "Name: value" header lines.
navoq::testing::HttpResponse fetch(const std::string& url, const std::string& method,
                                   const std::string& body = "",
                                   const std::vector<std::string>& header_lines = {}) {
  // Everything after the scheme is host and path. Without a slash the path is "/", and each header
  // line is split at its first colon with leading spaces dropped from the value.
  std::string rest = url.substr(url.find("://") + 3);
  const size_t slash = rest.find('/');
  std::vector<std::pair<std::string, std::string>> headers;
  for (const std::string& h : header_lines) {
    const size_t colon = h.find(':');
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers.emplace_back(h.substr(0, colon), value);
  }
  return request(rest.substr(0, slash), method,
                 slash == std::string::npos ? "/" : rest.substr(slash), body, std::move(headers));
}

// The started line names the bound address; the process then answers HTTP with its database and
// local user in place, and stops the embedded database when it exits.
TEST(ServerServing, AnswersOverHTTPAndStopsItsDatabase) {
  // With an access token set, /healthz and /readyz answer without it, while /api/auth/me answers
  // 401 without the X-Navoq-Access header and 200 with it.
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

  // postmaster.pid exists while the embedded database runs, so its absence after exit shows that
  // the server stopped the database.
  EXPECT_TRUE(fs::exists(s->dir() + "/pgdata/postmaster.pid"));
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
  EXPECT_FALSE(fs::exists(s->dir() + "/pgdata/postmaster.pid")) << s->Stderr();
}

TEST(ServerServing, IPv6HostIsBoundInBrackets) {
  // Binding a socket to the IPv6 loopback on port 0 tells whether this machine has one; otherwise
  // the test is skipped.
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
  // The started line shows an IPv6 host in brackets, the form request() parses.
  EXPECT_TRUE(address.starts_with("[::1]:")) << address;
  EXPECT_EQ(request(address, "GET", "/healthz").status, 200);
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
}

// A request still running when the shutdown time-out passes is cut, and the process exits 1.
TEST(ServerShutdown, RequestRunningPastTheTimeoutExitsOne) {
  // A one-second shutdown timeout lets a single stalled request outlast it.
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
  // The request announces 100000 body bytes but sends only 7, so the handler keeps waiting for the
  // rest.
  std::string head = "PUT /api/upload/local/uploads/1/slow.txt HTTP/1.1\r\nHost: " + address +
                     "\r\nContent-Length: 100000\r\n\r\npartial";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Time for the server to read the head and start the handler, also on a busy machine.
  std::this_thread::sleep_for(2s);

  s->Signal(SIGTERM);
  // The socket is closed only after the process exits, so the request stays open throughout the
  // shutdown.
  auto status = s->WaitExit(60s);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << s.get()->Stderr();
  EXPECT_EQ(status->code, 1) << s->Stderr();
  auto lines = s->StderrMessages();
  bool timed_out = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("HTTP 服务优雅关闭超时: ");
  });
  EXPECT_TRUE(timed_out) << s->Stderr();
  // Even after the timed-out shutdown and exit 1, the embedded database has been stopped.
  EXPECT_FALSE(fs::exists(s->dir() + "/pgdata/postmaster.pid")) << s->Stderr();
}

// A step after the embedded database fails: the process exits 1 with that step's message and
// still stops the database it started.
TEST(ServerStartup, FailedMigrationStillStopsTheEmbeddedDatabase) {
  // The data directory lives in a TempDir outside the server's own directory, so both runs use the
  // same cluster.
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
  // Single-user postgres edits the stopped cluster directly; it needs the cluster stopped, as
  // checked just above.
  edit.argv = {NAVOQ_SOURCE_DIR "/runtime/postgres/bin/postgres",
               "--single",
               "-D",
               data_dir,
               "-j",
               "kestrabel"};
  edit.stdin_mode = core::Stdio::kPipe;
  edit.stdout_mode = core::Stdio::kPipe;
  edit.stderr_mode = core::Stdio::kPipe;
  // Removes the smallest recorded version above 0 while the later versions stay recorded.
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
  // The database-ready line must appear, showing that the migration failed after the embedded
  // database had started.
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

// The model-configuration routes against the real process: the catalogue, a credential and a
// provider; afterwards neither the stored rows nor anything the server wrote holds the secrets.
TEST(ServerServing, ModelConfigurationKeepsSecretsEncrypted) {
  // The data directory is kept outside the server's directory so the stored row can be read after
  // the server stops.
  navoq::testing::TempDir keep("navoq-e2e-ai");
  const std::string data_dir = keep.Join("pgdata");
  const std::string secret = "sk-e2e-Q1w2E3r4T5y6U7i8";
  const std::string field_secret = "aws-secret-P0o9I8u7";
  {
    auto s = startServing(minimalConfig("", data_dir));
    ASSERT_NE(s, nullptr);
    const std::string address = startedAddress(*s);
    const std::string base = "/api/ai";
    const std::vector<std::pair<std::string, std::string>> json = {
        {"Content-Type", "application/json"}};

    auto catalog = request(address, "POST", base + "/provider/catalog", "{}", json);
    EXPECT_EQ(catalog.status, 200) << catalog.body;
    EXPECT_TRUE(catalog.body.starts_with(R"({"items":[{"key":"openai","name":"OpenAI",)"))
        << catalog.body.substr(0, 100);

    auto credential =
        request(address, "POST", base + "/credential/create",
                R"({"name":"AWS","providerKey":"amazon-bedrock","apiKey":")" + secret +
                    R"(","extra":{"region":"us-east-1",)"
                    R"("secretAccessKey":")" +
                    field_secret + R"("}})",
                json);
    EXPECT_EQ(credential.status, 200) << credential.body;
    // The masked key keeps only its first four and last four characters, with eight asterisks
    // between them.
    EXPECT_NE(credential.body.find(R"("apiKeyMasked":"sk-e********U7i8")"), std::string::npos)
        << credential.body;
    // Extra fields come back by name only, never with their values.
    EXPECT_NE(credential.body.find(R"("extraKeys":["region","secretAccessKey"])"),
              std::string::npos)
        << credential.body;

    auto provider = request(address, "POST", base + "/provider/create",
                            R"({"providerKey":"amazon-bedrock","credentialId":"1"})", json);
    EXPECT_EQ(provider.status, 200) << provider.body;
    auto providers = request(address, "POST", base + "/provider/list", "", json);
    EXPECT_NE(providers.body.find(R"("credentialName":"AWS")"), std::string::npos)
        << providers.body;
    // Deleting a credential that a provider still uses is refused with 400, and the list shows its
    // usage count as 1.
    auto in_use = request(address, "POST", base + "/credential/delete", R"({"id":1})", json);
    EXPECT_EQ(in_use.status, 400) << in_use.body;
    auto credentials = request(address, "POST", base + "/credential/list", "", json);
    EXPECT_NE(credentials.body.find(R"("usageCount":1)"), std::string::npos) << credentials.body;

    // A middle part of each secret must appear in none of the answers.
    for (const std::string& text : {catalog.body, credential.body, provider.body, providers.body,
                                    in_use.body, credentials.body}) {
      EXPECT_EQ(text.find("Q1w2E3r4"), std::string::npos) << text;
      EXPECT_EQ(text.find("P0o9I8u7"), std::string::npos) << text;
    }
    s->Signal(SIGTERM);
    expectCleanShutdown(*s);
    EXPECT_EQ(s->Stderr().find("Q1w2E3r4"), std::string::npos);
    EXPECT_EQ(s->Stderr().find("P0o9I8u7"), std::string::npos);
  }

  // Read the stored row with the database stopped.
  core::RunOptions read;
  read.argv = {NAVOQ_SOURCE_DIR "/runtime/postgres/bin/postgres",
               "--single",
               "-D",
               data_dir,
               "-j",
               "kestrabel"};
  read.stdin_mode = core::Stdio::kPipe;
  read.stdout_mode = core::Stdio::kPipe;
  read.stderr_mode = core::Stdio::kPipe;
  read.stdin_data = "SELECT c::text FROM kestrabel_ai_credential c;\n";
  read.timeout = std::chrono::seconds(60);
  auto rows = core::Run(core::Context::Background(), read);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->status.code, 0) << rows->stderr_data;
  // The stored row must hold "v2:" values and the plain credential name, and neither secret.
  EXPECT_NE(rows->stdout_data.find("v2:"), std::string::npos) << rows->stdout_data;
  EXPECT_NE(rows->stdout_data.find("AWS"), std::string::npos) << rows->stdout_data;
  EXPECT_EQ(rows->stdout_data.find("Q1w2E3r4"), std::string::npos) << rows->stdout_data;
  EXPECT_EQ(rows->stdout_data.find("P0o9I8u7"), std::string::npos) << rows->stdout_data;
  // Even the region, not itself secret, is missing from the plain row text, so the extra fields
  // are not stored readably.
  EXPECT_EQ(rows->stdout_data.find("us-east-1"), std::string::npos) << rows->stdout_data;
}

// A second server on the same configuration refuses to start and leaves the first one, and its
// database, alone.
TEST(ServerStartup, SecondInstanceOnTheSameDataDirectoryRefusesToStart) {
  // The same configuration means the same port and data directory. The second process must exit 1
  // with the data-directory-in-use message while the first keeps answering and keeps its database
  // running.
  navoq::testing::TempDir keep("navoq-e2e-data");
  const std::string data_dir = keep.Join("pgdata");
  const std::string config = minimalConfig("", data_dir);
  auto first = startServing(config);
  ASSERT_NE(first, nullptr);
  std::string base = "http://" + startedAddress(*first);

  ServerOptions opts;
  opts.config_text = config;
  auto second = start(opts);
  ASSERT_NE(second, nullptr);
  auto status = second->WaitExit(120s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << second->Stderr();
  EXPECT_EQ(status->code, 1) << second->Stderr();
  auto lines = second->StderrMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "数据目录 " + data_dir + " 正被另一个进程使用"),
            lines.end())
      << second->Stderr();

  EXPECT_EQ(fetch(base + "/readyz", "GET").status, 200);
  EXPECT_TRUE(fs::exists(data_dir + "/postmaster.pid"));
  first->Signal(SIGTERM);
  expectCleanShutdown(*first);
}

// A first start killed while initdb runs starts the next time.
TEST(ServerStartup, FirstStartKilledDuringInitdbStartsAgain) {
  // The first start is killed with SIGKILL while initdb works in a staging directory beside the
  // data directory. The data directory must then have no PG_VERSION, and the next start must
  // succeed and remove the staging directory.
  navoq::testing::TempDir keep("navoq-e2e-data");
  const std::string data_dir = keep.Join("pgdata");
  const std::string config = minimalConfig("", data_dir);
  ServerOptions opts;
  opts.config_text = config;
  auto s = start(opts);
  ASSERT_NE(s, nullptr);
  // initdb is at work once its staging directory holds files.
  const std::string staging = keep.Join(".pgdata.initdb");
  bool seen = false;
  // Polls every millisecond, up to 60000 times (about a minute), and gives up early if the server
  // exits.
  for (int i = 0; i < 60000 && !seen && s->Running(); ++i) {
    std::error_code ec;
    seen = fs::exists(staging + "/PG_VERSION", ec);
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(seen) << s->Stderr();
  s->Signal(SIGKILL);
  ASSERT_TRUE(s->WaitExit(60s).has_value());
  // initdb had written only into the staging directory, so the real data directory never looks
  // initialised.
  EXPECT_FALSE(fs::exists(data_dir + "/PG_VERSION"));

  auto again = startServing(config);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(request(startedAddress(*again), "GET", "/readyz").status, 200);
  EXPECT_FALSE(fs::exists(staging));
  again->Signal(SIGTERM);
  expectCleanShutdown(*again);
}

// With the database frozen, /readyz answers 503 within its own 2 s bound and /healthz keeps
// answering at once; once the database runs again, so does every request.
TEST(ServerServing, FrozenDatabaseKeepsHealthAnswering) {
  navoq::testing::TempDir keep("navoq-e2e-data");
  const std::string data_dir = keep.Join("pgdata");
  auto s = startServing(minimalConfig("[server]\naccess_token = \"e2e-token\"\n", data_dir));
  ASSERT_NE(s, nullptr);
  std::string base = "http://" + startedAddress(*s);
  ASSERT_EQ(fetch(base + "/readyz", "GET").status, 200);

  // Every postgres process of this data directory is stopped with SIGSTOP, so the database accepts
  // connections but never answers.
  std::vector<pid_t> frozen = navoq::testing::ServerProcesses(data_dir);
  ASSERT_FALSE(frozen.empty());
  for (pid_t p : frozen) ::kill(p, SIGSTOP);
  // Times each request end to end in milliseconds.
  auto timedRequest = [&](const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    navoq::testing::HttpResponse a = fetch(base + path, "GET", "", {"X-Navoq-Access: e2e-token"});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return std::make_pair(a, took);
  };
  auto [ready, ready_took] = timedRequest("/readyz");
  auto [health, health_took] = timedRequest("/healthz");
  auto [ready2, ready2_took] = timedRequest("/readyz");
  auto [health2, health2_took] = timedRequest("/healthz");
  // The database resumes before any check, so it runs again for the rest of the test whatever the
  // checks find.
  for (pid_t p : frozen) ::kill(p, SIGCONT);

  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready2.status, 503) << ready2.body;
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health2.status, 200);
  // Far below the 10 s it took when a cancel request blocked a shared thread; far above what a
  // loaded machine adds to the 2 s bound.
  EXPECT_LT(ready_took, 7s);
  EXPECT_LT(ready2_took, 7s);
  EXPECT_LT(health2_took, 5s);
  // The measured times are printed so a slow run can be seen even when it passes.
  std::printf(
      "[ measured ] frozen database: /readyz %lld ms and %lld ms, /healthz %lld ms and "
      "%lld ms\n",
      static_cast<long long>(ready_took.count()), static_cast<long long>(ready2_took.count()),
      static_cast<long long>(health_took.count()), static_cast<long long>(health2_took.count()));

  // Running again: readiness and an API route that reads the database answer.
  EXPECT_EQ(fetch(base + "/readyz", "GET").status, 200);
  navoq::testing::HttpResponse me =
      fetch(base + "/api/auth/me", "GET", "", {"X-Navoq-Access: e2e-token"});
  EXPECT_EQ(me.status, 200) << me.body;
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
}

// A restart of the embedded database under the running server: no request fails after it.
TEST(ServerServing, DatabaseRestartFailsNoRequest) {
  navoq::testing::TempDir keep("navoq-e2e-data");
  const std::string data_dir = keep.Join("pgdata");
  auto s = startServing(minimalConfig("[server]\naccess_token = \"e2e-token\"\n", data_dir));
  ASSERT_NE(s, nullptr);
  std::string base = "http://" + startedAddress(*s);
  // These requests open database connections before the restart.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(fetch(base + "/api/auth/me", "GET", "", {"X-Navoq-Access: e2e-token"}).status, 200);
  }
  core::RunOptions restart;
  // pg_ctl restarts the cluster in fast mode, waits up to 60 s for it to come back, and logs into
  // the temporary directory.
  restart.argv = {NAVOQ_SOURCE_DIR "/runtime/postgres/bin/pg_ctl",
                  "restart",
                  "-D",
                  data_dir,
                  "-m",
                  "fast",
                  "-w",
                  "-t",
                  "60",
                  "-l",
                  keep.Join("postgres.log")};
  restart.stdout_mode = core::Stdio::kNull;
  restart.stderr_mode = core::Stdio::kNull;
  auto r = core::Run(core::Context::Background(), restart);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->status.Success()) << r->status.Text();
  // Every one of the ten requests after the restart must succeed; none may fail on a connection
  // from before it.
  for (int i = 0; i < 10; ++i) {
    navoq::testing::HttpResponse a =
        fetch(base + "/api/auth/me", "GET", "", {"X-Navoq-Access: e2e-token"});
    EXPECT_EQ(a.status, 200) << i << ": " << a.body;
    EXPECT_EQ(fetch(base + "/readyz", "GET").status, 200) << i;
  }
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
}

// A bad skill file stops start-up after the embedded database started; the database goes with it.
TEST(ServerStartup, BadSkillDirectoryStopsStartUp) {
  navoq::testing::TempDir keep("navoq-e2e-skills");
  // The front matter gives an upper-case name, which the skill loader refuses.
  fs::create_directories(keep.Join("skills/bad"));
  std::ofstream(keep.Join("skills/bad/SKILL.md"))
      << "---\nname: Bad\ndescription: upper-case names are refused\n---\nrules\n";
  const std::string data_dir = keep.Join("pgdata");
  ServerOptions opts;
  opts.config_text =
      minimalConfig("", data_dir) + "[agent]\nskills_directory = \"" + keep.Join("skills") + "\"\n";
  auto s = start(opts);
  ASSERT_NE(s, nullptr);
  auto status = s->WaitExit(120s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << s->Stderr();
  EXPECT_EQ(status->code, 1) << s->Stderr();
  auto lines = s->StderrMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "初始化 Agent 技能失败: 技能 bad: 技能 name、description 或正文无效"),
            lines.end())
      << s->Stderr();
  // Start-up failed after the embedded database started, and the database was still stopped.
  EXPECT_FALSE(fs::exists(data_dir + "/postmaster.pid")) << s->Stderr();
}

// A restart after a crash in the middle of an import preparation, with one import row that no
// longer decodes: the leftover lease is given back, the broken row is only logged, and the server
// starts.
TEST(ServerStartup, LeftoverImportLeasesAndABrokenRowStartCleanly) {
  // Uses a database of the shared test cluster, filled before the server starts. Row 1 is a job
  // being prepared, with a lease far in the future and attempt 2. Row 2's data holds only an id
  // and a token, so it cannot be decoded as a job.
  auto cluster = navoq::testing::PgCluster::Get();
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
  auto name = (*cluster)->CreateDatabase();
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  const std::string url = (*cluster)->URL(*name);
  auto conn = db::Conn::Connect(core::Context::Background(), url);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  constexpr std::string_view kInsert =
      "INSERT INTO kestrabel_document_import_job (id, user_id, knowledge_base_id, status, data, "
      "created_at, updated_at) VALUES ($1, 1, 1, 'processing', $2::jsonb, now(), now())";
  ASSERT_TRUE(conn->Exec(core::Context::Background(), kInsert, int64_t{1},
                         R"({"id":1,"userId":1,"knowledgeBaseId":1,"fileName":"a.pdf",)"
                         R"("title":"a","stage":"preparing","status":"processing",)"
                         R"("prepareToken":"00112233445566778899aabbccddeeff","prepareAttempt":2,)"
                         R"("prepareLeaseUntil":"2999-01-01T00:00:00Z"})"));
  ASSERT_TRUE(conn->Exec(core::Context::Background(), kInsert, int64_t{2},
                         R"({"id":2,"prepareToken":"ffeeddccbbaa99887766554433221100"})"));

  std::string config = "[server]\nport = " + std::to_string(FreeLoopbackPort()) +
                       "\n[database]\nurl = \"" + url +
                       "\"\n[storage]\nlocal_directory = \"data\"\n";
  auto s = startServing(config);
  ASSERT_NE(s, nullptr);
  // The undecodable row is logged under its job id instead of stopping start-up.
  EXPECT_THAT(s->Stderr(), ::testing::HasSubstr("jobId=2"));
  // coalesce turns a removed token into an empty string, so the three values always join into one
  // text.
  auto row = conn->QueryRow(core::Context::Background(),
                            "SELECT coalesce(data->>'prepareToken', '') || '/' || "
                            "(data->>'prepareAttempt') || '/' || (data->>'prepareLeaseUntil') "
                            "FROM kestrabel_document_import_job WHERE id = 1");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  // Row 1's token is gone, its attempt now reads 1, and its lease is the zero time, so the lease
  // has been given back.
  EXPECT_EQ(row->Text(0), "/1/0001-01-01T00:00:00Z");
  s->Signal(SIGTERM);
  expectCleanShutdown(*s);
  conn->Close();
  (void)(*cluster)->DropDatabase(*name);
}

}  // namespace
}  // namespace navoq::e2e
