/*
 * Lists a provider's models, dispatching on the effective SDK kind. OpenAI-style providers read
 * one "models" document, Anthropic pages through after_id cursors, and Gemini pages through
 * pageToken. Every GET goes through openAIRequest with the adapter's base URL and headers, and
 * transport, read and parse failures are all mapped by sdkError. Entries with missing fields still
 * yield a ListedModel with an empty ID.
 */
#include "internal/aicore/list_models.h"

#include "internal/aicore/anthropic.h"
#include "internal/aicore/catalog.h"
#include "internal/aicore/gemini.h"
#include "internal/aicore/openai_chat.h"
#include "internal/core/text.h"

namespace navoq::aicore {

using core::Error;
using core::Fail;
using core::Json;

namespace {

// Percent-encoding of a query value (RFC 3986 unreserved characters stay).
std::string queryEscape(std::string_view s) {
  // Each byte outside the unreserved set becomes "%" plus two uppercase hex digits; a space
  // becomes "%20" and "/" becomes "%2F". Multibyte UTF-8 is encoded byte by byte.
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

// Returns a shared empty array when the key is missing or not an array, so callers can loop
// without checks. Otherwise the reference points into doc and lives only as long as it.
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
  // A non-object entry still adds a model, with an empty ID and no metadata.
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

core::Result<std::vector<ListedModel>> listAnthropic(const core::Context& ctx,
                                                     const RuntimeConfig& rc) {
  // The listing speaks to the same endpoint with the same headers as the Messages adapter.
  anthropicSettings a = anthropicOptions(rc);
  openAISettings settings{a.baseURL, a.headers};
  std::vector<ListedModel> out;
  std::string after;
  for (;;) {
    // A later page reads "v1/models?after_id=<escaped id>&limit=<page size>"; the first page has
    // no after_id.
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

core::Result<std::vector<ListedModel>> listGemini(const core::Context& ctx,
                                                  const RuntimeConfig& rc) {
  // A missing key fails here, before any request.
  googleSettings g = TRY(googleClient(rc));
  const std::string& version = g.version;
  openAISettings settings{g.baseURL, g.headers};
  std::vector<ListedModel> out;
  std::string token;
  for (;;) {
    // With version "v1beta" the path is "v1beta/models", resolved against the root that
    // googleClient returns.
    std::string path = version + "/models";
    if (!token.empty()) path += "?pageToken=" + queryEscape(token);
    Json page = TRY(getJSON(ctx, settings, path));
    for (const Json& model : arrayAt(page, "models")) {
      ListedModel m;
      m.ID = stringAt(model, "name");
      // "models/gemini-x" becomes "gemini-x"; a name without the prefix stays as it is.
      if (m.ID.starts_with("models/")) m.ID.erase(0, 7);
      // The limit is 0 when absent or not a number, and it is the only metadata kept.
      Json limit = 0;
      if (model.is_object()) {
        auto it = model.find("inputTokenLimit");
        if (it != model.end() && it->is_number()) limit = *it;
      }
      m.Metadata = Json{{"inputTokenLimit", limit}};
      out.push_back(std::move(m));
    }
    std::string next = stringAt(page, "nextPageToken");
    // A token equal to the previous one would fetch the same page forever, so the loop stops.
    if (next.empty() || next == token) break;
    token = std::move(next);
  }
  return out;
}

}  // namespace

core::Result<std::vector<ListedModel>> ListModels(const core::Context& ctx,
                                                  const RuntimeConfig& rc) {
  // OpenAI-compatible providers share the OpenAI listing; any kind not handled here fails as an
  // unsupported protocol.
  SdkKind kind = effectiveSDK(rc.ProviderKey);
  if (kind == kSdkOpenAI || kind == kSdkOpenAICompatible) return listOpenAI(ctx, rc);
  if (kind == kSdkAnthropic) return listAnthropic(ctx, rc);
  if (kind == kSdkGoogle) return listGemini(ctx, rc);
  return Fail(unsupportedProtocolError(rc.ProviderKey));
}

}  // namespace navoq::aicore
