/*
 * Builds the fixed provider catalogue once and then serves it read-only. buildProviderDefs
 * assembles the ProviderDef list in display order, ProviderDefs keeps that list for the life of
 * the process, and sdkCatalog indexes it by Key into each entry's SDK kind and default base URL.
 * effectiveSDK and DefaultBaseURL look keys up in that index, falling back to kSdkOpenAICompatible
 * and to "" for unknown keys. Both statics are built on first use by thread-safe local-static
 * initialisation. The index reads ProviderDefs, so the list is always built first.
 */
#include "internal/aicore/catalog.h"

#include <utility>

namespace navoq::aicore {
namespace {

using Strings = std::vector<std::string>;

// Values for ProviderDef::Kinds; an entry serving both language and embedding models uses kBoth.
const Strings kLanguage = {"LANGUAGE"};
const Strings kEmbedding = {"EMBEDDING"};
const Strings kBoth = {"LANGUAGE", "EMBEDDING"};
// Set as APIProtocols on three entries only: "openai", "azure" and "xai".
const Strings kChatResponses = {"chat", "responses"};

// Capability lists shared by the language models below; every one of them includes "json".
const Strings kToolsVisionReasoningJSON = {"tools", "vision", "reasoning", "json"};
const Strings kToolsVisionJSON = {"tools", "vision", "json"};
const Strings kToolsReasoningJSON = {"tools", "reasoning", "json"};
const Strings kToolsJSON = {"tools", "json"};
const Strings kReasoningJSON = {"reasoning", "json"};
const Strings kJSON = {"json"};

// The third CatalogModel member is always left empty by this helper; the context window is stored
// as given.
CatalogModel language(std::string id, int64_t context_window, Strings capabilities) {
  return CatalogModel{std::move(id), "LANGUAGE", std::nullopt, context_window,
                      std::move(capabilities)};
}

// Embedding models get neither a context window nor capabilities.
CatalogModel embedding(std::string id) {
  return CatalogModel{std::move(id), "EMBEDDING", std::nullopt, std::nullopt, {}};
}

// Arguments follow CredentialField's member order. `placeholder` is std::nullopt where the form
// shows no hint.
CredentialField field(std::string key, std::string label, std::optional<std::string> placeholder,
                      bool required, bool secret) {
  return CredentialField{std::move(key), std::move(label), std::move(placeholder), required,
                         secret};
}

// The fields every entry sets; flags, protocol lists, credential fields and presets are added to
// the few entries that have them.
ProviderDef entry(std::string key, std::string name, std::string accent, std::string_view sdk,
                  Strings kinds, std::string listing, std::optional<std::string> base_url,
                  std::string description, std::string doc_url) {
  // Callers pass base_url before description and doc_url. Description and doc_url are both plain
  // strings, so a swapped pair still compiles.
  ProviderDef d;
  d.Key = std::move(key);
  d.Name = std::move(name);
  d.Description = std::move(description);
  d.Accent = std::move(accent);
  d.DefaultBaseURL = std::move(base_url);
  d.Sdk = std::string(sdk);
  d.Kinds = std::move(kinds);
  d.Listing = std::move(listing);
  d.DocURL = std::move(doc_url);
  return d;
}

std::vector<ProviderDef> buildProviderDefs() {
  // Entries given `none` have no default base URL, and DefaultBaseURL returns "" for them.
  const auto none = std::nullopt;
  std::vector<ProviderDef> defs;
  // Exactly the 30 entries pushed below; each added entry past that costs only a reallocation.
  defs.reserve(30);

  // Each entry with extras is built as a local, filled in, then moved into `defs`; push order is
  // the order ProviderDefs returns.
  ProviderDef openai = entry(
      "openai", "OpenAI", "emerald", kSdkOpenAI, kBoth, "openai", "https://api.openai.com/v1",
      "GPT 系列、o 系列推理模型与 text-embedding 向量模型", "https://platform.openai.com/docs");
  openai.APIProtocols = kChatResponses;
  openai.Models = {
      language("gpt-5.2", 400000, kToolsVisionReasoningJSON),
      language("gpt-5.1", 400000, kToolsVisionReasoningJSON),
      language("gpt-5", 400000, kToolsVisionReasoningJSON),
      language("gpt-5-mini", 400000, kToolsVisionJSON),
      // The exact catalogue value, not 1048576.
      language("gpt-4.1", 1047576, kToolsVisionJSON),
      language("gpt-4o", 128000, kToolsVisionJSON),
      embedding("text-embedding-3-large"),
      embedding("text-embedding-3-small"),
  };
  defs.push_back(std::move(openai));

  // The base ends in "/v1", which anthropicOptions strips before appending "/", so this form and
  // the bare host reach the same path.
  ProviderDef anthropic = entry("anthropic", "Anthropic", "orange", kSdkAnthropic, kLanguage,
                                "anthropic", "https://api.anthropic.com/v1",
                                "Claude 系列，原生 /v1/messages，支持 prompt caching 与 thinking",
                                "https://docs.anthropic.com/en/api/overview");
  anthropic.Models = {
      language("claude-opus-4-5", 200000, kToolsVisionReasoningJSON),
      language("claude-sonnet-4-5", 200000, kToolsVisionReasoningJSON),
      language("claude-haiku-4-5", 200000, kToolsVisionJSON),
  };
  defs.push_back(std::move(anthropic));

  ProviderDef google =
      entry("google", "Google Gemini", "blue", kSdkGoogle, kBoth, "google",
            "https://generativelanguage.googleapis.com/v1beta",
            "Gemini 系列，百万级上下文，原生多模态", "https://ai.google.dev/gemini-api/docs");
  google.Models = {
      language("gemini-2.5-pro", 2000000, kToolsVisionReasoningJSON),
      language("gemini-2.5-flash", 1000000, kToolsVisionJSON),
      embedding("text-embedding-004"),
  };
  defs.push_back(std::move(google));

  // No default base URL. Four required credential fields, of which only "privateKey" is secret;
  // "location" alone has a placeholder.
  ProviderDef vertex =
      entry("google-vertex", "Google Vertex AI", "blue", kSdkGoogleVertex, kBoth, "none", none,
            "GCP 托管的 Gemini 与 Claude，服务账号鉴权", "https://cloud.google.com/vertex-ai/docs");
  vertex.CredentialFields = {
      field("project", "GCP Project ID", none, true, false),
      field("location", "Location", "us-central1", true, false),
      field("clientEmail", "Service Account Email", none, true, false),
      field("privateKey", "Service Account Private Key", none, true, true),
  };
  vertex.Models = {
      language("gemini-2.5-pro", 2000000, kToolsVisionReasoningJSON),
      language("gemini-2.5-flash", 1000000, kToolsVisionJSON),
      embedding("text-embedding-005"),
  };
  defs.push_back(std::move(vertex));

  // Kinds is kBoth, but no Models list is given for this entry.
  ProviderDef azure = entry("azure", "Azure OpenAI", "cyan", kSdkAzure, kBoth, "none", none,
                            "Azure 托管的 OpenAI 模型，按部署名调用",
                            "https://learn.microsoft.com/azure/ai-services/openai/");
  azure.APIProtocols = kChatResponses;
  azure.CredentialFields = {
      field("resourceName", "资源名称", "my-openai-resource", true, false),
      field("apiVersion", "API Version（可选）", "2024-10-01-preview", false, false),
  };
  defs.push_back(std::move(azure));

  ProviderDef bedrock = entry("amazon-bedrock", "Amazon Bedrock", "amber", kSdkAmazonBedrock, kBoth,
                              "none", none, "AWS 托管的 Claude / Llama / Titan，SigV4 鉴权",
                              "https://docs.aws.amazon.com/bedrock/");
  // "sessionToken" is the only field here that is both optional and secret.
  bedrock.CredentialFields = {
      field("region", "Region", "us-east-1", true, false),
      field("accessKeyId", "Access Key ID", none, true, false),
      field("secretAccessKey", "Secret Access Key", none, true, true),
      field("sessionToken", "Session Token（可选）", none, false, true),
  };
  bedrock.Models = {
      language("anthropic.claude-sonnet-4-5-20250929-v1:0", 200000, kToolsVisionJSON),
      embedding("amazon.titan-embed-text-v2:0"),
  };
  defs.push_back(std::move(bedrock));

  ProviderDef xai = entry("xai", "xAI Grok", "slate", kSdkOpenAICompatible, kLanguage, "openai",
                          "https://api.x.ai/v1", "Grok 系列，实时联网能力", "https://docs.x.ai");
  xai.APIProtocols = kChatResponses;
  xai.Models = {language("grok-4", 256000, kToolsVisionReasoningJSON)};
  defs.push_back(std::move(xai));

  ProviderDef mistral =
      entry("mistral", "Mistral AI", "orange", kSdkOpenAICompatible, kBoth, "openai",
            "https://api.mistral.ai/v1", "Mistral / Codestral 系列与 mistral-embed",
            "https://docs.mistral.ai");
  mistral.Models = {
      language("mistral-large-latest", 128000, kToolsJSON),
      embedding("mistral-embed"),
  };
  defs.push_back(std::move(mistral));

  ProviderDef cohere = entry("cohere", "Cohere", "rose", kSdkOpenAICompatible, kBoth, "cohere",
                             "https://api.cohere.com/v2", "Command 系列与 embed 多语言向量模型",
                             "https://docs.cohere.com");
  cohere.Models = {
      language("command-a-03-2025", 256000, kToolsJSON),
      embedding("embed-v4.0"),
  };
  defs.push_back(std::move(cohere));

  // Entries pushed straight from entry() have no models, protocols or credential fields.
  defs.push_back(entry("groq", "Groq", "orange", kSdkOpenAICompatible, kLanguage, "openai",
                       "https://api.groq.com/openai/v1", "LPU 超低延迟推理，托管开源模型",
                       "https://console.groq.com/docs"));
  defs.push_back(entry("cerebras", "Cerebras", "amber", kSdkOpenAICompatible, kLanguage, "openai",
                       "https://api.cerebras.ai/v1", "晶圆级芯片推理，极高吞吐",
                       "https://inference-docs.cerebras.ai"));

  ProviderDef deepseek =
      entry("deepseek", "DeepSeek", "violet", kSdkOpenAICompatible, kLanguage, "openai",
            "https://api.deepseek.com/v1", "深度求索官方接口，思考模式与非思考模式",
            "https://api-docs.deepseek.com");
  deepseek.Models = {
      language("deepseek-chat", 1000000, kToolsJSON),
      language("deepseek-reasoner", 1000000, kToolsReasoningJSON),
  };
  defs.push_back(std::move(deepseek));

  defs.push_back(entry("deepinfra", "Deep Infra", "cyan", kSdkOpenAICompatible, kBoth, "openai",
                       "https://api.deepinfra.com/v1/openai", "开源模型托管，按量计费",
                       "https://deepinfra.com/docs"));
  defs.push_back(entry("togetherai", "Together AI", "blue", kSdkOpenAICompatible, kBoth, "openai",
                       "https://api.together.xyz/v1", "开源模型托管与微调平台",
                       "https://docs.together.ai"));
  defs.push_back(entry("fireworks", "Fireworks AI", "rose", kSdkOpenAICompatible, kBoth, "openai",
                       "https://api.fireworks.ai/inference/v1", "高性能开源模型推理",
                       "https://docs.fireworks.ai"));

  // Listing is "none" even though a default base URL is set; none of its models lists "tools".
  ProviderDef perplexity = entry("perplexity", "Perplexity", "cyan", kSdkOpenAICompatible,
                                 kLanguage, "none", "https://api.perplexity.ai",
                                 "Sonar 系列，内建联网检索与引用", "https://docs.perplexity.ai");
  perplexity.Models = {
      language("sonar-pro", 200000, kJSON),
      language("sonar", 128000, kJSON),
      language("sonar-reasoning-pro", 128000, kReasoningJSON),
  };
  defs.push_back(std::move(perplexity));

  defs.push_back(entry("baseten", "Baseten", "violet", kSdkOpenAICompatible, kLanguage, "openai",
                       "https://inference.baseten.co/v1", "自托管模型部署平台",
                       "https://docs.baseten.co"));
  defs.push_back(entry("huggingface", "Hugging Face", "amber", kSdkOpenAICompatible, kLanguage,
                       "openai", "https://router.huggingface.co/v1",
                       "HF Router，聚合多家推理供应商",
                       "https://huggingface.co/docs/inference-providers"));
  defs.push_back(entry("moonshotai", "Moonshot AI（Kimi）", "slate", kSdkOpenAICompatible,
                       kLanguage, "openai", "https://api.moonshot.cn/v1", "月之暗面 Kimi 系列",
                       "https://platform.moonshot.cn/docs"));

  ProviderDef alibaba = entry("alibaba", "阿里云百炼（通义千问）", "orange", kSdkOpenAICompatible,
                              kBoth, "openai", "https://dashscope.aliyuncs.com/compatible-mode/v1",
                              "DashScope 兼容模式，Qwen 全系与 text-embedding",
                              "https://help.aliyun.com/zh/model-studio/");
  alibaba.Models = {
      language("qwen-max", 128000, kToolsJSON),
      language("qwen-plus", 128000, kToolsJSON),
      embedding("text-embedding-v4"),
  };
  defs.push_back(std::move(alibaba));

  ProviderDef minimax =
      entry("minimax", "MiniMax", "rose", kSdkOpenAICompatible, kLanguage, "none",
            "https://api.minimaxi.com/v1", "MiniMax 稀宇科技，abab 与 MiniMax-M 系列",
            "https://platform.minimaxi.com/document");
  minimax.Models = {language("MiniMax-M2", 200000, kToolsJSON)};
  defs.push_back(std::move(minimax));

  // The only entry whose Kinds is embedding alone, and all its models are embeddings.
  ProviderDef voyage = entry("voyage", "Voyage AI", "violet", kSdkOpenAICompatible, kEmbedding,
                             "none", "https://api.voyageai.com/v1",
                             "专注检索的高质量向量与重排模型", "https://docs.voyageai.com");
  voyage.Models = {
      embedding("voyage-3-large"),
      embedding("voyage-3.5"),
      embedding("voyage-code-3"),
  };
  defs.push_back(std::move(voyage));

  defs.push_back(entry("gateway", "Vercel AI Gateway", "slate", kSdkOpenAICompatible, kBoth,
                       "openai", "https://ai-gateway.vercel.sh/v1",
                       "一个 Key 直通数百个模型，自带故障转移与用量统计",
                       "https://vercel.com/docs/ai-gateway"));

  ProviderDef siliconflow =
      entry("siliconflow", "SiliconFlow（硅基流动）", "blue", kSdkOpenAICompatible, kBoth, "openai",
            "https://api.siliconflow.cn/v1", "国内开源模型聚合，含 bge-m3 等向量模型",
            "https://docs.siliconflow.cn");
  siliconflow.Models = {embedding("BAAI/bge-m3")};
  defs.push_back(std::move(siliconflow));

  defs.push_back(entry("openrouter", "OpenRouter", "violet", kSdkOpenAICompatible, kLanguage,
                       "openai", "https://openrouter.ai/api/v1",
                       "全球模型聚合路由，单 Key 覆盖数百模型", "https://openrouter.ai/docs"));

  ProviderDef zhipu = entry("zhipu", "智谱 AI（GLM）", "cyan", kSdkOpenAICompatible, kBoth,
                            "openai", "https://open.bigmodel.cn/api/paas/v4",
                            "GLM 系列，开放平台兼容接口", "https://docs.bigmodel.cn");
  zhipu.Models = {
      language("glm-4.6", 200000, kToolsJSON),
      embedding("embedding-3"),
  };
  defs.push_back(std::move(zhipu));

  defs.push_back(entry("volcengine", "火山方舟（豆包）", "rose", kSdkOpenAICompatible, kBoth,
                       "openai", "https://ark.cn-beijing.volces.com/api/v3",
                       "字节跳动方舟平台，按推理接入点调用",
                       "https://www.volcengine.com/docs/82379"));

  ProviderDef ollama = entry("ollama", "Ollama", "slate", kSdkOpenAICompatible, kBoth, "openai",
                             "http://127.0.0.1:11434/v1", "本地模型运行时，默认 11434 端口",
                             "https://docs.ollama.com/openai");
  // APIKeyOptional is set only here and on "lmstudio", both with loopback base URLs.
  ollama.APIKeyOptional = true;
  defs.push_back(std::move(ollama));

  ProviderDef lmstudio =
      entry("lmstudio", "LM Studio", "slate", kSdkOpenAICompatible, kBoth, "openai",
            "http://127.0.0.1:1234/v1", "本地推理服务器，默认 1234 端口",
            "https://lmstudio.ai/docs/app/api/endpoints/openai");
  lmstudio.APIKeyOptional = true;
  defs.push_back(std::move(lmstudio));

  ProviderDef custom =
      entry("openai-compatible", "OpenAI 兼容（自定义）", "amber", kSdkOpenAICompatible, kBoth,
            "openai", none, "任意兼容 /v1/chat/completions 的端点，需自行填写 BaseUrl",
            "https://platform.openai.com/docs/api-reference/chat");
  // The only entry with BaseURLRequired; it has no default base URL to fall back on.
  custom.BaseURLRequired = true;
  defs.push_back(std::move(custom));

  return defs;
}

}  // namespace

const std::vector<ProviderDef>& ProviderDefs() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are being destroyed.
  static const auto* defs = new std::vector<ProviderDef>(buildProviderDefs());
  return *defs;
}

// std::less<> lets find take a string_view without building a temporary std::string.
const std::map<std::string, catalogEntry, std::less<>>& sdkCatalog() {
  static const auto* catalog = [] {
    auto* m = new std::map<std::string, catalogEntry, std::less<>>();
    for (const ProviderDef& d : ProviderDefs()) {
      // emplace keeps the first entry for a repeated Key (all shown keys are distinct). A missing
      // default base URL is stored as "".
      m->emplace(d.Key, catalogEntry{d.Sdk, d.DefaultBaseURL.value_or("")});
    }
    return m;
  }();
  return *catalog;
}

SdkKind effectiveSDK(std::string_view provider_key) {
  const auto& catalog = sdkCatalog();
  auto it = catalog.find(provider_key);
  // An unlisted key such as "my-proxy" is treated as kSdkOpenAICompatible rather than failing.
  return it == catalog.end() ? SdkKind(kSdkOpenAICompatible) : it->second.Sdk;
}

std::string DefaultBaseURL(std::string_view provider_key) {
  const auto& catalog = sdkCatalog();
  auto it = catalog.find(provider_key);
  // Returns "" both for an unlisted key and for a listed one without a default (e.g. "azure");
  // callers cannot tell these apart from the result.
  return it == catalog.end() ? std::string() : it->second.DefaultBaseURL;
}

}  // namespace navoq::aicore
