/*
 * Checks the built-in provider catalogue against reference tables kept inline as pipe-separated
 * raw strings: one for the entries, one for the credential fields and one for the preset models.
 * rows() turns each table into lists of cells. The ProviderDefs tests compare the real table field
 * by field and in catalogue order. The SdkCatalog tests check that the model-call view and its two
 * look-up functions agree with the entries, and that they fall back for keys the catalogue does
 * not hold.
 */
#include "internal/aicore/catalog.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/text.h"

namespace navoq::aicore {
namespace {

// The reference catalogue, one line per entry in catalogue order:
// key | name | accent | sdk | kinds | listing | endpoint | description
// where endpoint is "none", "https <path>" (the service's public host, that path), "https" (no
// path) or the whole URL of a loopback endpoint.
constexpr std::string_view kEntries = R"(
openai|OpenAI|emerald|openai|LANGUAGE,EMBEDDING|openai|https /v1|GPT 系列、o 系列推理模型与 text-embedding 向量模型
anthropic|Anthropic|orange|anthropic|LANGUAGE|anthropic|https /v1|Claude 系列，原生 /v1/messages，支持 prompt caching 与 thinking
google|Google Gemini|blue|google|LANGUAGE,EMBEDDING|google|https /v1beta|Gemini 系列，百万级上下文，原生多模态
google-vertex|Google Vertex AI|blue|google-vertex|LANGUAGE,EMBEDDING|none|none|GCP 托管的 Gemini 与 Claude，服务账号鉴权
azure|Azure OpenAI|cyan|azure|LANGUAGE,EMBEDDING|none|none|Azure 托管的 OpenAI 模型，按部署名调用
amazon-bedrock|Amazon Bedrock|amber|amazon-bedrock|LANGUAGE,EMBEDDING|none|none|AWS 托管的 Claude / Llama / Titan，SigV4 鉴权
xai|xAI Grok|slate|openai-compatible|LANGUAGE|openai|https /v1|Grok 系列，实时联网能力
mistral|Mistral AI|orange|openai-compatible|LANGUAGE,EMBEDDING|openai|https /v1|Mistral / Codestral 系列与 mistral-embed
cohere|Cohere|rose|openai-compatible|LANGUAGE,EMBEDDING|cohere|https /v2|Command 系列与 embed 多语言向量模型
groq|Groq|orange|openai-compatible|LANGUAGE|openai|https /openai/v1|LPU 超低延迟推理，托管开源模型
cerebras|Cerebras|amber|openai-compatible|LANGUAGE|openai|https /v1|晶圆级芯片推理，极高吞吐
deepseek|DeepSeek|violet|openai-compatible|LANGUAGE|openai|https /v1|深度求索官方接口，思考模式与非思考模式
deepinfra|Deep Infra|cyan|openai-compatible|LANGUAGE,EMBEDDING|openai|https /v1/openai|开源模型托管，按量计费
togetherai|Together AI|blue|openai-compatible|LANGUAGE,EMBEDDING|openai|https /v1|开源模型托管与微调平台
fireworks|Fireworks AI|rose|openai-compatible|LANGUAGE,EMBEDDING|openai|https /inference/v1|高性能开源模型推理
perplexity|Perplexity|cyan|openai-compatible|LANGUAGE|none|https|Sonar 系列，内建联网检索与引用
baseten|Baseten|violet|openai-compatible|LANGUAGE|openai|https /v1|自托管模型部署平台
huggingface|Hugging Face|amber|openai-compatible|LANGUAGE|openai|https /v1|HF Router，聚合多家推理供应商
moonshotai|Moonshot AI（Kimi）|slate|openai-compatible|LANGUAGE|openai|https /v1|月之暗面 Kimi 系列
alibaba|阿里云百炼（通义千问）|orange|openai-compatible|LANGUAGE,EMBEDDING|openai|https /compatible-mode/v1|DashScope 兼容模式，Qwen 全系与 text-embedding
minimax|MiniMax|rose|openai-compatible|LANGUAGE|none|https /v1|MiniMax 稀宇科技，abab 与 MiniMax-M 系列
voyage|Voyage AI|violet|openai-compatible|EMBEDDING|none|https /v1|专注检索的高质量向量与重排模型
gateway|Vercel AI Gateway|slate|openai-compatible|LANGUAGE,EMBEDDING|openai|https /v1|一个 Key 直通数百个模型，自带故障转移与用量统计
siliconflow|SiliconFlow（硅基流动）|blue|openai-compatible|LANGUAGE,EMBEDDING|openai|https /v1|国内开源模型聚合，含 bge-m3 等向量模型
openrouter|OpenRouter|violet|openai-compatible|LANGUAGE|openai|https /api/v1|全球模型聚合路由，单 Key 覆盖数百模型
zhipu|智谱 AI（GLM）|cyan|openai-compatible|LANGUAGE,EMBEDDING|openai|https /api/paas/v4|GLM 系列，开放平台兼容接口
volcengine|火山方舟（豆包）|rose|openai-compatible|LANGUAGE,EMBEDDING|openai|https /api/v3|字节跳动方舟平台，按推理接入点调用
ollama|Ollama|slate|openai-compatible|LANGUAGE,EMBEDDING|openai|http://127.0.0.1:11434/v1|本地模型运行时，默认 11434 端口
lmstudio|LM Studio|slate|openai-compatible|LANGUAGE,EMBEDDING|openai|http://127.0.0.1:1234/v1|本地推理服务器，默认 1234 端口
openai-compatible|OpenAI 兼容（自定义）|amber|openai-compatible|LANGUAGE,EMBEDDING|openai|none|任意兼容 /v1/chat/completions 的端点，需自行填写 BaseUrl
)";

// provider key | field key | label | placeholder ("-" for none) | required | secret
constexpr std::string_view kFields = R"(
google-vertex|project|GCP Project ID|-|yes|no
google-vertex|location|Location|us-central1|yes|no
google-vertex|clientEmail|Service Account Email|-|yes|no
google-vertex|privateKey|Service Account Private Key|-|yes|yes
azure|resourceName|资源名称|my-openai-resource|yes|no
azure|apiVersion|API Version（可选）|2024-10-01-preview|no|no
amazon-bedrock|region|Region|us-east-1|yes|no
amazon-bedrock|accessKeyId|Access Key ID|-|yes|no
amazon-bedrock|secretAccessKey|Secret Access Key|-|yes|yes
amazon-bedrock|sessionToken|Session Token（可选）|-|no|yes
)";

// provider key | model id | kind | context window ("-" for none) | capabilities
constexpr std::string_view kModels = R"(
openai|gpt-5.2|LANGUAGE|400000|tools,vision,reasoning,json
openai|gpt-5.1|LANGUAGE|400000|tools,vision,reasoning,json
openai|gpt-5|LANGUAGE|400000|tools,vision,reasoning,json
openai|gpt-5-mini|LANGUAGE|400000|tools,vision,json
openai|gpt-4.1|LANGUAGE|1047576|tools,vision,json
openai|gpt-4o|LANGUAGE|128000|tools,vision,json
openai|text-embedding-3-large|EMBEDDING|-|
openai|text-embedding-3-small|EMBEDDING|-|
anthropic|claude-opus-4-5|LANGUAGE|200000|tools,vision,reasoning,json
anthropic|claude-sonnet-4-5|LANGUAGE|200000|tools,vision,reasoning,json
anthropic|claude-haiku-4-5|LANGUAGE|200000|tools,vision,json
google|gemini-2.5-pro|LANGUAGE|2000000|tools,vision,reasoning,json
google|gemini-2.5-flash|LANGUAGE|1000000|tools,vision,json
google|text-embedding-004|EMBEDDING|-|
google-vertex|gemini-2.5-pro|LANGUAGE|2000000|tools,vision,reasoning,json
google-vertex|gemini-2.5-flash|LANGUAGE|1000000|tools,vision,json
google-vertex|text-embedding-005|EMBEDDING|-|
amazon-bedrock|anthropic.claude-sonnet-4-5-20250929-v1:0|LANGUAGE|200000|tools,vision,json
amazon-bedrock|amazon.titan-embed-text-v2:0|EMBEDDING|-|
xai|grok-4|LANGUAGE|256000|tools,vision,reasoning,json
mistral|mistral-large-latest|LANGUAGE|128000|tools,json
mistral|mistral-embed|EMBEDDING|-|
cohere|command-a-03-2025|LANGUAGE|256000|tools,json
cohere|embed-v4.0|EMBEDDING|-|
deepseek|deepseek-chat|LANGUAGE|1000000|tools,json
deepseek|deepseek-reasoner|LANGUAGE|1000000|tools,reasoning,json
perplexity|sonar-pro|LANGUAGE|200000|json
perplexity|sonar|LANGUAGE|128000|json
perplexity|sonar-reasoning-pro|LANGUAGE|128000|reasoning,json
alibaba|qwen-max|LANGUAGE|128000|tools,json
alibaba|qwen-plus|LANGUAGE|128000|tools,json
alibaba|text-embedding-v4|EMBEDDING|-|
minimax|MiniMax-M2|LANGUAGE|200000|tools,json
voyage|voyage-3-large|EMBEDDING|-|
voyage|voyage-3.5|EMBEDDING|-|
voyage|voyage-code-3|EMBEDDING|-|
siliconflow|BAAI/bge-m3|EMBEDDING|-|
zhipu|glm-4.6|LANGUAGE|200000|tools,json
zhipu|embedding-3|EMBEDDING|-|
)";

// Splits the table on newlines, then splits each nonblank line on "|". The raw strings begin and
// end with a newline, and those blank lines are dropped instead of becoming one-cell rows. A cell
// that itself held "|" would shift every later column, which is why the entries test asserts eight
// cells per row.
std::vector<std::vector<std::string>> rows(std::string_view table) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : core::Split(table, "\n")) {
    if (!line.empty()) out.push_back(core::Split(line, "|"));
  }
  return out;
}

// An empty cell becomes an empty list, so it compares equal to a field with no items rather than
// to a list holding one empty string.
std::vector<std::string> list(const std::string& text) {
  return text.empty() ? std::vector<std::string>{} : core::Split(text, ",");
}

// Linear search over the static table that returns a pointer into it, or nullptr for a key the
// table does not hold. The pointer stays valid because the table never changes once built.
const ProviderDef* find(std::string_view key) {
  for (const ProviderDef& d : ProviderDefs()) {
    if (d.Key == key) return &d;
  }
  return nullptr;
}

// Walks the reference rows and ProviderDefs() together by index, so a reordered catalogue fails
// here even when every entry is otherwise right.
TEST(ProviderDefs, EveryEntryAsTheReferenceTableSays) {
  const auto want = rows(kEntries);
  // Guards the reference itself, so a truncated raw string fails loudly instead of shrinking the
  // comparison.
  ASSERT_EQ(want.size(), 30u);
  const auto& defs = ProviderDefs();
  ASSERT_EQ(defs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    ASSERT_EQ(w.size(), 8u) << i;
    const ProviderDef& d = defs[i];
    // Tags every failure below with the entry key, so a mismatch names its entry and not just an
    // index.
    SCOPED_TRACE(w[0]);
    EXPECT_EQ(d.Key, w[0]);
    EXPECT_EQ(d.Name, w[1]);
    EXPECT_EQ(d.Accent, w[2]);
    EXPECT_EQ(d.Sdk, w[3]);
    EXPECT_EQ(d.Kinds, list(w[4]));
    EXPECT_EQ(d.Listing, w[5]);
    EXPECT_EQ(d.Description, w[7]);
    const std::string& endpoint = w[6];
    // In the endpoint column, "none" means the entry has no default base URL at all, not an empty
    // one.
    if (endpoint == "none") {
      EXPECT_FALSE(d.DefaultBaseURL.has_value());
    } else {
      ASSERT_TRUE(d.DefaultBaseURL.has_value());
      const std::string& url = *d.DefaultBaseURL;
      EXPECT_FALSE(url.ends_with("/")) << url;
      // A loopback endpoint is written out in full and compared verbatim, port included.
      if (endpoint.starts_with("http://")) {
        EXPECT_EQ(url, endpoint);
      } else {
        ASSERT_TRUE(url.starts_with("https://")) << url;
        const std::string rest = url.substr(8);
        const size_t slash = rest.find('/');
        const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
        EXPECT_EQ(path, endpoint == "https" ? "" : endpoint.substr(6)) << url;
        EXPECT_FALSE(rest.substr(0, slash).empty()) << url;
      }
    }
    // These flags are derived from the key instead of a table column. Only the custom compatible
    // entry must have a base URL, and only the two loopback runtimes may omit the API key.
    EXPECT_EQ(d.BaseURLRequired, d.Key == "openai-compatible");
    EXPECT_EQ(d.APIKeyOptional, d.Key == "ollama" || d.Key == "lmstudio");
    // Exactly three entries carry their own protocol list, always "chat" then "responses". Every
    // other entry must have an empty list.
    const bool own_protocols = d.Key == "openai" || d.Key == "azure" || d.Key == "xai";
    const std::vector<std::string> want_protocols =
        own_protocols ? std::vector<std::string>{"chat", "responses"} : std::vector<std::string>{};
    EXPECT_EQ(d.APIProtocols, want_protocols);
    EXPECT_TRUE(d.DocURL.starts_with("https://")) << d.DocURL;
  }
}

// Groups the field rows by provider key. Reading want[d.Key] gives an empty list for an entry with
// no rows, so such an entry must have no credential fields.
TEST(ProviderDefs, CredentialFieldsInEntryOrder) {
  std::map<std::string, std::vector<std::vector<std::string>>> want;
  for (auto& r : rows(kFields)) want[r[0]].push_back(r);
  for (const ProviderDef& d : ProviderDefs()) {
    SCOPED_TRACE(d.Key);
    const auto& fields = want[d.Key];
    ASSERT_EQ(d.CredentialFields.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      const CredentialField& f = d.CredentialFields[i];
      EXPECT_EQ(f.Key, fields[i][1]);
      EXPECT_EQ(f.Label, fields[i][2]);
      if (fields[i][3] == "-") {
        EXPECT_FALSE(f.Placeholder.has_value()) << f.Key;
      } else {
        EXPECT_EQ(f.Placeholder.value_or("<none>"), fields[i][3]);
      }
      EXPECT_EQ(f.Required, fields[i][4] == "yes") << f.Key;
      EXPECT_EQ(f.Secret, fields[i][5] == "yes") << f.Key;
    }
  }
}

TEST(ProviderDefs, PresetModelsInEntryOrder) {
  std::map<std::string, std::vector<std::vector<std::string>>> want;
  for (auto& r : rows(kModels)) {
    // The resize covers a row whose trailing capability cell is absent, so index 4 is always
    // readable and compares as an empty list.
    r.resize(5);  // an empty capability list leaves no fifth cell
    want[r[0]].push_back(r);
  }
  size_t total = 0;
  for (const ProviderDef& d : ProviderDefs()) {
    SCOPED_TRACE(d.Key);
    const auto& models = want[d.Key];
    ASSERT_EQ(d.Models.size(), models.size());
    total += models.size();
    for (size_t i = 0; i < models.size(); ++i) {
      const CatalogModel& m = d.Models[i];
      EXPECT_EQ(m.ID, models[i][1]);
      EXPECT_EQ(m.Kind, models[i][2]);
      // None of the preset models carries a label; the reference table has no column for one.
      EXPECT_FALSE(m.Label.has_value());
      if (models[i][3] == "-") {
        EXPECT_FALSE(m.ContextWindow.has_value()) << m.ID;
      } else {
        // Reading -1 for a missing window makes an absent value fail against any number in the
        // table, without throwing.
        EXPECT_EQ(m.ContextWindow.value_or(-1), std::stoll(models[i][3])) << m.ID;
      }
      EXPECT_EQ(m.Capabilities, list(models[i][4])) << m.ID;
    }
  }
  // The total catches model rows whose provider key matches no entry. Those rows would never be
  // looked up by the loop above, so only this count notices them.
  EXPECT_EQ(total, 39u);
}

// Both views hold the same keys, each with the same protocol family and default base URL.
TEST(SdkCatalog, AgreesWithTheEntries) {
  const auto& catalog = sdkCatalog();
  // The map is keyed by provider key, so a duplicate key would shrink it below thirty.
  ASSERT_EQ(catalog.size(), 30u);
  std::set<std::string> keys;
  for (const ProviderDef& d : ProviderDefs()) {
    keys.insert(d.Key);
    auto it = catalog.find(d.Key);
    ASSERT_NE(it, catalog.end()) << d.Key;
    EXPECT_EQ(it->second.Sdk, d.Sdk) << d.Key;
    // The map stores "" where the entry has no default URL, which is why the comparison uses
    // value_or("").
    EXPECT_EQ(it->second.DefaultBaseURL, d.DefaultBaseURL.value_or("")) << d.Key;
    EXPECT_EQ(effectiveSDK(d.Key), d.Sdk);
    EXPECT_EQ(DefaultBaseURL(d.Key), d.DefaultBaseURL.value_or(""));
  }
  // The set proves the keys are unique; the lookups above alone would pass even with two entries
  // sharing one key.
  EXPECT_EQ(keys.size(), 30u) << "keys are unique";
}

TEST(SdkCatalog, KeysOutsideTheCatalogue) {
  // Look-ups are exact: no trimming, no case folding.
  for (std::string_view key : {"", "jina", "OpenAI", " openai", "openai "}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(effectiveSDK(key), "openai-compatible");
    EXPECT_EQ(DefaultBaseURL(key), "");
  }
  // Known keys return their own family rather than the fallback, including a family that no model
  // call serves.
  EXPECT_EQ(effectiveSDK("anthropic"), "anthropic");
  EXPECT_EQ(effectiveSDK("azure"), "azure");
  EXPECT_EQ(find("anthropic")->DefaultBaseURL, "https://api.anthropic.com/v1");
}

}  // namespace
}  // namespace navoq::aicore
