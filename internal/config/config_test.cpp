/*
 * Exercises the configuration loader from file text to stored record: each test writes TOML into a
 * fresh temporary directory and calls LoadFile, Load, Initialize, Get or UseDatabaseURL on it.
 * TempDir and CwdGuard supply the filesystem and the working directory. withBase and mcpEntry
 * build file texts, and ConfigFileTest writes each text to config.toml and loads it back. The
 * table-driven tests pin exact error texts, including which rule is reported when several fail, so
 * the order of validation is itself under test. The process-wide tests share the one stored
 * configuration of the test binary, and the death test gets an empty slot by running in a child
 * process.
 */
#include "internal/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace navoq::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh directory under $TMPDIR (or /tmp), removed afterwards. The path is canonical so that it
// compares equal to what getcwd reports inside it.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place and creates the directory readable only by its
  // owner. An empty TMPDIR is treated like an unset one, and a failure aborts because no test here
  // can run without the directory.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/navoq-config-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    // Every expected path in the tests is built from path_, so a non-canonical value here would
    // break path equality checks even when the loader is right.
    path_ = fs::canonical(made).string();
  }
  // The error_code overload keeps the destructor from throwing when the tree cannot be removed.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with one slash and no normalisation, so Sub("a/b") is exactly the text the loader is
  // expected to report for that entry.
  std::string Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes `text` to `rel` below the directory, creating parents.
  std::string Write(std::string_view rel, std::string_view text) const {
    std::string p = Sub(rel);
    fs::create_directories(fs::path(p).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any LoadFile reads it; binary mode writes the text byte for byte.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Used both for the start directories of discovery and for directories whose names look like
  // configuration files, which reading must refuse and discovery must skip.
  std::string Mkdir(std::string_view rel) const {
    std::string p = Sub(rel);
    fs::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// Changes the working directory for one test and restores it.
class CwdGuard {
 public:
  // The old directory is captured before the change so the destructor can return to it;
  // fs::current_path throws if dir does not exist, so the test stops instead of running in the
  // wrong place.
  explicit CwdGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The smallest file that validates: one database source (a URL, no embedded table) and a storage
// directory, the two settings with no default. Its relative local_directory resolves against the
// file's directory, which the defaults test checks.
constexpr std::string_view kMinimal = R"(
[database]
url = "postgres://127.0.0.1:5432/navoq"

[storage]
local_directory = "data"
)";

// The base sections every case needs, with `extra` appended (it may not repeat them).
std::string withBase(std::string_view extra) {
  // kMinimal begins with a newline and a table header, so the keys of the last table in extra
  // never run into it; repeating [database] or [storage] in extra would define a table twice,
  // which TOML parsing refuses.
  return std::string(extra) + "\n" + std::string(kMinimal);
}

// A valid MCP entry with `field` lines added or overriding the defaults given here.
std::string mcpEntry(std::string_view name, std::string_view body) {
  // The name is written into a TOML basic string without escaping, so callers pass names without
  // quotes or backslashes. Each call opens a new element of the agent.integrations.mcp array of
  // tables, so concatenated calls give entries 0, 1, ... in text order.
  return fmt::format("[[agent.integrations.mcp]]\nname = \"{}\"\n{}\n", name, body);
}

// Each test gets its own TempDir; LoadText rewrites the same config.toml for every case, so the
// table-driven tests reuse one file.
class ConfigFileTest : public ::testing::Test {
 protected:
  core::Result<Config> LoadText(std::string_view text) {
    // path_ is kept so parse-error expectations can embed the exact absolute path the loader
    // reports.
    path_ = dir_.Write("config.toml", text);
    return LoadFile(path_);
  }
  TempDir dir_;
  std::string path_;
};

// Pins every default the loader fills in. Relative directory defaults such as backup-work, backups
// and libraries come out joined to the file's directory, and the encryption pair falls back to the
// development constants because the environment defaults to development.
TEST_F(ConfigFileTest, MinimalFileTakesEveryDefault) {
  auto cfg = LoadText(kMinimal);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const Config& c = *cfg;
  // Path equals the absolute file given to LoadFile; LoadText always writes config.toml.
  EXPECT_EQ(c.Path, dir_.Sub("config.toml"));
  EXPECT_EQ(c.Environment, "development");
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.APIPort, "8080");
  EXPECT_EQ(c.AccessToken, "");
  EXPECT_EQ(c.InternalToken, "");
  EXPECT_EQ(c.StaticDir, "");
  EXPECT_FALSE(c.ShutdownOnStdinEOF);
  EXPECT_EQ(c.HTTPServer.ReadHeaderTimeout, Seconds(10));
  EXPECT_EQ(c.HTTPServer.ReadTimeout, Seconds(30));
  // Zero is kept for the write time-out because zero is its own default, unlike the other
  // time-outs.
  EXPECT_EQ(c.HTTPServer.WriteTimeout, Seconds(0));
  EXPECT_EQ(c.HTTPServer.IdleTimeout, Seconds(120));
  EXPECT_EQ(c.HTTPServer.ShutdownTimeout, Seconds(30));
  // 4 << 20 is 4 × 1,048,576 = 4,194,304, and 128 << 20 is 128 × 1,048,576 = 134,217,728.
  EXPECT_EQ(c.RequestLimits.JSONBodyBytes, 4194304);
  EXPECT_EQ(c.RequestLimits.UploadBytes, 134217728);
  EXPECT_EQ(c.DatabaseURL, "postgres://127.0.0.1:5432/navoq");
  EXPECT_EQ(c.MigrationDatabaseURL, "");
  EXPECT_FALSE(c.EmbeddedDatabase.has_value());
  EXPECT_EQ(c.DatabasePool.MaxConns, 10);
  EXPECT_EQ(c.DatabasePool.MinConns, 2);
  EXPECT_EQ(c.DatabasePool.MaxConnLifetime, Seconds(1800));
  EXPECT_EQ(c.DatabasePool.MaxConnIdleTime, Seconds(300));
  EXPECT_EQ(c.DatabasePool.HealthCheckPeriod, Seconds(60));
  EXPECT_EQ(c.KnowledgeBuild.Concurrency, 8);
  EXPECT_EQ(c.KnowledgeBuild.QueueSize, 128);
  EXPECT_EQ(c.KnowledgeBuild.QuestionBatchConcurrency, 8);
  EXPECT_EQ(c.KnowledgeBuild.PageBatchConcurrency, 8);
  EXPECT_EQ(c.KnowledgeBuild.ModelConcurrency, 64);
  EXPECT_EQ(c.DocumentImport.Parser.Command, "navoq-doc-convert");
  EXPECT_EQ(c.DocumentImport.Parser.Timeout, Seconds(300));
  // The relative "data" of kMinimal is joined to the temporary directory holding the file.
  EXPECT_EQ(c.LocalStorageDir, dir_.Sub("data"));
  EXPECT_EQ(c.Encryption.Key, kDevelopmentEncryptionKey);
  EXPECT_EQ(c.Encryption.Salt, kDevelopmentEncryptionSalt);
  EXPECT_TRUE(c.Agent.Integrations.MCP.empty());
  EXPECT_FALSE(c.Agent.Integrations.Rerank.Enabled);
  EXPECT_EQ(c.Agent.Integrations.Rerank.TimeoutSeconds, 8);
  EXPECT_TRUE(c.Agent.Features.SoftRouter);
  EXPECT_TRUE(c.Agent.Features.DynamicSkills);
  EXPECT_TRUE(c.Agent.Features.Delegation);
  EXPECT_FALSE(c.Agent.Features.Debug);
  EXPECT_EQ(c.Agent.Budget.Direct.MaxIterations, 0);
  EXPECT_EQ(c.Agent.Research.TimeoutMs, 12000);
  EXPECT_EQ(c.Backup.WorkDir, dir_.Sub("backup-work"));
  EXPECT_EQ(c.Backup.LocalDir, dir_.Sub("backups"));
  EXPECT_EQ(c.Backup.LibrariesDir, dir_.Sub("libraries"));
  EXPECT_EQ(c.Device.ID, "local");
  EXPECT_EQ(c.Device.Name, "本机");
  EXPECT_EQ(c.AppVersion, "");
}

// Checks the constants against the rules validation applies outside production: the key has at
// least 32 characters and the salt is a hexadecimal string of even length and at least 16 digits.
// Only length and alphabet are checked here.
TEST(DevelopmentDefaults, KeyAndSaltHaveTheRequiredShape) {
  EXPECT_EQ(kDevelopmentEncryptionKey.size(), 32u);
  for (char ch : kDevelopmentEncryptionKey)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
  EXPECT_EQ(kDevelopmentEncryptionSalt.size(), 16u);
  for (char ch : kDevelopmentEncryptionSalt)
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)));
}

// One file touching most sections, showing which values are trimmed, lower-cased, resolved,
// replaced by defaults or kept exactly as written.
TEST_F(ConfigFileTest, ValuesAreTrimmedNormalisedAndKept) {
  auto cfg = LoadText(R"(
[server]
environment = "  TEST "
host = " ::1 "
port = 9001
access_token = "  tok  "
internal_token = " internal "
static_dir = " web/ "
shutdown_on_stdin_eof = true
write_timeout_seconds = 7
max_json_body_bytes = 1000
max_upload_bytes = 1000

[database]
url = " postgres://h/db "
migration_url = " postgres://h/mig "
max_conns = 6

[storage]
local_directory = "../store/./objects"

[document_import.parser]
command = " /opt/bin/conv "
timeout_seconds = 1800

[knowledge_build]
concurrency = 32
model_concurrency = 128

[encryption]
key = "0123456789abcdef0123456789abcdef"
salt = "DEADBEEFdeadbeef00"

[agent]
skills_directory = " skills "
[agent.pi]
command = " node "
entry = "pi.mjs"
[agent.features]
soft_router = false
debug = true
[agent.budget]
max_tokens = 5000000000
[agent.budget.multi_step]
max_subagents = 3
[agent.research]
provider = " Tavily "
base_url = " https://search.example/api// "
timeout_ms = -5

[backup]
work_dir = "/var/work"

[device]
id = " dev-1 "
name = "  "

[app]
version = " 1.2.3 "
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const Config& c = *cfg;
  // Environment is trimmed and lower-cased before it is matched, so "  TEST " becomes test.
  EXPECT_EQ(c.Environment, "test");
  EXPECT_EQ(c.Host, "::1");
  // The integer port is stored as decimal text.
  EXPECT_EQ(c.APIPort, "9001");
  EXPECT_EQ(c.AccessToken, "tok");
  EXPECT_EQ(c.InternalToken, "internal");
  // static_dir is trimmed, joined to the file's directory and cleaned, and the cleaning after the
  // join drops the trailing slash of "web/".
  EXPECT_EQ(c.StaticDir, dir_.Sub("web"));
  EXPECT_TRUE(c.ShutdownOnStdinEOF);
  EXPECT_EQ(c.HTTPServer.WriteTimeout, Seconds(7));
  EXPECT_EQ(c.RequestLimits.JSONBodyBytes, 1000);
  EXPECT_EQ(c.RequestLimits.UploadBytes, 1000);
  EXPECT_EQ(c.DatabaseURL, "postgres://h/db");
  EXPECT_EQ(c.MigrationDatabaseURL, "postgres://h/mig");
  EXPECT_EQ(c.DatabasePool.MaxConns, 6);
  // "../store/./objects" climbs one level above the temporary directory and loses its "." part, so
  // the expected path is built from the temporary directory's parent.
  EXPECT_EQ(c.LocalStorageDir, fs::path(dir_.path()).parent_path().string() + "/store/objects");
  EXPECT_EQ(c.DocumentImport.Parser.Command, "/opt/bin/conv");
  EXPECT_EQ(c.DocumentImport.Parser.Timeout, Seconds(1800));
  EXPECT_EQ(c.KnowledgeBuild.Concurrency, 32);
  EXPECT_EQ(c.KnowledgeBuild.ModelConcurrency, 128);
  // Eighteen digits in mixed case pass: the count is even and at least 16.
  EXPECT_EQ(c.Encryption.Salt, "DEADBEEFdeadbeef00");
  EXPECT_EQ(c.Agent.SkillsDirectory, "skills");  // trimmed, not resolved
  EXPECT_EQ(c.Agent.Pi.Command, " node ");       // kept as written
  EXPECT_FALSE(c.Agent.Features.SoftRouter);
  EXPECT_TRUE(c.Agent.Features.DynamicSkills);
  EXPECT_TRUE(c.Agent.Features.Debug);
  // 5,000,000,000 does not fit in 32 bits and is accepted because MaxTokens is int64_t; int fields
  // refuse such values at decoding instead, as the strict decoding cases show.
  EXPECT_EQ(c.Agent.Budget.MaxTokens, 5000000000);
  EXPECT_EQ(c.Agent.Budget.MultiStep.MaxSubAgents, 3);
  // Provider is trimmed and lower-cased, the base URL is trimmed and loses both trailing slashes
  // of "api//", and a negative timeout_ms is replaced by the 12000 default rather than refused.
  EXPECT_EQ(c.Agent.Research.Provider, "tavily");
  EXPECT_EQ(c.Agent.Research.BaseURL, "https://search.example/api");
  EXPECT_EQ(c.Agent.Research.TimeoutMs, 12000);
  EXPECT_EQ(c.Backup.WorkDir, "/var/work");
  EXPECT_EQ(c.Device.ID, "dev-1");
  // A device name that is blank after trimming falls back to the default name.
  EXPECT_EQ(c.Device.Name, "本机");
  EXPECT_EQ(c.AppVersion, "1.2.3");
}

// For most numeric settings zero means unset: port 0 becomes 8080, read time-out 0 becomes 30 and
// queue_size 0 becomes 128, while the write time-out stays 0 because 0 is its default.
TEST_F(ConfigFileTest, ZeroValuesTakeDefaultsExceptWhereZeroIsTheDefault) {
  auto cfg = LoadText(withBase(R"(
[server]
port = 0
read_timeout_seconds = 0
write_timeout_seconds = 0
)") + R"(
[knowledge_build]
queue_size = 0
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->APIPort, "8080");
  EXPECT_EQ(cfg->HTTPServer.ReadTimeout, Seconds(30));
  EXPECT_EQ(cfg->HTTPServer.WriteTimeout, Seconds(0));
  EXPECT_EQ(cfg->KnowledgeBuild.QueueSize, 128);
}

// min_conns = 0 is replaced by 2, which fits under max_conns = 6, and an absolute local_directory
// is kept as written.
TEST_F(ConfigFileTest, PoolWithZeroMinimumGetsTwo) {
  auto cfg = LoadText(R"(
[database]
url = "postgres://h/db"
max_conns = 6
min_conns = 0
[storage]
local_directory = "/srv/data"
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->DatabasePool.MinConns, 2);
  EXPECT_EQ(cfg->DatabasePool.MaxConns, 6);
  EXPECT_EQ(cfg->LocalStorageDir, "/srv/data");
}

// A complete embedded table takes the place of the URL: the relative runtime_dir resolves against
// the file, the absolute data_dir is kept, the password is trimmed to its 16 characters, and
// DatabaseURL stays empty.
TEST_F(ConfigFileTest, EmbeddedDatabaseIsResolvedAndReplacesTheURL) {
  auto cfg = LoadText(R"(
[database.embedded]
runtime_dir = "runtime/postgres"
data_dir = "/var/lib/navoq/pg"
password = " 0123456789abcdef "
[storage]
local_directory = "data"
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ASSERT_TRUE(cfg->EmbeddedDatabase.has_value());
  EXPECT_EQ(cfg->EmbeddedDatabase->RuntimeDir, dir_.Sub("runtime/postgres"));
  EXPECT_EQ(cfg->EmbeddedDatabase->DataDir, "/var/lib/navoq/pg");
  EXPECT_EQ(cfg->EmbeddedDatabase->Password, "0123456789abcdef");
  EXPECT_EQ(cfg->DatabaseURL, "");
}

// Validation trims tool names, so " search " becomes search, but leaves the token with its blanks.
// Unset time-outs keep 30 for MCP and 8 for rerank, and a name with a digit and a hyphen plus a
// URL with a trailing slash are accepted.
TEST_F(ConfigFileTest, IntegrationsAreKeptAfterValidation) {
  auto cfg = LoadText(withBase(mcpEntry("docs", R"(url = "https://mcp.example/rpc"
token = " secret "
read_tools = [" search ", "read"]
write_tools = ["write"]
allow_users = true)") + mcpEntry("wiki-2", R"(url = "http://127.0.0.1:9000/"
read_tools = ["x"]
timeout_seconds = 120)") + R"(
[agent.integrations.rerank]
enabled = true
url = "https://rerank.example/v1/rerank"
model = "rr-1"
)"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const auto& mcp = cfg->Agent.Integrations.MCP;
  ASSERT_EQ(mcp.size(), 2u);
  EXPECT_EQ(mcp[0].Name, "docs");
  EXPECT_EQ(mcp[0].URL, "https://mcp.example/rpc");
  EXPECT_EQ(mcp[0].Token, " secret ");
  EXPECT_EQ(mcp[0].ReadTools, (std::vector<std::string>{"search", "read"}));
  EXPECT_EQ(mcp[0].WriteTools, (std::vector<std::string>{"write"}));
  EXPECT_TRUE(mcp[0].AllowUsers);
  EXPECT_EQ(mcp[0].TimeoutSeconds, 30);
  EXPECT_EQ(mcp[1].Name, "wiki-2");
  EXPECT_EQ(mcp[1].TimeoutSeconds, 120);
  const auto& rr = cfg->Agent.Integrations.Rerank;
  EXPECT_TRUE(rr.Enabled);
  EXPECT_EQ(rr.Model, "rr-1");
  EXPECT_EQ(rr.TimeoutSeconds, 8);
}

// Configurations that load: the edge cases that must not be refused.
TEST_F(ConfigFileTest, AcceptedEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string prod =
      "[server]\nenvironment = \"production\"\n"
      "access_token = \"0123456789abcdef0123456789abcdef\"\n";
  // Each case sits just inside a limit that a refused case crosses: sixteen zero digits against
  // eight, 128 tools against 129, a 48-character name against 49, a 128-byte tool against 129,
  // sixteen servers against seventeen, a 30-second rerank against 31 and equal body limits. The
  // disabled rerank cases show its fields are validated only when it is enabled.
  const std::vector<Case> cases = {
      {"sixteen zero salt outside production",
       withBase("[encryption]\nsalt = \"0000000000000000\"\n")},
      {"uppercase hex salt", withBase("[encryption]\nsalt = \"ABCDEF0123456789\"\n")},
      {"rerank disabled and empty", withBase("[agent.integrations.rerank]\nenabled = false\n")},
      {"rerank disabled with nonsense values",
       withBase("[agent.integrations.rerank]\nurl = \"nope\"\ntimeout_seconds = 99\n")},
      {"rerank at thirty seconds",
       withBase("[agent.integrations.rerank]\nenabled = true\nurl = \"http://r.example\"\n"
                "model = \"m\"\ntimeout_seconds = 30\n")},
      {"production with own key and salt",
       withBase(prod + "[encryption]\nkey = \"k0123456789abcdef0123456789abcdef\"\n"
                       "salt = \"a1b2c3d4e5f60718\"\n")},
      {"empty embedded table with url", withBase("[database.embedded]\n")},
      {"upload limit equal to json limit",
       withBase("[server]\nmax_json_body_bytes = 5\nmax_upload_bytes = 5\n")},
      {"mcp with 128 tools", withBase(mcpEntry("t",
                                               [] {
                                                 std::string tools =
                                                     "url = \"http://m.example\"\nread_tools = [";
                                                 // i ? "," : "" puts a comma before every element but
                                                 // the first, giving ["t0","t1",...,"t127"], exactly
                                                 // 128 names.
                                                 for (int i = 0; i < 128; ++i)
                                                   tools +=
                                                       fmt::format("{}\"t{}\"", i ? "," : "", i);
                                                 return tools + "]";
                                               }()))},
      {"mcp name of 48 characters",
       withBase(mcpEntry("a" + std::string(47, 'b'),
                         "url = \"http://m.example\"\nwrite_tools = [\"w\"]"))},
      {"mcp tool name of 128 bytes",
       withBase(mcpEntry(
           "t", "url = \"http://m.example\"\nread_tools = [\"" + std::string(128, 'x') + "\"]"))},
      {"mcp ipv6 url with port",
       withBase(mcpEntry("t", "url = \"http://[::1]:8080/mcp\"\nread_tools = [\"a\"]"))},
      {"sixteen mcp servers", withBase([] {
         std::string s;
         // Sixteen entries s0 to s15, each valid alone, so only the server count is tested.
         for (int i = 0; i < 16; ++i) {
           s += mcpEntry(fmt::format("s{}", i), "url = \"http://m.example\"\nread_tools = [\"a\"]");
         }
         return s;
       }())},
  };
  // Keeps going after a failure so every wrongly refused case is reported, and reads error() only
  // when the load failed.
  for (const Case& c : cases) {
    auto cfg = LoadText(c.text);
    EXPECT_TRUE(cfg.has_value()) << c.name << ": " << (cfg ? "" : cfg.error().Text());
  }
}

// Every validation rule with its exact message, including the order in which the rules run.
TEST_F(ConfigFileTest, RefusedConfigurationsNameTheFirstFailingRule) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Port is range-checked after zero has taken its default, so 70000 and -1 fail while 0 does not;
  // environment is checked before port, and port before the production token.
  const std::string kPort = "server.port 必须在 1 到 65535 之间";
  const std::string kEnv = "server.environment 只支持 development、test 或 production";
  // Environment is trimmed and lower-cased before this rule, so " Production " still counts as
  // production; the shared token string below has exactly 32 characters and passes.
  const std::string kToken = "production 环境必须配置至少 32 个字符的 server.access_token";
  // A zero JSON limit first takes its 4,194,304 default, which then exceeds an upload limit of
  // 1000, so the rule fails although no negative value was written. The five server time-outs are
  // checked before it, in struct order, so read_timeout is reported ahead of idle_timeout.
  const std::string kBody =
      "server 请求体限制必须为正数，且 max_upload_bytes 不得小于 max_json_body_bytes";
  // A non-empty embedded table needs runtime_dir, data_dir and a password of at least 16
  // characters after trimming, so the padded 15-character password fails. An empty
  // [database.embedded] beside a URL is accepted, and this rule runs before the one-source rule
  // and before the pool rule.
  const std::string kEmbedded =
      "database.embedded 需要 runtime_dir、data_dir 与至少 16 个字符的 password";
  // A URL that is blank after trimming counts as absent, so it fails like a missing one.
  const std::string kOneDB = "database.url 与 database.embedded 必须且只能配置一个";
  // max_conns must be at least 6 and min_conns, 2 when unset, must lie between 0 and max_conns:
  // min 11 against the default 10 fails, and negatives of either fail. The three pool durations
  // are then each checked for being non-negative.
  const std::string kPool =
      "database 连接池要求 max_conns >= 6 且 0 <= min_conns <= "
      "max_conns（请求与后台任务共用连接池）";
  // In production the key is checked for presence before the salt, and both presence checks come
  // before the key length and the salt shape.
  const std::string kKeyMissing = "production 环境必须显式配置 encryption.key";
  const std::string kSaltMissing = "production 环境必须显式配置 encryption.salt";
  // Length is counted after trimming, so 31 characters inside blanks fail; outside production this
  // runs before the salt check.
  const std::string kKeyShort = "encryption.key 至少需要 32 个字符";
  // Hexadecimal of either case, an even number of digits and at least 16: eight zeros and
  // seventeen digits fail, sixteen zeros pass outside production.
  const std::string kSalt = "encryption.salt 必须是至少 16 位的合法 hex 字符串";
  // Production also refuses the development key and salt, the sixteen-zero salt and the sample
  // keys listed below; the salt shape check still comes first, as the odd salt case shows.
  const std::string kSample = "production 环境禁止使用默认或示例 encryption.key/encryption.salt";
  // Capital letters, a leading digit, more than 48 characters, an empty or missing name and a
  // repeated name all fail with this one message. Within an entry the name is checked before the
  // URL, the URL before the time-out and the time-out before the tools, and entries are checked in
  // file order.
  const std::string kMCPName = "MCP 服务名无效或重复";
  // Shared by MCP and rerank: http or https with a host and no user info, query or fragment. The
  // URL is not trimmed, so a leading blank fails, while an IPv6 literal with a port passes.
  const std::string kURL = "外部服务地址必须是无用户信息、查询参数与片段的 HTTP(S) URL";
  // Range is 1 to 120 seconds; an unset value gives 30.
  const std::string kMCPTimeout = "MCP 超时须为 1–120 秒";
  // Tool names are trimmed before this rule: empty or blank names, names over 128 bytes and a name
  // present in both the read and write lists fail.
  const std::string kTools = "MCP 工具白名单有空值或重复";
  // The read and write lists together must hold 1 to 128 names.
  const std::string kToolCount = "MCP 必须显式配置 1–128 个允许的工具";
  // Checked only when rerank is enabled: the URL first, with the shared URL message, then a model
  // and a time-out of 1 to 30 seconds.
  const std::string kRerank = "重排须配置模型及 1–30 秒超时";

  const std::string token = "access_token = \"0123456789abcdef0123456789abcdef\"\n";
  const std::string prod = "[server]\nenvironment = \"production\"\n" + token;
  const std::string goodKey = "key = \"k0123456789abcdef0123456789abcdef\"\n";
  const std::string goodSalt = "salt = \"a1b2c3d4e5f60718\"\n";
  const std::string db = "[database]\nurl = \"postgres://h/db\"\n";
  const std::string storage = "[storage]\nlocal_directory = \"data\"\n";
  auto mcp = [](std::string_view name, std::string_view body) {
    return withBase(mcpEntry(name, body));
  };
  const std::string url = "url = \"http://m.example\"\n";

  // Integration rules run before every other rule, as the last case shows, then server, database,
  // knowledge build, converter, storage and encryption; the ordering cases pair two failures and
  // expect the earlier rule's message.
  const std::vector<Case> cases = {
      // server
      {"port too high", withBase("[server]\nport = 70000\n"), kPort},
      {"negative port", withBase("[server]\nport = -1\n"), kPort},
      {"unknown environment", withBase("[server]\nenvironment = \"staging\"\n"), kEnv},
      {"production without token", withBase("[server]\nenvironment = \"production\"\n"), kToken},
      {"production with short token",
       withBase("[server]\nenvironment = \" Production \"\naccess_token = \"short\"\n"), kToken},
      {"environment before port", withBase("[server]\nenvironment = \"x\"\nport = 70000\n"), kEnv},
      {"port before token", withBase("[server]\nenvironment = \"production\"\nport = 70000\n"),
       kPort},
      {"negative read header timeout", withBase("[server]\nread_header_timeout_seconds = -1\n"),
       "server.read_header_timeout_seconds 必须是非负整数"},
      {"negative read timeout", withBase("[server]\nread_timeout_seconds = -1\n"),
       "server.read_timeout_seconds 必须是非负整数"},
      {"negative write timeout", withBase("[server]\nwrite_timeout_seconds = -3\n"),
       "server.write_timeout_seconds 必须是非负整数"},
      {"negative idle timeout", withBase("[server]\nidle_timeout_seconds = -1\n"),
       "server.idle_timeout_seconds 必须是非负整数"},
      {"negative shutdown timeout", withBase("[server]\nshutdown_timeout_seconds = -1\n"),
       "server.shutdown_timeout_seconds 必须是非负整数"},
      {"time-outs in table order",
       withBase("[server]\nidle_timeout_seconds = -1\nread_timeout_seconds = -1\n"),
       "server.read_timeout_seconds 必须是非负整数"},
      {"time-outs before body limits",
       withBase("[server]\nmax_json_body_bytes = -1\nshutdown_timeout_seconds = -1\n"),
       "server.shutdown_timeout_seconds 必须是非负整数"},
      {"json limit defaults above upload limit",
       withBase("[server]\nmax_json_body_bytes = 0\nmax_upload_bytes = 1000\n"), kBody},
      {"negative json limit", withBase("[server]\nmax_json_body_bytes = -1\n"), kBody},
      {"negative upload limit", withBase("[server]\nmax_upload_bytes = -1\n"), kBody},
      // database
      {"embedded with runtime dir only", "[database.embedded]\nruntime_dir = \"rt\"\n" + storage,
       kEmbedded},
      {"embedded with short password",
       "[database.embedded]\nruntime_dir = \"rt\"\ndata_dir = \"d\"\npassword = \"short\"\n" +
           storage,
       kEmbedded},
      {"embedded password too short after trim",
       "[database.embedded]\nruntime_dir = \"rt\"\ndata_dir = \"d\"\n"
       "password = \"  0123456789abcde  \"\n" +
           storage,
       kEmbedded},
      {"embedded data dir without runtime dir",
       db + "[database.embedded]\ndata_dir = \"d\"\n" + storage, kEmbedded},
      {"embedded password without runtime dir",
       db + "[database.embedded]\npassword = \"0123456789abcdef\"\n" + storage, kEmbedded},
      {"url and embedded",
       db +
           "[database.embedded]\nruntime_dir = \"rt\"\ndata_dir = \"d\"\n"
           "password = \"0123456789abcdef\"\n" +
           storage,
       kOneDB},
      {"neither url nor embedded", storage, kOneDB},
      {"blank url", "[database]\nurl = \"   \"\n" + storage, kOneDB},
      {"body limits before embedded",
       "[server]\nmax_json_body_bytes = -1\n[database.embedded]\nruntime_dir = \"rt\"\n" + storage,
       kBody},
      {"embedded before pool",
       "[database]\nmax_conns = 1\n[database.embedded]\nruntime_dir = \"rt\"\n" + storage,
       kEmbedded},
      {"five connections", "[database]\nurl = \"postgres://h/db\"\nmax_conns = 5\n" + storage,
       kPool},
      {"minimum above maximum",
       "[database]\nurl = \"postgres://h/db\"\nmax_conns = 8\nmin_conns = 9\n" + storage, kPool},
      {"minimum above default maximum",
       "[database]\nurl = \"postgres://h/db\"\nmin_conns = 11\n" + storage, kPool},
      {"negative minimum", "[database]\nurl = \"postgres://h/db\"\nmin_conns = -1\n" + storage,
       kPool},
      {"negative maximum", "[database]\nurl = \"postgres://h/db\"\nmax_conns = -10\n" + storage,
       kPool},
      {"negative conn lifetime",
       "[database]\nurl = \"postgres://h/db\"\nmax_conn_lifetime_seconds = -1\n" + storage,
       "database.max_conn_lifetime_seconds 必须是非负整数"},
      {"negative idle time",
       "[database]\nurl = \"postgres://h/db\"\nmax_conn_idle_time_seconds = -1\n" + storage,
       "database.max_conn_idle_time_seconds 必须是非负整数"},
      {"negative health check",
       "[database]\nurl = \"postgres://h/db\"\nhealth_check_period_seconds = -1\n" + storage,
       "database.health_check_period_seconds 必须是非负整数"},
      // knowledge build
      {"concurrency 33", withBase("[knowledge_build]\nconcurrency = 33\n"),
       "knowledge_build.concurrency 必须在 1 到 32 之间"},
      {"negative concurrency", withBase("[knowledge_build]\nconcurrency = -1\n"),
       "knowledge_build.concurrency 必须在 1 到 32 之间"},
      {"queue 4097", withBase("[knowledge_build]\nqueue_size = 4097\n"),
       "knowledge_build.queue_size 必须在 1 到 4096 之间"},
      {"question batches 33", withBase("[knowledge_build]\nquestion_batch_concurrency = 33\n"),
       "knowledge_build.question_batch_concurrency 必须在 1 到 32 之间"},
      {"page batches -2", withBase("[knowledge_build]\npage_batch_concurrency = -2\n"),
       "knowledge_build.page_batch_concurrency 必须在 1 到 32 之间"},
      {"model concurrency 129", withBase("[knowledge_build]\nmodel_concurrency = 129\n"),
       "knowledge_build.model_concurrency 必须在 1 到 128 之间"},
      {"knowledge build in table order",
       withBase("[knowledge_build]\nmodel_concurrency = 129\nqueue_size = 0\nconcurrency = 99\n"),
       "knowledge_build.concurrency 必须在 1 到 32 之间"},
      {"pool before knowledge build",
       "[database]\nurl = \"postgres://h/db\"\nmax_conns = 5\n[knowledge_build]\nconcurrency = "
       "99\n" +
           storage,
       kPool},
      // converter
      {"command with newline", withBase("[document_import.parser]\ncommand = \"conv\\nrm\"\n"),
       "document_import.parser.command 无效"},
      {"command with carriage return",
       withBase("[document_import.parser]\ncommand = \"conv\\rx\"\n"),
       "document_import.parser.command 无效"},
      {"command with NUL", withBase("[document_import.parser]\ncommand = \"conv\\u0000x\"\n"),
       "document_import.parser.command 无效"},
      {"parser timeout 1801", withBase("[document_import.parser]\ntimeout_seconds = 1801\n"),
       "document_import.parser.timeout_seconds 必须在 1 到 1800 之间"},
      {"negative parser timeout", withBase("[document_import.parser]\ntimeout_seconds = -1\n"),
       "document_import.parser.timeout_seconds 必须在 1 到 1800 之间"},
      {"knowledge build before converter",
       withBase(
           "[knowledge_build]\nqueue_size = -1\n[document_import.parser]\ntimeout_seconds = -1\n"),
       "knowledge_build.queue_size 必须在 1 到 4096 之间"},
      // storage
      {"no storage", db, "storage.local_directory 不能为空"},
      {"blank storage", db + "[storage]\nlocal_directory = \"  \"\n",
       "storage.local_directory 不能为空"},
      {"converter before storage", db + "[document_import.parser]\ntimeout_seconds = 5000\n",
       "document_import.parser.timeout_seconds 必须在 1 到 1800 之间"},
      // encryption
      {"production, token given, no key", withBase(prod), kKeyMissing},
      {"production, no salt", withBase(prod + "[encryption]\n" + goodKey), kSaltMissing},
      {"production, key missing before salt checks",
       withBase(prod + "[encryption]\nsalt = \"zz\"\n"), kKeyMissing},
      {"production, salt missing before key length",
       withBase(prod + "[encryption]\nkey = \"short\"\n"), kSaltMissing},
      {"short key", withBase("[encryption]\nkey = \"0123456789\"\n"), kKeyShort},
      {"key short after trim",
       withBase("[encryption]\nkey = \"  0123456789abcdef0123456789abcde  \"\n"), kKeyShort},
      {"key length before salt", withBase("[encryption]\nkey = \"short\"\nsalt = \"zz\"\n"),
       kKeyShort},
      {"eight zero salt", withBase("[encryption]\nsalt = \"00000000\"\n"), kSalt},
      {"odd salt", withBase("[encryption]\nsalt = \"0123456789abcdef0\"\n"), kSalt},
      {"non-hex salt", withBase("[encryption]\nsalt = \"0123456789abcdeg\"\n"), kSalt},
      {"sixteen zero salt in production",
       withBase(prod + "[encryption]\n" + goodKey + "salt = \"0000000000000000\"\n"), kSample},
      {"development key in production",
       withBase(prod + "[encryption]\nkey = \"" + std::string(kDevelopmentEncryptionKey) + "\"\n" +
                goodSalt),
       kSample},
      {"development salt in production",
       withBase(prod + "[encryption]\n" + goodKey + "salt = \"" +
                std::string(kDevelopmentEncryptionSalt) + "\"\n"),
       kSample},
      {"sample key in production",
       withBase(prod + "[encryption]\nkey = \"Replace-With-a-long-random-secret-key\"\n" +
                goodSalt),
       kSample},
      {"change-me key in production",
       withBase(prod + "[encryption]\nkey = \"CHANGE-ME-0123456789abcdef012345\"\n" + goodSalt),
       kSample},
      {"odd salt in production",
       withBase(prod + "[encryption]\n" + goodKey + "salt = \"a1b2c3d4e5f607189\"\n"), kSalt},
      {"storage before encryption", db + "[encryption]\nkey = \"x\"\n",
       "storage.local_directory 不能为空"},
      // integrations
      {"seventeen mcp servers", withBase([&] {
         std::string s;
         // Seventeen entries that are each valid alone, so only the limit of 16 servers fails.
         for (int i = 0; i < 17; ++i)
           s += mcpEntry(fmt::format("s{}", i), url + "read_tools=[\"a\"]");
         return s;
       }()),
       "最多配置 16 个 MCP 服务"},
      {"mcp name with capital", mcp("Docs", url + "read_tools = [\"a\"]"), kMCPName},
      {"mcp name starting with digit", mcp("1docs", url + "read_tools = [\"a\"]"), kMCPName},
      {"mcp name of 49 characters", mcp("a" + std::string(48, 'b'), url + "read_tools = [\"a\"]"),
       kMCPName},
      {"mcp name empty", mcp("", url + "read_tools = [\"a\"]"), kMCPName},
      {"mcp without name",
       withBase("[[agent.integrations.mcp]]\nurl = \"http://m.example\"\nread_tools = [\"a\"]\n"),
       kMCPName},
      {"duplicate mcp names",
       withBase(mcpEntry("a", url + "read_tools = [\"a\"]") +
                mcpEntry("a", url + "read_tools = [\"a\"]")),
       kMCPName},
      {"mcp without url", mcp("a", "read_tools = [\"a\"]"), kURL},
      {"mcp ftp url", mcp("a", "url = \"ftp://m.example\"\nread_tools = [\"a\"]"), kURL},
      {"mcp url with user", mcp("a", "url = \"http://u:p@m.example\"\nread_tools = [\"a\"]"), kURL},
      {"mcp url with query", mcp("a", "url = \"http://m.example/?a=1\"\nread_tools = [\"a\"]"),
       kURL},
      {"mcp url with fragment", mcp("a", "url = \"http://m.example/#x\"\nread_tools = [\"a\"]"),
       kURL},
      {"mcp url without host", mcp("a", "url = \"http:///path\"\nread_tools = [\"a\"]"), kURL},
      {"mcp relative url", mcp("a", "url = \"/mcp\"\nread_tools = [\"a\"]"), kURL},
      {"mcp url with blank is not trimmed",
       mcp("a", "url = \" http://m.example\"\nread_tools = [\"a\"]"), kURL},
      {"mcp timeout 121", mcp("a", url + "timeout_seconds = 121\nread_tools = [\"a\"]"),
       kMCPTimeout},
      {"negative mcp timeout", mcp("a", url + "timeout_seconds = -1\nread_tools = [\"a\"]"),
       kMCPTimeout},
      {"mcp without tools", mcp("a", url), kToolCount},
      {"mcp with empty tool lists", mcp("a", url + "read_tools = []\nwrite_tools = []"),
       kToolCount},
      {"mcp with 129 tools",
       mcp("a",
           [&] {
             std::string s = url + "read_tools = [";
             // 129 tool names, one past the limit of 128.
             for (int i = 0; i < 129; ++i) s += fmt::format("{}\"t{}\"", i ? "," : "", i);
             return s + "]";
           }()),
       kToolCount},
      {"mcp empty tool", mcp("a", url + "read_tools = [\"a\", \"\"]"), kTools},
      {"mcp blank tool", mcp("a", url + "write_tools = [\"  \"]"), kTools},
      {"mcp tool of 129 bytes", mcp("a", url + "read_tools = [\"" + std::string(129, 'x') + "\"]"),
       kTools},
      {"mcp tool repeated across lists",
       mcp("a", url + "read_tools = [\"a\"]\nwrite_tools = [\"a\"]"), kTools},
      {"mcp checks name before url", mcp("A", "url = \"ftp://x\"\n"), kMCPName},
      {"mcp checks url before timeout", mcp("a", "url = \"ftp://x\"\ntimeout_seconds = 999\n"),
       kURL},
      {"mcp checks timeout before tools", mcp("a", url + "timeout_seconds = 999\n"), kMCPTimeout},
      {"mcp entries in file order",
       withBase(mcpEntry("a", url) + mcpEntry("B", url + "read_tools = [\"x\"]")), kToolCount},
      {"rerank enabled without url",
       withBase("[agent.integrations.rerank]\nenabled = true\nmodel = \"m\"\n"), kURL},
      {"rerank enabled without model",
       withBase("[agent.integrations.rerank]\nenabled = true\nurl = \"http://r.example\"\n"),
       kRerank},
      {"rerank timeout 31",
       withBase("[agent.integrations.rerank]\nenabled = true\nurl = \"http://r.example\"\n"
                "model = \"m\"\ntimeout_seconds = 31\n"),
       kRerank},
      {"negative rerank timeout",
       withBase("[agent.integrations.rerank]\nenabled = true\nurl = \"http://r.example\"\n"
                "model = \"m\"\ntimeout_seconds = -1\n"),
       kRerank},
      {"mcp before rerank",
       withBase(mcpEntry("a", url) + "[agent.integrations.rerank]\nenabled = true\n"), kToolCount},
      {"integrations before everything",
       "[server]\nenvironment = \"nope\"\nport = 0\n[agent.integrations.rerank]\nenabled = true\n",
       kURL},
  };
  for (const Case& c : cases) {
    auto cfg = LoadText(c.text);
    // An unexpected success is reported with the expected message and skipped, because error()
    // must not be read from a loaded value.
    if (cfg.has_value()) {
      ADD_FAILURE() << c.name << ": loaded, expected " << c.message;
      continue;
    }
    EXPECT_EQ(cfg.error().Text(), c.message) << c.name;
  }
}

// Shows the production order in sequence: without an environment an empty [encryption] gets the
// development key, production without a token stops at the token rule, and adding a 32-character
// token moves the failure to the missing key.
TEST_F(ConfigFileTest, ProductionFileFailsAtTheTokenThenAtTheKey) {
  const std::string dev = withBase("[encryption]\n");
  auto ok = LoadText(dev);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Encryption.Key, kDevelopmentEncryptionKey);

  auto no_token = LoadText(withBase("[server]\nenvironment = \"production\"\n[encryption]\n"));
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().Text(), "production 环境必须配置至少 32 个字符的 server.access_token");

  auto with_token = LoadText(withBase("[server]\nenvironment = \"production\"\naccess_token = \"" +
                                      std::string(32, 't') + "\"\n[encryption]\n"));
  ASSERT_FALSE(with_token.has_value());
  EXPECT_EQ(with_token.error().Text(), "production 环境必须显式配置 encryption.key");
}

// What the decoder refuses: keys outside the layout at any depth and values of the wrong type.
TEST_F(ConfigFileTest, StrictDecodingRefusesUnknownKeysAndWrongTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  };
  const std::string url = "url = \"http://m.example\"\nread_tools = [\"a\"]\n";
  // Decoding errors carry the parse prefix with the file path, unlike validation errors. Unknown
  // keys are named by their full dotted path with array indices such as mcp[1], and a dotted key
  // names only its first unknown part. Type errors name the expected TOML type, and 32-bit fields
  // refuse out-of-range integers while quoting the value.
  const std::vector<Case> cases = {
      {"misspelt section", withBase("[servr]\nport = 1\n"), "未知配置项 servr"},
      {"unknown top-level key", "debug = true\n" + std::string(kMinimal), "未知配置项 debug"},
      {"misspelt server key", withBase("[server]\nprot = 8080\n"), "未知配置项 server.prot"},
      {"unknown embedded key", withBase("[database.embedded]\npasword = \"x\"\n"),
       "未知配置项 database.embedded.pasword"},
      {"unknown parser key", withBase("[document_import.parser]\ncmd = \"x\"\n"),
       "未知配置项 document_import.parser.cmd"},
      {"unknown document_import table", withBase("[document_import.reader]\n"),
       "未知配置项 document_import.reader"},
      {"unknown budget class", withBase("[agent.budget.huge]\nmax_iterations = 1\n"),
       "未知配置项 agent.budget.huge"},
      {"unknown budget key", withBase("[agent.budget.direct]\nmax_iteration = 1\n"),
       "未知配置项 agent.budget.direct.max_iteration"},
      {"unknown mcp key", withBase(mcpEntry("a", url + "headers = 1")),
       "未知配置项 agent.integrations.mcp[0].headers"},
      {"unknown key in second mcp entry",
       withBase(mcpEntry("a", url) + mcpEntry("b", url + "extra = true")),
       "未知配置项 agent.integrations.mcp[1].extra"},
      {"unknown rerank key", withBase("[agent.integrations.rerank]\nheaders = \"x\"\n"),
       "未知配置项 agent.integrations.rerank.headers"},
      {"unknown integration", withBase("[agent.integrations.search]\n"),
       "未知配置项 agent.integrations.search"},
      {"unknown feature", withBase("[agent.features]\nturbo = true\n"),
       "未知配置项 agent.features.turbo"},
      {"unknown pi key", withBase("[agent.pi]\nargs = []\n"), "未知配置项 agent.pi.args"},
      {"unknown research key", withBase("[agent.research]\nkey = \"x\"\n"),
       "未知配置项 agent.research.key"},
      {"unknown device key", withBase("[device]\nos = \"x\"\n"), "未知配置项 device.os"},
      {"unknown app key", withBase("[app]\nname = \"x\"\n"), "未知配置项 app.name"},
      {"dotted unknown key", withBase("[server]\nlimits.max = 1\n"), "未知配置项 server.limits"},
      {"port as text", withBase("[server]\nport = \"8080\"\n"), "server.port 的类型应为整数"},
      {"port as float", withBase("[server]\nport = 8080.0\n"), "server.port 的类型应为整数"},
      {"flag as text", withBase("[server]\nshutdown_on_stdin_eof = \"yes\"\n"),
       "server.shutdown_on_stdin_eof 的类型应为布尔值"},
      {"host as number", withBase("[server]\nhost = 127\n"), "server.host 的类型应为字符串"},
      {"section as value", "server = 5\n" + std::string(kMinimal), "server 的类型应为表"},
      {"embedded as text",
       "[database]\nurl = \"u\"\nembedded = \"yes\"\n[storage]\nlocal_directory = \"d\"\n",
       "database.embedded 的类型应为表"},
      {"url as array", "[database]\nurl = [\"a\"]\n[storage]\nlocal_directory = \"d\"\n",
       "database.url 的类型应为字符串"},
      {"key as date", withBase("[encryption]\nkey = 2024-01-01\n"),
       "encryption.key 的类型应为字符串"},
      {"max_conns beyond 32 bits",
       "[database]\nurl = \"u\"\nmax_conns = 3000000000\n[storage]\nlocal_directory = \"d\"\n",
       "database.max_conns 的值 3000000000 超出 32 位整数范围"},
      {"budget int beyond 32 bits",
       withBase("[agent.budget.direct]\nmax_tool_calls = 4294967296\n"),
       "agent.budget.direct.max_tool_calls 的值 4294967296 超出 32 位整数范围"},
      {"mcp as a table", withBase("[agent.integrations.mcp]\nname = \"a\"\n"),
       "agent.integrations.mcp 的类型应为表数组"},
      {"mcp entry not a table", withBase("[agent.integrations]\nmcp = [1]\n"),
       "agent.integrations.mcp[0] 的类型应为表"},
      {"tool list with a number",
       withBase(mcpEntry("a", "url = \"http://x\"\nread_tools = [\"a\", 1]")),
       "agent.integrations.mcp[0].read_tools 的类型应为字符串数组"},
      {"tool list as text", withBase(mcpEntry("a", "url = \"http://x\"\nwrite_tools = \"a\"")),
       "agent.integrations.mcp[0].write_tools 的类型应为字符串数组"},
      {"budget class as number", withBase("[agent.budget]\ndirect = 3\n"),
       "agent.budget.direct 的类型应为表"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadText(c.text);
    if (cfg.has_value()) {
      ADD_FAILURE() << c.name << ": loaded, expected " << c.cause;
      continue;
    }
    // The expected text is rebuilt from path_, the absolute file LoadText wrote.
    EXPECT_EQ(cfg.error().Text(), "解析配置文件 " + path_ + " 失败: " + c.cause) << c.name;
  }
}

// An unclosed header, a repeated key and a missing value each fail in the TOML parser; only the
// prefix up to where the position text begins is pinned, since the rest is the parser's wording.
TEST_F(ConfigFileTest, SyntaxErrorsAreParseErrorsWithThePosition) {
  for (std::string_view text :
       {std::string_view("[server\nport = 1\n"), std::string_view("[server]\nport = 1\nport = 2\n"),
        std::string_view("[server]\nport = \n")}) {
    auto cfg = LoadText(text);
    ASSERT_FALSE(cfg.has_value()) << text;
    EXPECT_THAT(cfg.error().Text(), StartsWith("解析配置文件 " + path_ + " 失败: 第 ")) << text;
  }
}

// A missing file reports the system's text for a nonexistent path, while a directory given as the
// file fails at reading with its cause left unpinned.
TEST_F(ConfigFileTest, UnreadableFileNamesThePathAndCause) {
  std::string missing = dir_.Sub("missing.toml");
  auto cfg = LoadFile(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(), "读取配置文件 " + missing + " 失败: No such file or directory");

  std::string directory = dir_.Mkdir("dir.toml");
  auto dir_cfg = LoadFile(directory);
  ASSERT_FALSE(dir_cfg.has_value());
  EXPECT_THAT(dir_cfg.error().Text(), StartsWith("读取配置文件 " + directory + " 失败: "));
}

// The path given is relative and contains "." and ".." parts; Path comes out absolute and cleaned,
// and relative values resolve against etc, so "../web" lands beside it and data inside it.
TEST_F(ConfigFileTest, RelativeFilePathIsMadeAbsoluteAndAnchorsRelativeValues) {
  dir_.Write("etc/config.toml", withBase("[server]\nstatic_dir = \"../web\"\n"));
  CwdGuard cwd(dir_.path());
  auto cfg = LoadFile("./etc/../etc/config.toml");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Path, dir_.Sub("etc/config.toml"));
  EXPECT_EQ(cfg->StaticDir, dir_.Sub("web"));
  EXPECT_EQ(cfg->LocalStorageDir, dir_.Sub("etc/data"));
}

// Covers trimming, absolute values kept with their trailing slash, cleaning after a relative join,
// blank values giving empty, ".." stopping at the root ("/config.toml" with "../../x" gives "/x"),
// and no join when config_path is empty or a bare file name.
TEST(ResolveConfigPath, JoinsRelativeValuesToTheFilesDirectory) {
  struct Case {
    std::string_view config_path, value, want;
  };
  const Case cases[] = {
      {"/opt/app/config.toml", "web", "/opt/app/web"},
      {"/opt/app/config.toml", "  web  ", "/opt/app/web"},
      {"/opt/app/config.toml", "/srv/web", "/srv/web"},
      {"/opt/app/config.toml", " /srv/web/ ", "/srv/web/"},
      {"/opt/app/config.toml", "../shared/./web/", "/opt/shared/web"},
      {"/opt/app/config.toml", "", ""},
      {"/opt/app/config.toml", "   ", ""},
      {"", "web", "web"},
      {"/config.toml", "../../x", "/x"},
      {"config.toml", "web", "web"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::resolveConfigPath(c.config_path, c.value), c.want)
        << c.config_path << " + '" << c.value << "'";
  }
}

// Discovery walks up from the working directory.
class FindConfigTest : public ::testing::Test {
 protected:
  // The guard lives only for this call, so the working directory is restored before the test
  // checks the result.
  core::Result<std::string> FindFrom(std::string_view rel) {
    std::string start = dir_.Mkdir(rel);
    CwdGuard cwd(start);
    return detail::findConfigPath("config.toml");
  }
  // True when a directory above the temporary one holds a configuration that discovery would
  // find, which makes "nothing found" untestable here.
  bool AncestorHasConfig() const {
    // Checks the two names discovery tries at each level, stopping after the root, whose parent is
    // itself.
    for (fs::path p = fs::path(dir_.path()).parent_path();; p = p.parent_path()) {
      if (fs::exists(p / "config.toml") || fs::exists(p / "apps/api/config.toml")) return true;
      if (p == p.parent_path()) return false;
    }
  }
  TempDir dir_;
};

// Starting at a/b/c, discovery climbs three levels to the temporary directory's own file.
TEST_F(FindConfigTest, FindsAFileInAnAncestor) {
  std::string want = dir_.Write("config.toml", kMinimal);
  auto got = FindFrom("a/b/c");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, want);
}

// While climbing from x/y, the apps/api file below the temporary directory is found.
TEST_F(FindConfigTest, FindsAppsApiBelowADirectoryOnTheWayUp) {
  std::string want = dir_.Write("apps/api/config.toml", kMinimal);
  auto got = FindFrom("x/y");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, want);
}

// Within one directory the own file is tried before apps/api, so the apps/api file is ignored.
TEST_F(FindConfigTest, OwnFileWinsOverAppsApiInTheSameDirectory) {
  std::string own = dir_.Write("config.toml", kMinimal);
  dir_.Write("apps/api/config.toml", kMinimal);
  auto got = FindFrom("sub");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, own);
}

// Nearness wins over kind: at level a, a/apps/api/config.toml is found before the climb reaches
// the root file.
TEST_F(FindConfigTest, NearerAppsApiWinsOverAFartherOwnFile) {
  dir_.Write("config.toml", kMinimal);
  std::string near = dir_.Write("a/apps/api/config.toml", kMinimal);
  auto got = FindFrom("a/b");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, near);
}

// Both directories named config.toml at level a are skipped, and the climb continues to the real
// file one level up.
TEST_F(FindConfigTest, SkipsDirectoriesNamedConfigToml) {
  std::string want = dir_.Write("config.toml", kMinimal);
  dir_.Mkdir("a/config.toml");
  dir_.Mkdir("a/apps/api/config.toml");
  auto got = FindFrom("a");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, want);
}

TEST_F(FindConfigTest, ReportsWhenNothingIsFound) {
  if (AncestorHasConfig()) GTEST_SKIP() << "a directory above " << dir_.path() << " has one";
  // The message names the example file to copy.
  auto got = FindFrom("empty");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "未找到 config.toml，请从 apps/api/config.example.toml 复制并填写");
}

// Load combines discovery and LoadFile: relative values resolve against apps/api, the found file's
// directory, not against deep/er, the working directory.
TEST_F(FindConfigTest, LoadReadsTheDiscoveredFileAndResolvesAgainstIt) {
  dir_.Write("apps/api/config.toml", withBase("[server]\nstatic_dir = \"web\"\n"));
  dir_.Mkdir("deep/er");
  CwdGuard cwd(dir_.Sub("deep/er"));
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Path, dir_.Sub("apps/api/config.toml"));
  EXPECT_EQ(cfg->StaticDir, dir_.Sub("apps/api/web"));
  EXPECT_EQ(cfg->LocalStorageDir, dir_.Sub("apps/api/data"));
}

// The process-wide slot.
TEST(ProcessWideConfig, InitializeStoresAndUseDatabaseURLReplacesBothURLs) {
  // Initialize stores the pointer it returns, so Get gives back that same object. UseDatabaseURL
  // then stores a new record with the new URL and an empty migration URL and every other field
  // unchanged, while the earlier pointer still shows the old URL.
  TempDir dir;
  dir.Write("config.toml",
            "[database]\nurl = \"postgres://a/b\"\nmigration_url = \"postgres://a/m\"\n"
            "[storage]\nlocal_directory = \"d\"\n");
  CwdGuard cwd(dir.path());
  auto stored = Initialize();
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  std::shared_ptr<const Config> before = Get();
  // Compares pointers, not values: the returned and the stored configuration are one object.
  EXPECT_EQ(before, *stored);
  EXPECT_EQ(before->DatabaseURL, "postgres://a/b");

  UseDatabaseURL("postgres://127.0.0.1:5555/navoq");
  std::shared_ptr<const Config> after = Get();
  EXPECT_EQ(after->DatabaseURL, "postgres://127.0.0.1:5555/navoq");
  EXPECT_EQ(after->MigrationDatabaseURL, "");
  EXPECT_EQ(after->LocalStorageDir, dir.Sub("d"));
  // A holder of the earlier pointer keeps a consistent record.
  EXPECT_EQ(before->DatabaseURL, "postgres://a/b");
}

TEST(ProcessWideConfig, FailedInitializeKeepsTheError) {
  TempDir dir;
  // The port rule is reported although the file has no database or storage, because server rules
  // run before those.
  dir.Write("config.toml", "[server]\nport = 70000\n");
  CwdGuard cwd(dir.path());
  auto stored = Initialize();
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().Text(), "server.port 必须在 1 到 65535 之间");
}

TEST(ProcessWideConfigDeathTest, GetAbortsWhenNothingCanBeLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with an empty slot
  // In threadsafe style the child re-runs this test from its start, so it makes its own directory
  // and enters it before running the statement.
  TempDir dir;
  // The expected text is matched as a substring of the child's error output.
  CwdGuard cwd(dir.path());
  // The dying child removes its own directory first: its working directory is then gone, so
  // Load fails, and nothing is left behind by the abort.
  EXPECT_DEATH(
      {
        fs::remove_all(dir.path());
        Get();
      },
      HasSubstr("配置尚未初始化"));
}

}  // namespace
}  // namespace navoq::config
