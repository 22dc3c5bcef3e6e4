#include "internal/aicore/list_models.h"

#include "internal/aicore/catalog.h"
#include "internal/aicore/openai_chat.h"
#include "internal/core/text.h"
#include "internal/httpx/httpx.h"

namespace navoq::aicore {

using core::Error;
using core::Fail;
using core::Json;

namespace {

constexpr std::string_view kAnthropicPublicEndpoint = "https://api.anthropic.com";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kGeminiPublicEndpoint =
    "https://generativelanguage.googleapis.com/v1beta";

// Percent-encoding of a query value (RFC 3986 unreserved characters stay).
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "x-team" -> "X-Team": header names as HTTP writes them.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Sets `name` to `value`, replacing a header of that name (compared without case).
void setHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string name,
               std::string value) {
  std::string lower = core::ToLowerASCII(name);
  std::erase_if(headers, [&](const auto& h) { return core::ToLowerASCII(h.first) == lower; });
  headers.emplace_back(std::move(name), std::move(value));
}

// One GET whose answer is a JSON document; errors are mapped by sdkError.
core::Result<Json> getJSON(const core::Context& ctx, const openAISettings& settings,
                           const std::string& path) {
  auto resp = openAIRequest(ctx, settings, "GET", path, "");
  if (!resp) return Fail(sdkError(ctx, resp.error()));
  auto text = (*resp)->ReadAll();
  if (!text) return Fail(sdkError(ctx, text.error()));
  Json doc = core::ParseJSON(*text);
  if (doc.is_discarded()) {
    return Fail(sdkError(ctx, Error(kErrJSONSyntax, "invalid JSON in model list")));
  }
  return doc;
}

const Json& arrayAt(const Json& doc, std::string_view key) {
  static const Json empty = Json::array();
  if (!doc.is_object()) return empty;
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : empty;
}

std::string stringAt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// OpenAI-style entries ({"id", ...}) with the whole object as metadata.
void appendEntries(const Json& data, std::vector<ListedModel>& out) {
  for (const Json& entry : data) {
    ListedModel m;
    m.ID = stringAt(entry, "id");
    if (entry.is_object()) m.Metadata = entry;
    out.push_back(std::move(m));
  }
}

core::Result<std::vector<ListedModel>> listOpenAI(const core::Context& ctx,
                                                  const RuntimeConfig& rc) {
  Json doc = TRY(getJSON(ctx, openAIOptions(rc), "models"));
  std::vector<ListedModel> out;
  appendEntries(arrayAt(doc, "data"), out);
  return out;
}

openAISettings anthropicSettings(const RuntimeConfig& rc) {
  openAISettings s;
  std::string base = effectiveBaseURL(rc, kAnthropicPublicEndpoint);
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  s.baseURL = base + "/";
  setHeader(s.headers, "X-Api-Key", rc.APIKey);
  setHeader(s.headers, "anthropic-version", std::string(kAnthropicVersion));
  for (const auto& [name, value] : rc.Headers) setHeader(s.headers, name, value);
  return s;
}

core::Result<std::vector<ListedModel>> listAnthropic(const core::Context& ctx,
                                                     const RuntimeConfig& rc) {
  openAISettings settings = anthropicSettings(rc);
  std::vector<ListedModel> out;
  std::string after;
  for (;;) {
    std::string path = "v1/models?";
    if (!after.empty()) path += "after_id=" + queryEscape(after) + "&";
    path += fmt::format("limit={}", kAnthropicListPageSize);
    Json page = TRY(getJSON(ctx, settings, path));
    appendEntries(arrayAt(page, "data"), out);
    bool more = page.is_object() && page.value("has_more", false) == true;
    std::string last = stringAt(page, "last_id");
    // A page that says there is more but gives no cursor would repeat itself forever.
    if (!more || last.empty()) break;
    after = std::move(last);
  }
  return out;
}

core::Result<openAISettings> geminiSettings(const RuntimeConfig& rc, std::string& version) {
  std::string key(core::TrimSpace(rc.APIKey));
  if (key.empty()) return Fail(httpx::NewHttpError(400, "Gemini 服务缺少 API 密钥"));
  std::string base = effectiveBaseURL(rc, kGeminiPublicEndpoint);
  version = "v1beta";
  for (std::string_view v : {"v1beta", "v1alpha", "v1"}) {
    std::string suffix = "/" + std::string(v);
    if (base.ends_with(suffix)) {
      base.resize(base.size() - suffix.size());
      version = std::string(v);
      break;
    }
  }
  openAISettings s;
  s.baseURL = base + "/";
  setHeader(s.headers, "X-Goog-Api-Key", key);
  for (const auto& [name, value] : rc.Headers)
    setHeader(s.headers, canonicalHeaderName(name), value);
  return s;
}

core::Result<std::vector<ListedModel>> listGemini(const core::Context& ctx,
                                                  const RuntimeConfig& rc) {
  std::string version;
  openAISettings settings = TRY(geminiSettings(rc, version));
  std::vector<ListedModel> out;
  std::string token;
  for (;;) {
    std::string path = version + "/models";
    if (!token.empty()) path += "?pageToken=" + queryEscape(token);
    Json page = TRY(getJSON(ctx, settings, path));
    for (const Json& model : arrayAt(page, "models")) {
      ListedModel m;
      m.ID = stringAt(model, "name");
      if (m.ID.starts_with("models/")) m.ID.erase(0, 7);
      Json limit = 0;
      if (model.is_object()) {
        auto it = model.find("inputTokenLimit");
        if (it != model.end() && it->is_number()) limit = *it;
      }
      m.Metadata = Json{{"inputTokenLimit", limit}};
      out.push_back(std::move(m));
    }
    std::string next = stringAt(page, "nextPageToken");
    if (next.empty() || next == token) break;
    token = std::move(next);
  }
  return out;
}

}  // namespace

core::Result<std::vector<ListedModel>> ListModels(const core::Context& ctx,
                                                  const RuntimeConfig& rc) {
  SdkKind kind = effectiveSDK(rc.ProviderKey);
  if (kind == kSdkOpenAI || kind == kSdkOpenAICompatible) return listOpenAI(ctx, rc);
  if (kind == kSdkAnthropic) return listAnthropic(ctx, rc);
  if (kind == kSdkGoogle) return listGemini(ctx, rc);
  return Fail(unsupportedProtocolError(rc.ProviderKey));
}

}  // namespace navoq::aicore
