// The configuration of navoq-server: one TOML file, "config.toml", found by walking up from the
// working directory, decoded strictly (a key the layout does not define is an error), given its
// defaults, validated and kept as the one process-wide Config.
//
//   auto cfg = config::Initialize();   // start-up: find, read, validate, store
//   if (!cfg) return Fail(cfg.error());
//   ...
//   std::string url = config::Get()->DatabaseURL;   // anywhere afterwards
//
// No environment variable and no command-line argument changes the configuration. Relative paths
// in the file are taken relative to the file's directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace navoq::config {

using Seconds = std::chrono::seconds;

struct HTTPServerConfig {
  Seconds ReadHeaderTimeout{10};
  Seconds ReadTimeout{30};
  Seconds WriteTimeout{0};  // 0: no write time-out
  Seconds IdleTimeout{120};
  Seconds ShutdownTimeout{30};
};

struct RequestLimitsConfig {
  int64_t JSONBodyBytes = 4 << 20;
  int64_t UploadBytes = 128 << 20;
};

// The private PostgreSQL instance started and stopped by the server.
struct EmbeddedDatabaseConfig {
  std::string RuntimeDir;
  std::string DataDir;
  std::string Password;
};

struct DatabasePoolConfig {
  int32_t MaxConns = 10;
  int32_t MinConns = 2;
  Seconds MaxConnLifetime{1800};
  Seconds MaxConnIdleTime{300};
  Seconds HealthCheckPeriod{60};
};

struct KnowledgeBuildConfig {
  int Concurrency = 8;
  int QueueSize = 128;
  int QuestionBatchConcurrency = 8;
  int PageBatchConcurrency = 8;
  int ModelConcurrency = 64;
};

// The document converter the server runs once per document or page.
struct DocumentParserConfig {
  std::string Command = "navoq-doc-convert";
  Seconds Timeout{300};
};

struct DocumentImportConfig {
  DocumentParserConfig Parser;
};

// Key material of the credential cipher; Salt is hexadecimal.
struct EncryptionConfig {
  std::string Key;
  std::string Salt;
};

struct AgentMCPServer {
  std::string Name;
  std::string URL;
  std::string Token;
  std::vector<std::string> ReadTools;
  std::vector<std::string> WriteTools;
  bool AllowUsers = false;
  int TimeoutSeconds = 30;
};

struct AgentRerankConfig {
  bool Enabled = false;
  std::string URL;
  std::string APIKey;
  std::string Model;
  int TimeoutSeconds = 8;
};

struct AgentIntegrationsConfig {
  std::vector<AgentMCPServer> MCP;
  AgentRerankConfig Rerank;
};

struct AgentPiConfig {
  std::string Command;
  std::string Entry;
};

struct AgentFeaturesConfig {
  bool SoftRouter = true;
  bool DynamicSkills = true;
  bool Delegation = true;
  bool Debug = false;
};

// Budget of one complexity class; a value below 1 leaves the agent runtime's own default.
struct AgentComplexityBudget {
  int MaxIterations = 0;
  int MaxToolCalls = 0;
  int MaxSubAgents = 0;
};

struct AgentBudgetConfig {
  AgentComplexityBudget Direct;
  AgentComplexityBudget Simple;
  AgentComplexityBudget MultiStep;
  AgentComplexityBudget Complex;
  int64_t MaxExecutionMs = 0;
  int64_t MaxTokens = 0;
  int MaxDelegationDepth = 0;
  int MaxNoProgress = 0;
  int64_t ToolTimeoutMs = 0;
  int ToolMaxRetries = 0;
  int64_t SubagentTimeoutMs = 0;
  int64_t ContextTokens = 0;
};

struct AgentResearchConfig {
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  int64_t TimeoutMs = 12000;
};

struct AgentConfig {
  AgentIntegrationsConfig Integrations;
  AgentPiConfig Pi;
  std::string SkillsDirectory;
  AgentFeaturesConfig Features;
  AgentBudgetConfig Budget;
  AgentResearchConfig Research;
};

struct BackupConfig {
  std::string WorkDir;
  std::string LocalDir;
  std::string LibrariesDir;
};

struct DeviceConfig {
  std::string ID = "local";
  std::string Name = "本机";
};

// The validated configuration. Created once at start-up and read-only afterwards.
struct Config {
  std::string Path;         // absolute path of the file that was read
  std::string Environment;  // "development", "test" or "production"
  std::string Host;
  std::string APIPort;        // decimal text
  std::string AccessToken;    // empty: no access-token check
  std::string InternalToken;  // empty: every internal route is refused
  std::string StaticDir;      // empty: no static interface
  bool ShutdownOnStdinEOF = false;
  HTTPServerConfig HTTPServer;
  RequestLimitsConfig RequestLimits;
  std::string DatabaseURL;
  std::string MigrationDatabaseURL;
  std::optional<EmbeddedDatabaseConfig> EmbeddedDatabase;
  DatabasePoolConfig DatabasePool;
  KnowledgeBuildConfig KnowledgeBuild;
  DocumentImportConfig DocumentImport;
  std::string LocalStorageDir;
  EncryptionConfig Encryption;
  AgentConfig Agent;
  BackupConfig Backup;
  DeviceConfig Device;
  std::string AppVersion;
};

// The encryption key and salt used outside production when the file gives none. Production
// refuses them.
inline constexpr std::string_view kDevelopmentEncryptionKey = "NavoqDevelopmentKeyNotForRelease";
inline constexpr std::string_view kDevelopmentEncryptionSalt = "6e61766f71646576";

// Finds "config.toml" from the working directory upwards and reads it (LoadFile).
[[nodiscard]] core::Result<Config> Load();

// Reads the file at `path`, decodes it strictly, makes the path absolute and validates. The first
// failure is the error: "读取配置文件 <path> 失败: <cause>", "解析配置文件 <path> 失败: <cause>"
// or the message of the validation rule that failed.
[[nodiscard]] core::Result<Config> LoadFile(const std::string& path);

// Load, then keeps the result process-wide and returns it.
[[nodiscard]] core::Result<std::shared_ptr<const Config>> Initialize();

// The process-wide configuration. Loads it when nothing is stored yet; aborts the process when
// that fails.
std::shared_ptr<const Config> Get();

// Points the stored configuration at `url` for both the pool and the migrations (clears
// MigrationDatabaseURL). Does nothing when no configuration is stored.
void UseDatabaseURL(const std::string& url);

// Stores `cfg` as the process-wide configuration without reading a file. For tests of packages
// that read the configuration through Get.
void SetForTesting(Config cfg);

// Exposed for tests.
namespace detail {
// Walks up from the working directory; in each directory tries its own `name`, then
// apps/api/<name>; a candidate that is a directory is skipped.
[[nodiscard]] core::Result<std::string> findConfigPath(std::string_view name);
// Trims `value` and, when it is relative and `config_path` is set, joins it to the directory of
// `config_path` and cleans it.
std::string resolveConfigPath(std::string_view config_path, std::string_view value);
}  // namespace detail

}  // namespace navoq::config
