/*
 * Loads the server's TOML configuration into a validated Config and keeps it in a process-wide
 * slot. Loading runs in three passes. toml++ parses the text; a strict decoder copies it into the
 * file* structs, where an unknown key or a wrong type is an error and a missing key keeps its zero
 * value. normalizeAndValidate then applies defaults, ranges and cross-field rules and resolves
 * relative paths against the config file's directory. Initialize and Get fill the slot under a
 * reader-writer lock. UseDatabaseURL and SetForTesting swap in a new Config, so holders of an
 * older pointer keep a consistent snapshot.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <toml++/toml.h>
#include <boost/url/parse.hpp>

#include "internal/core/log.h"
#include "internal/core/regex.h"
#include "internal/core/text.h"

namespace navoq::config {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr std::string_view kConfigFileName = "config.toml";
constexpr std::string_view kProduction = "production";

// ---------------------------------------------------------------------------------------------
// The file as written: every key optional, values not yet defaulted or checked. Integers whose
// range is checked later are kept at 64 bits so that an out-of-range value reaches its own rule
// instead of failing the decoding.

struct fileServer {
  std::string environment;
  std::string host;
  // 0 means unset here and later becomes 8080; any other value, negative included, reaches the
  // range rule.
  int64_t port = 0;
  std::string access_token;
  std::string internal_token;
  std::string static_dir;
  bool shutdown_on_stdin_eof = false;
  int64_t read_header_timeout_seconds = 0;
  int64_t read_timeout_seconds = 0;
  int64_t write_timeout_seconds = 0;
  int64_t idle_timeout_seconds = 0;
  int64_t shutdown_timeout_seconds = 0;
  int64_t max_json_body_bytes = 0;
  int64_t max_upload_bytes = 0;
};

struct fileEmbedded {
  std::string runtime_dir;
  std::string data_dir;
  std::string password;
};

struct fileDatabase {
  std::string url;
  std::string migration_url;
  // Decoded through integer32, so a value outside 32 bits already fails decoding.
  int32_t max_conns = 0;
  int32_t min_conns = 0;
  int64_t max_conn_lifetime_seconds = 0;
  int64_t max_conn_idle_time_seconds = 0;
  int64_t health_check_period_seconds = 0;
  fileEmbedded embedded;
};

struct fileKnowledgeBuild {
  int64_t concurrency = 0;
  int64_t queue_size = 0;
  int64_t question_batch_concurrency = 0;
  int64_t page_batch_concurrency = 0;
  int64_t model_concurrency = 0;
};

struct fileParser {
  std::string command;
  int64_t timeout_seconds = 0;
};

struct fileMCP {
  std::string name;
  std::string url;
  std::string token;
  std::vector<std::string> read_tools;
  std::vector<std::string> write_tools;
  bool allow_users = false;
  int64_t timeout_seconds = 0;
};

struct fileRerank {
  bool enabled = false;
  std::string url;
  std::string api_key;
  std::string model;
  int64_t timeout_seconds = 0;
};

struct fileFeatures {
  // Optional so that an absent key can default to true while an explicit false stays false; a
  // plain bool could not tell the two apart.
  std::optional<bool> soft_router;
  std::optional<bool> dynamic_skills;
  std::optional<bool> delegation;
  std::optional<bool> debug;
};

struct fileResearch {
  std::string provider;
  std::string api_key;
  std::string base_url;
  int64_t timeout_ms = 0;
};

struct fileAgent {
  std::string skills_directory;
  // Decoded straight into the final types and later copied into Config without further checks.
  AgentPiConfig pi;
  fileFeatures features;
  AgentBudgetConfig budget;
  fileResearch research;
  std::vector<fileMCP> mcp;
  fileRerank rerank;
};

struct fileConfig {
  fileServer server;
  fileDatabase database;
  std::string storage_local_directory;
  fileParser parser;
  fileKnowledgeBuild knowledge_build;
  EncryptionConfig encryption;
  fileAgent agent;
  BackupConfig backup;
  DeviceConfig device{"", ""};
  std::string app_version;
};

// ---------------------------------------------------------------------------------------------
// Strict decoding: every table is walked against the keys it may hold.

using Handler = std::function<Status(const toml::node&, const std::string& key)>;

// One key that a table may hold, paired with the handler that decodes and stores its value.
struct Field {
  std::string_view name;
  Handler handle;
};

// Builds the dotted path used in error messages, e.g. parent "server" and name "port" give
// "server.port"; top-level keys get no prefix.
std::string joinKey(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return parent + "." + std::string(name);
}

std::unexpected<Error> typeError(const std::string& key, std::string_view expected) {
  return Fail(core::Errorf("{} 的类型应为{}", key, expected));
}

// Each key present in the table is looked up by linear search among the allowed fields. An unknown
// key stops decoding with its full dotted path, and the first failing handler's error is returned
// as is. Keys that are absent never reach a handler, so their targets keep their zero values.
Status decodeTable(const toml::node& node, const std::string& key,
                   const std::vector<Field>& fields) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return typeError(key, "表");
  for (const auto& [name, value] : *table) {
    std::string full = joinKey(key, name.str());
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.name == name.str()) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) return Fail(core::Errorf("未知配置项 {}", full));
    TRY(field->handle(value, full));
  }
  return core::Ok();
}

// Captures the field list by value, so a nested layout lives as long as the handler that holds it.
Handler table(std::vector<Field> fields) {
  return [fields = std::move(fields)](const toml::node& n, const std::string& key) {
    return decodeTable(n, key, fields);
  };
}

// Each handler captures its output by reference and writes into the fileConfig that decodeFile was
// given. That object must outlive decoding.
Handler text(std::string& out) {
  return [&out](const toml::node& n, const std::string& key) -> Status {
    const auto* v = n.as_string();
    if (v == nullptr) return typeError(key, "字符串");
    out = v->get();
    return core::Ok();
  };
}

Handler boolean(bool& out) {
  return [&out](const toml::node& n, const std::string& key) -> Status {
    const auto* v = n.as_boolean();
    if (v == nullptr) return typeError(key, "布尔值");
    out = v->get();
    return core::Ok();
  };
}

// Sets the optional only when the key is present; an absent key leaves it empty for the default to
// apply.
Handler optionalBoolean(std::optional<bool>& out) {
  return [&out](const toml::node& n, const std::string& key) -> Status {
    const auto* v = n.as_boolean();
    if (v == nullptr) return typeError(key, "布尔值");
    out = v->get();
    return core::Ok();
  };
}

Handler integer64(int64_t& out) {
  return [&out](const toml::node& n, const std::string& key) -> Status {
    const auto* v = n.as_integer();
    if (v == nullptr) return typeError(key, "整数");
    out = v->get();
    return core::Ok();
  };
}

// An integer kept in 32 bits: a value outside that range cannot be decoded.
template <typename Int>
Handler integer32(Int& out) {
  static_assert(sizeof(Int) == 4);
  return [&out](const toml::node& n, const std::string& key) -> Status {
    const auto* v = n.as_integer();
    if (v == nullptr) return typeError(key, "整数");
    int64_t value = v->get();
    // Range check before narrowing, e.g. 3000000000 is refused with the value in the message
    // instead of wrapping. The static_assert limits the template to 4-byte targets.
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      return Fail(core::Errorf("{} 的值 {} 超出 32 位整数范围", key, value));
    }
    out = static_cast<Int>(value);
    return core::Ok();
  };
}

// Replaces the list. Any non-string element fails the whole array with the array's key in the
// message.
Handler textList(std::vector<std::string>& out) {
  return [&out](const toml::node& n, const std::string& key) -> Status {
    const toml::array* arr = n.as_array();
    if (arr == nullptr) return typeError(key, "字符串数组");
    out.clear();
    for (const toml::node& item : *arr) {
      const auto* v = item.as_string();
      if (v == nullptr) return typeError(key, "字符串数组");
      out.push_back(v->get());
    }
    return core::Ok();
  };
}

// The three caps of one complexity class, each limited to 32 bits.
Handler budgetClass(AgentComplexityBudget& b) {
  return table({
      {"max_iterations", integer32(b.MaxIterations)},
      {"max_tool_calls", integer32(b.MaxToolCalls)},
      {"max_subagents", integer32(b.MaxSubAgents)},
  });
}

// Each array element must be a table. Its errors carry an indexed key such as
// "agent.integrations.mcp[2].url". The element is appended first so its handlers can bind to its
// members.
Handler mcpServers(std::vector<fileMCP>& out) {
  return [&out](const toml::node& n, const std::string& key) -> Status {
    const toml::array* arr = n.as_array();
    if (arr == nullptr) return typeError(key, "表数组");
    out.clear();
    out.reserve(arr->size());
    for (size_t i = 0; i < arr->size(); ++i) {
      const toml::node& item = *arr->get(i);
      std::string item_key = fmt::format("{}[{}]", key, i);
      if (!item.is_table()) return typeError(item_key, "表");
      fileMCP& s = out.emplace_back();
      TRY(decodeTable(item, item_key,
                      {
                          {"name", text(s.name)},
                          {"url", text(s.url)},
                          {"token", text(s.token)},
                          {"read_tools", textList(s.read_tools)},
                          {"write_tools", textList(s.write_tools)},
                          {"allow_users", boolean(s.allow_users)},
                          {"timeout_seconds", integer64(s.timeout_seconds)},
                      }));
    }
    return core::Ok();
  };
}

Status decodeFile(const toml::table& root, fileConfig& f) {
  fileServer& s = f.server;
  fileDatabase& d = f.database;
  fileKnowledgeBuild& kb = f.knowledge_build;
  fileAgent& a = f.agent;
  AgentBudgetConfig& b = a.budget;
  std::vector<Field> layout = {
      {"server", table({
                     {"environment", text(s.environment)},
                     {"host", text(s.host)},
                     {"port", integer64(s.port)},
                     {"access_token", text(s.access_token)},
                     {"internal_token", text(s.internal_token)},
                     {"static_dir", text(s.static_dir)},
                     {"shutdown_on_stdin_eof", boolean(s.shutdown_on_stdin_eof)},
                     {"read_header_timeout_seconds", integer64(s.read_header_timeout_seconds)},
                     {"read_timeout_seconds", integer64(s.read_timeout_seconds)},
                     {"write_timeout_seconds", integer64(s.write_timeout_seconds)},
                     {"idle_timeout_seconds", integer64(s.idle_timeout_seconds)},
                     {"shutdown_timeout_seconds", integer64(s.shutdown_timeout_seconds)},
                     {"max_json_body_bytes", integer64(s.max_json_body_bytes)},
                     {"max_upload_bytes", integer64(s.max_upload_bytes)},
                 })},
      {"database", table({
                       {"url", text(d.url)},
                       {"migration_url", text(d.migration_url)},
                       {"max_conns", integer32(d.max_conns)},
                       {"min_conns", integer32(d.min_conns)},
                       {"max_conn_lifetime_seconds", integer64(d.max_conn_lifetime_seconds)},
                       {"max_conn_idle_time_seconds", integer64(d.max_conn_idle_time_seconds)},
                       {"health_check_period_seconds", integer64(d.health_check_period_seconds)},
                       {"embedded", table({
                                        {"runtime_dir", text(d.embedded.runtime_dir)},
                                        {"data_dir", text(d.embedded.data_dir)},
                                        {"password", text(d.embedded.password)},
                                    })},
                   })},
      {"storage", table({{"local_directory", text(f.storage_local_directory)}})},
      {"document_import",
       table({{"parser", table({
                             {"command", text(f.parser.command)},
                             {"timeout_seconds", integer64(f.parser.timeout_seconds)},
                         })}})},
      {"knowledge_build",
       table({
           {"concurrency", integer64(kb.concurrency)},
           {"queue_size", integer64(kb.queue_size)},
           {"question_batch_concurrency", integer64(kb.question_batch_concurrency)},
           {"page_batch_concurrency", integer64(kb.page_batch_concurrency)},
           {"model_concurrency", integer64(kb.model_concurrency)},
       })},
      {"encryption", table({
                         {"key", text(f.encryption.Key)},
                         {"salt", text(f.encryption.Salt)},
                     })},
      {"agent", table({
                    {"skills_directory", text(a.skills_directory)},
                    {"pi", table({{"command", text(a.pi.Command)}, {"entry", text(a.pi.Entry)}})},
                    {"features", table({
                                     {"soft_router", optionalBoolean(a.features.soft_router)},
                                     {"dynamic_skills", optionalBoolean(a.features.dynamic_skills)},
                                     {"delegation", optionalBoolean(a.features.delegation)},
                                     {"debug", optionalBoolean(a.features.debug)},
                                 })},
                    {"budget", table({
                                   {"direct", budgetClass(b.Direct)},
                                   {"simple", budgetClass(b.Simple)},
                                   {"multi_step", budgetClass(b.MultiStep)},
                                   {"complex", budgetClass(b.Complex)},
                                   {"max_execution_ms", integer64(b.MaxExecutionMs)},
                                   {"max_tokens", integer64(b.MaxTokens)},
                                   {"max_delegation_depth", integer32(b.MaxDelegationDepth)},
                                   {"max_no_progress", integer32(b.MaxNoProgress)},
                                   {"tool_timeout_ms", integer64(b.ToolTimeoutMs)},
                                   {"tool_max_retries", integer32(b.ToolMaxRetries)},
                                   {"subagent_timeout_ms", integer64(b.SubagentTimeoutMs)},
                                   {"context_tokens", integer64(b.ContextTokens)},
                               })},
                    {"research", table({
                                     {"provider", text(a.research.provider)},
                                     {"api_key", text(a.research.api_key)},
                                     {"base_url", text(a.research.base_url)},
                                     {"timeout_ms", integer64(a.research.timeout_ms)},
                                 })},
                    {"integrations",
                     table({
                         {"mcp", mcpServers(a.mcp)},
                         {"rerank", table({
                                        {"enabled", boolean(a.rerank.enabled)},
                                        {"url", text(a.rerank.url)},
                                        {"api_key", text(a.rerank.api_key)},
                                        {"model", text(a.rerank.model)},
                                        {"timeout_seconds", integer64(a.rerank.timeout_seconds)},
                                    })},
                     })},
                })},
      {"backup", table({
                     {"work_dir", text(f.backup.WorkDir)},
                     {"local_dir", text(f.backup.LocalDir)},
                     {"libraries_dir", text(f.backup.LibrariesDir)},
                 })},
      {"device", table({{"id", text(f.device.ID)}, {"name", text(f.device.Name)}})},
      {"app", table({{"version", text(f.app_version)}})},
  };
  // The root is walked with an empty key so that top-level errors read "server" rather than
  // ".server".
  return decodeTable(root, "", layout);
}

// ---------------------------------------------------------------------------------------------
// Validation helpers.

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// A value that is empty or only whitespace counts as unset and gives the fallback.
std::string textOr(std::string_view value, std::string_view fallback) {
  std::string t = trimmed(value);
  return t.empty() ? std::string(fallback) : t;
}

// A duration key in seconds: 0 takes the default, a negative value is refused.
Result<Seconds> durationSetting(std::string_view key, int64_t value, Seconds fallback) {
  if (value < 0) return Fail(core::Errorf("{} 必须是非负整数", key));
  if (value == 0) return fallback;
  return Seconds(value);
}

// 0 takes the default; then the value must lie in [lo, hi].
Result<int> rangeSetting(int64_t value, int fallback, int lo, int hi, std::string message) {
  // The fallback is range-checked like any given value. With fallback 8 and range 1–32, 0 gives 8
  // and 40 fails with `message`, which must name the key itself.
  if (value == 0) value = fallback;
  if (value < lo || value > hi) return Fail(std::move(message));
  return static_cast<int>(value);
}

// Requires an even length of at least 16 and hex digits of either case. A 15-character salt fails
// on length; 16 'g' characters fail on the digit test.
bool isHexSalt(std::string_view s) {
  if (s.size() % 2 != 0 || s.size() < 16) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Only an absolute http or https URL with a non-empty host passes. The scheme is compared in lower
// case, so "HTTPS" is accepted. A path is allowed, but user info, a query or a fragment is
// refused.
Status validateIntegrationURL(std::string_view raw) {
  static constexpr const char* kMessage =
      "外部服务地址必须是无用户信息、查询参数与片段的 HTTP(S) URL";
  auto u = boost::urls::parse_uri(raw);
  if (!u) return Fail(kMessage);
  std::string scheme = core::ToLowerASCII(std::string_view(u->scheme()));
  if (scheme != "http" && scheme != "https") return Fail(kMessage);
  if (!u->has_authority() || u->encoded_host().empty()) return Fail(kMessage);
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return Fail(kMessage);
  return core::Ok();
}

// `names` is shared across all entries, so duplicate server names are caught across the whole
// list. The name is trimmed before matching: a lower-case letter and up to 47 more characters. The
// URL is used as written, not trimmed. The time-out defaults to 30 and must lie in 1–120.
Result<AgentMCPServer> validateMCPServer(const fileMCP& in, std::set<std::string>& names) {
  static const core::Regex& kName = core::StaticRegex("^[a-z][a-z0-9_-]{0,47}$");
  AgentMCPServer s;
  s.Name = trimmed(in.name);
  if (!core::Regex::FullMatch(s.Name, kName) || !names.insert(s.Name).second) {
    return Fail("MCP 服务名无效或重复");
  }
  s.URL = in.url;
  TRY(validateIntegrationURL(s.URL));
  s.TimeoutSeconds = TRY(rangeSetting(in.timeout_seconds, 30, 1, 120, "MCP 超时须为 1–120 秒"));
  std::set<std::string> tools;
  // One `tools` set serves both lists, so a tool named in both the read and the write list counts
  // as a duplicate. The 128 limit on a tool name counts bytes after trimming.
  auto take = [&tools](const std::vector<std::string>& from,
                       std::vector<std::string>& to) -> Status {
    for (const std::string& raw : from) {
      std::string name = trimmed(raw);
      if (name.empty() || name.size() > 128 || !tools.insert(name).second) {
        return Fail("MCP 工具白名单有空值或重复");
      }
      to.push_back(std::move(name));
    }
    return core::Ok();
  };
  TRY(take(in.read_tools, s.ReadTools));
  TRY(take(in.write_tools, s.WriteTools));
  // The count covers both lists together, so an entry that lists no tools is refused.
  if (tools.empty() || tools.size() > 128) return Fail("MCP 必须显式配置 1–128 个允许的工具");
  s.Token = in.token;
  s.AllowUsers = in.allow_users;
  return s;
}

// At most 16 MCP servers are allowed, and each is checked in order. The reranker is checked only
// when enabled: its URL must pass, a model must be named, and the time-out (0 gives 8) must lie in
// 1–30.
Result<AgentIntegrationsConfig> validateIntegrations(const fileAgent& a) {
  AgentIntegrationsConfig out;
  if (a.mcp.size() > 16) return Fail("最多配置 16 个 MCP 服务");
  std::set<std::string> names;
  for (const fileMCP& entry : a.mcp) out.MCP.push_back(TRY(validateMCPServer(entry, names)));

  AgentRerankConfig& r = out.Rerank;
  r.Enabled = a.rerank.enabled;
  r.URL = trimmed(a.rerank.url);
  r.APIKey = a.rerank.api_key;
  r.Model = trimmed(a.rerank.model);
  int64_t timeout = a.rerank.timeout_seconds == 0 ? 8 : a.rerank.timeout_seconds;
  if (r.Enabled) {
    TRY(validateIntegrationURL(r.URL));
    if (r.Model.empty() || timeout < 1 || timeout > 30) {
      return Fail("重排须配置模型及 1–30 秒超时");
    }
  }
  // A disabled reranker keeps whatever fits; nothing reads its time-out.
  r.TimeoutSeconds =
      timeout < std::numeric_limits<int>::min() || timeout > std::numeric_limits<int>::max()
          ? 8
          : static_cast<int>(timeout);
  return out;
}

// Key and salt are trimmed. Outside production an empty one takes the development constant, and
// the length and hex rules then apply to that constant too. Production also refuses the
// development constants, keys containing "replace-with" or "change-me" in any case, and a salt
// made only of '0' characters.
Status validateEncryption(const EncryptionConfig& in, bool production, EncryptionConfig& out) {
  out.Key = trimmed(in.Key);
  out.Salt = trimmed(in.Salt);
  if (out.Key.empty()) {
    if (production) return Fail("production 环境必须显式配置 encryption.key");
    out.Key = kDevelopmentEncryptionKey;
  }
  if (out.Salt.empty()) {
    if (production) return Fail("production 环境必须显式配置 encryption.salt");
    out.Salt = kDevelopmentEncryptionSalt;
  }
  if (out.Key.size() < 32) return Fail("encryption.key 至少需要 32 个字符");
  if (!isHexSalt(out.Salt)) return Fail("encryption.salt 必须是至少 16 位的合法 hex 字符串");
  if (production) {
    std::string lower_key = core::ToLowerASCII(out.Key);
    bool sample_key = out.Key == kDevelopmentEncryptionKey ||
                      lower_key.find("replace-with") != std::string::npos ||
                      lower_key.find("change-me") != std::string::npos;
    bool sample_salt = out.Salt == kDevelopmentEncryptionSalt ||
                       out.Salt.find_first_not_of('0') == std::string::npos;
    if (sample_key || sample_salt) {
      return Fail("production 环境禁止使用默认或示例 encryption.key/encryption.salt");
    }
  }
  return core::Ok();
}

// The steps run in order and the first failure is returned, so when several settings are wrong
// only the earliest step's message appears. `path` is the config file's absolute path, used to
// resolve relative directories.
Result<Config> normalizeAndValidate(const fileConfig& f, std::string path) {
  Config c;
  c.Path = std::move(path);
  // An empty value stays empty, an absolute one is kept, and a relative one is joined to the
  // config file's directory.
  auto resolve = [&c](std::string_view v) { return detail::resolveConfigPath(c.Path, v); };

  // 1. Integrations.
  c.Agent.Integrations = TRY(validateIntegrations(f.agent));

  // 2-4. Server identity and tokens.
  const fileServer& s = f.server;
  // Matched case-insensitively, e.g. "Production" becomes "production"; an empty value means
  // "development".
  c.Environment = core::ToLowerASCII(trimmed(s.environment));
  if (c.Environment.empty()) c.Environment = "development";
  if (c.Environment != "development" && c.Environment != "test" && c.Environment != kProduction) {
    return Fail("server.environment 只支持 development、test 或 production");
  }
  const bool production = c.Environment == kProduction;
  c.Host = textOr(s.host, "127.0.0.1");
  // 0 gives 8080. The port must lie in 1–65535 and is stored as a decimal string.
  int64_t port = s.port == 0 ? 8080 : s.port;
  if (port < 1 || port > 65535) return Fail("server.port 必须在 1 到 65535 之间");
  c.APIPort = std::to_string(port);
  c.AccessToken = trimmed(s.access_token);
  // The token's length is checked only in production; elsewhere it may be empty.
  if (production && c.AccessToken.size() < 32) {
    return Fail("production 环境必须配置至少 32 个字符的 server.access_token");
  }
  c.InternalToken = trimmed(s.internal_token);
  c.StaticDir = resolve(s.static_dir);
  c.ShutdownOnStdinEOF = s.shutdown_on_stdin_eof;

  // 5. Time-outs and body limits.
  HTTPServerConfig& h = c.HTTPServer;
  h.ReadHeaderTimeout = TRY(durationSetting("server.read_header_timeout_seconds",
                                            s.read_header_timeout_seconds, Seconds(10)));
  h.ReadTimeout =
      TRY(durationSetting("server.read_timeout_seconds", s.read_timeout_seconds, Seconds(30)));
  h.WriteTimeout =
      TRY(durationSetting("server.write_timeout_seconds", s.write_timeout_seconds, Seconds(0)));
  h.IdleTimeout =
      TRY(durationSetting("server.idle_timeout_seconds", s.idle_timeout_seconds, Seconds(120)));
  h.ShutdownTimeout = TRY(
      durationSetting("server.shutdown_timeout_seconds", s.shutdown_timeout_seconds, Seconds(30)));
  // The defaults are 4 MiB (4 << 20 = 4194304) and 128 MiB. A negative JSON limit is refused. A
  // negative upload limit fails the second test because it is smaller than any non-negative JSON
  // limit.
  c.RequestLimits.JSONBodyBytes =
      s.max_json_body_bytes == 0 ? int64_t{4} << 20 : s.max_json_body_bytes;
  c.RequestLimits.UploadBytes = s.max_upload_bytes == 0 ? int64_t{128} << 20 : s.max_upload_bytes;
  if (c.RequestLimits.JSONBodyBytes < 0 ||
      c.RequestLimits.UploadBytes < c.RequestLimits.JSONBodyBytes) {
    return Fail("server 请求体限制必须为正数，且 max_upload_bytes 不得小于 max_json_body_bytes");
  }

  // 6-7. Database: exactly one of a URL and an embedded instance.
  const fileDatabase& d = f.database;
  EmbeddedDatabaseConfig embedded{resolve(d.embedded.runtime_dir), resolve(d.embedded.data_dir),
                                  trimmed(d.embedded.password)};
  // An embedded instance needs runtime_dir together with data_dir and a password of at least 16
  // bytes. data_dir or a password given without runtime_dir is refused with the same message.
  if (!embedded.RuntimeDir.empty()) {
    if (embedded.DataDir.empty() || embedded.Password.size() < 16) {
      return Fail("database.embedded 需要 runtime_dir、data_dir 与至少 16 个字符的 password");
    }
    c.EmbeddedDatabase = embedded;
  } else if (!embedded.DataDir.empty() || !embedded.Password.empty()) {
    return Fail("database.embedded 需要 runtime_dir、data_dir 与至少 16 个字符的 password");
  }
  c.DatabaseURL = trimmed(d.url);
  c.MigrationDatabaseURL = trimmed(d.migration_url);
  // True when both are missing or both are given, which enforces exactly one source.
  if (c.DatabaseURL.empty() == !c.EmbeddedDatabase.has_value()) {
    return Fail("database.url 与 database.embedded 必须且只能配置一个");
  }

  // 8. Pool.
  DatabasePoolConfig& p = c.DatabasePool;
  // 0 gives the defaults 10 and 2. E.g. max_conns 5 fails, while max_conns 8 with min_conns 0
  // yields 8 and 2. A negative min_conns fails.
  p.MaxConns = d.max_conns == 0 ? 10 : d.max_conns;
  p.MinConns = d.min_conns == 0 ? 2 : d.min_conns;
  if (p.MaxConns < 6 || p.MinConns < 0 || p.MaxConns < p.MinConns) {
    return Fail(
        "database 连接池要求 max_conns >= 6 且 0 <= min_conns <= max_conns"
        "（请求与后台任务共用连接池）");
  }
  p.MaxConnLifetime = TRY(durationSetting("database.max_conn_lifetime_seconds",
                                          d.max_conn_lifetime_seconds, Seconds(1800)));
  p.MaxConnIdleTime = TRY(durationSetting("database.max_conn_idle_time_seconds",
                                          d.max_conn_idle_time_seconds, Seconds(300)));
  p.HealthCheckPeriod = TRY(durationSetting("database.health_check_period_seconds",
                                            d.health_check_period_seconds, Seconds(60)));

  // 9. Knowledge build.
  const fileKnowledgeBuild& kb = f.knowledge_build;
  KnowledgeBuildConfig& k = c.KnowledgeBuild;
  k.Concurrency = TRY(
      rangeSetting(kb.concurrency, 8, 1, 32, "knowledge_build.concurrency 必须在 1 到 32 之间"));
  k.QueueSize = TRY(rangeSetting(kb.queue_size, 128, 1, 4096,
                                 "knowledge_build.queue_size 必须在 1 到 4096 之间"));
  k.QuestionBatchConcurrency =
      TRY(rangeSetting(kb.question_batch_concurrency, 8, 1, 32,
                       "knowledge_build.question_batch_concurrency 必须在 1 到 32 之间"));
  k.PageBatchConcurrency =
      TRY(rangeSetting(kb.page_batch_concurrency, 8, 1, 32,
                       "knowledge_build.page_batch_concurrency 必须在 1 到 32 之间"));
  constexpr int kMaxModelConcurrency = 128;
  k.ModelConcurrency = TRY(rangeSetting(
      kb.model_concurrency, 64, 1, kMaxModelConcurrency,
      fmt::format("knowledge_build.model_concurrency 必须在 1 到 {} 之间", kMaxModelConcurrency)));

  // 10. Converter.
  DocumentParserConfig& parser = c.DocumentImport.Parser;
  parser.Command = textOr(f.parser.command, "navoq-doc-convert");
  // The string_view has an explicit length of 3 so the NUL is part of the set; a plain literal
  // would end at it. A command containing NUL, CR or LF is refused.
  if (parser.Command.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Fail("document_import.parser.command 无效");
  }
  // 0 gives 300 seconds; the range is 1–1800.
  parser.Timeout = Seconds(TRY(rangeSetting(f.parser.timeout_seconds, 300, 1, 1800,
                                            "document_import.parser.timeout_seconds 必须在 1 到 "
                                            "1800 之间")));

  // 11. Storage.
  c.LocalStorageDir = resolve(f.storage_local_directory);
  // There is no default, so a missing or blank directory stops loading.
  if (c.LocalStorageDir.empty()) return Fail("storage.local_directory 不能为空");

  // 12. Encryption.
  TRY(validateEncryption(f.encryption, production, c.Encryption));

  // 13. Sections that only take defaults.
  const fileAgent& a = f.agent;
  c.Agent.Pi = a.pi;
  c.Agent.SkillsDirectory = trimmed(a.skills_directory);
  // Each feature keeps an explicit setting; when absent, all are on except debug.
  c.Agent.Features.SoftRouter = a.features.soft_router.value_or(true);
  c.Agent.Features.DynamicSkills = a.features.dynamic_skills.value_or(true);
  c.Agent.Features.Delegation = a.features.delegation.value_or(true);
  c.Agent.Features.Debug = a.features.debug.value_or(false);
  c.Agent.Budget = a.budget;
  AgentResearchConfig& r = c.Agent.Research;
  r.Provider = core::ToLowerASCII(trimmed(a.research.provider));
  r.APIKey = trimmed(a.research.api_key);
  r.BaseURL = trimmed(a.research.base_url);
  while (!r.BaseURL.empty() && r.BaseURL.back() == '/') r.BaseURL.pop_back();
  // Any value below 1, zero or negative, becomes 12000.
  r.TimeoutMs = a.research.timeout_ms < 1 ? 12000 : a.research.timeout_ms;

  // Each default directory name is resolved against the config file's directory like a configured
  // one.
  c.Backup.WorkDir = resolve(textOr(f.backup.WorkDir, "backup-work"));
  c.Backup.LocalDir = resolve(textOr(f.backup.LocalDir, "backups"));
  c.Backup.LibrariesDir = resolve(textOr(f.backup.LibrariesDir, "libraries"));
  c.Device.ID = textOr(f.device.ID, "local");
  c.Device.Name = textOr(f.device.Name, "本机");
  c.AppVersion = trimmed(f.app_version);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Files and paths.

Result<std::string> currentDirectory() {
  // The buffer doubles on ERANGE until getcwd fits; any other errno is returned. strlen trims the
  // unused NUL padding.
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(core::ErrnoError("", "", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Keeps everything up to the last slash and cleans it, e.g. "/a/b/config.toml" gives "/a/b"; a
// path with no slash gives ".". findConfigPath stops walking up when this returns its input
// unchanged.
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return core::CleanPath(path.substr(0, slash + 1));
}

// Anything stat succeeds on that is not a directory counts as a candidate.
bool isRegularCandidate(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Reads 16 KiB chunks until end of file and retries on EINTR. errno is saved before close so that
// close cannot overwrite it.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(core::ErrnoError("", "", errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(core::ErrnoError("", "", err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The absolute, cleaned form of `path`, or `path` itself when the working directory is unknown.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return core::CleanPath(path);
  auto cwd = currentDirectory();
  if (!cwd) return path;
  return core::CleanPath(*cwd + "/" + path);
}

// The process-wide slot.
std::shared_mutex& slotMutex() {
  static std::shared_mutex m;
  return m;
}
std::shared_ptr<const Config>& slot() {
  static std::shared_ptr<const Config> s;
  return s;
}

}  // namespace

namespace detail {

// E.g. config path "/srv/app/config.toml" and value "data" give "/srv/app/data". Without a config
// path the trimmed value is returned unresolved.
std::string resolveConfigPath(std::string_view config_path, std::string_view value) {
  std::string v = trimmed(value);
  if (v.empty() || v.front() == '/' || config_path.empty()) return v;
  return core::CleanPath(parentDir(std::string(config_path)) + "/" + v);
}

// Walks from the working directory up to the root, trying `name` and then apps/api/`name` at each
// level; the first hit wins.
Result<std::string> findConfigPath(std::string_view name) {
  auto cwd = currentDirectory();
  if (!cwd) return Fail(core::Wrap("获取当前目录失败", cwd.error()));
  std::string dir = core::CleanPath(*cwd);
  for (;;) {
    for (const std::string& candidate : {core::CleanPath(dir + "/" + std::string(name)),
                                         core::CleanPath(dir + "/apps/api/" + std::string(name))}) {
      if (isRegularCandidate(candidate)) return candidate;
    }
    std::string parent = parentDir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return Fail(core::Errorf("未找到 {}，请从 apps/api/config.example.toml 复制并填写", name));
}

}  // namespace detail

// Parse errors are reported with line and column, and decoding errors are wrapped with the path.
// The absolute path is stored so relative settings do not depend on the working directory at a
// later time.
Result<Config> LoadFile(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return Fail(core::Wrap(fmt::format("读取配置文件 {} 失败", path), data.error()));
  fileConfig file;
  try {
    // toml::parse reports bad syntax by throwing toml::parse_error, which is caught below.
    toml::table root = toml::parse(*data, path);
    if (auto st = decodeFile(root, file); !st) {
      return Fail(core::Wrap(fmt::format("解析配置文件 {} 失败", path), st.error()));
    }
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Fail(core::Wrap(
        fmt::format("解析配置文件 {} 失败", path),
        core::Errorf("第 {} 行第 {} 列: {}", begin.line, begin.column, e.description())));
  }
  return normalizeAndValidate(file, absolutePath(path));
}

Result<Config> Load() {
  std::string path = TRY(detail::findConfigPath(kConfigFileName));
  return LoadFile(path);
}

Result<std::shared_ptr<const Config>> Initialize() {
  // The exclusive lock is held across the whole load, so a concurrent Get waits and sees the
  // result instead of loading a second time. A failed load leaves the slot as it was.
  std::unique_lock lock(slotMutex());
  Config cfg = TRY(Load());
  slot() = std::make_shared<const Config>(std::move(cfg));
  return slot();
}

// Fast path under the shared lock. If the slot is empty, Get takes the exclusive lock and checks
// again, because another thread may have filled the slot between the two locks.
std::shared_ptr<const Config> Get() {
  {
    std::shared_lock lock(slotMutex());
    if (slot()) return slot();
  }
  std::unique_lock lock(slotMutex());
  if (slot()) return slot();
  auto cfg = Load();
  if (!cfg) {
    core::LogPlain("配置尚未初始化，加载配置失败: " + cfg.error().Text());
    // Get has no way to return an error, so a failed lazy load ends the process after logging.
    std::abort();
  }
  slot() = std::make_shared<const Config>(std::move(*cfg));
  return slot();
}

// Does nothing until a configuration is loaded. It also clears MigrationDatabaseURL in the new
// copy.
void UseDatabaseURL(const std::string& url) {
  std::unique_lock lock(slotMutex());
  if (!slot()) return;
  // Readers keep the copy they hold; the slot takes the updated one.
  auto updated = std::make_shared<Config>(*slot());
  updated->DatabaseURL = url;
  updated->MigrationDatabaseURL.clear();
  slot() = std::move(updated);
}

// Replaces the slot unconditionally, whether or not a configuration was loaded.
void SetForTesting(Config cfg) {
  std::unique_lock lock(slotMutex());
  slot() = std::make_shared<const Config>(std::move(cfg));
}

}  // namespace navoq::config
