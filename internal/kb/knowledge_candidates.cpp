/*
 * Turns a model's loose JSON answer into knowledge candidates and relations, then merges the
 * results of several batches into one selection. Lists are trimmed, de-duplicated in first-seen
 * order and capped. Page keys all come from normalizePageKeyForKind, so a candidate, its sources
 * and the ends of its relations meet on the same key. Candidates come from
 * normalizeKnowledgeCandidates, relations from normalizeKnowledgeRelations and sources from
 * attachKnowledgeCandidateSources, all per batch; mergeDocumentCandidateBatches then picks across
 * batches in the order given by balancedKnowledgeBatchOrder. extractJSONObjects finds the object
 * in a model's raw text first.
 */
#include "internal/kb/knowledge_candidates.h"

#include <deque>
#include <map>

#include "internal/core/regex.h"
#include "internal/core/text.h"
#include "internal/kb/document_agent.h"
#include "internal/kb/helpers.h"

namespace navoq::kb {
namespace {

// Limits are counted in code points through the rune helpers, not in bytes.
constexpr size_t kMaxAliases = 12;
constexpr size_t kMaxSummaryRunes = 500;
constexpr size_t kMaxRelationTypeRunes = 60;
constexpr size_t kMaxRelationDescriptionRunes = 300;

// Copies the first n code points of s, so a cut never splits a multi-byte character.
std::string cut(std::string_view s, size_t n) { return std::string(core::TruncateRunes(s, n)); }

// Yields an empty text when the key is missing or holds a non-string, so a numeric "name" counts
// as blank and its entry is dropped.
std::string stringMember(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Hands back a reference to one static null for a non-object or a missing key, so callers can
// chain lookups; the normalisers treat that null as "not an array" and return nothing.
const core::Json& member(const core::Json& obj, const char* key) {
  static const core::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Appends the items of `more` that `seen` does not hold yet.
void appendNew(std::vector<std::string>& list, std::set<std::string>& seen,
               const std::vector<std::string>& more) {
  for (const std::string& s : more) {
    // insert().second is true only for a text not met before, which keeps the first occurrence and
    // its position.
    if (seen.insert(s).second) list.push_back(s);
  }
}

std::vector<std::string> unique(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  appendNew(out, seen, list);
  return out;
}

}  // namespace

// Texts are compared after trimming, so " a" and "a" count once, and the limit is applied to the
// distinct texts that remain.
std::vector<std::string> normalizeStringList(const core::Json& value, int limit) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  std::set<std::string> seen;
  for (const core::Json& e : value) {
    std::string s = trimSpace(toStr(e));
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
  return out;
}

std::string normalizePageKeyForKind(std::string_view key, std::string_view kind,
                                    std::string_view name) {
  // The key comes from kind and name when blank, e.g. kind "concept" and name "Foo" give
  // "concept-Foo", stripped to "Foo", and finally "concept-foo".
  std::string k = trimSpace(key);
  if (k.empty()) k = std::string(kind) + "-" + std::string(name);
  // The match is case-sensitive and runs on the raw key, before pageKeyText lower-cases it.
  core::Regex prefix("^(entity|concept)[/\\-:]+");
  core::Regex::Replace(&k, prefix, "");
  std::string out = pageKeyText(k);
  // The fallback hashes `name`, not the key, so a name of only dropped characters still gives a
  // stable 12-digit key.
  if (out.empty()) out = sha256Hex(name).substr(0, 12);
  return std::string(kind) + "-" + out;
}

std::string inferPageKind(std::string_view key) {
  // "(?i)" makes the match case-insensitive, and a separator is required, so "Concept:x" is a
  // concept while "conceptual" is an entity.
  core::Regex concept_prefix("(?i)^concept[/\\-:]");
  return core::Regex::PartialMatch(trimSpace(key), concept_prefix) ? "concept" : "entity";
}

std::vector<knowledgeCandidate> normalizeKnowledgeCandidates(const core::Json& value,
                                                             std::string_view kind) {
  std::vector<knowledgeCandidate> out;
  if (!value.is_array()) return out;
  std::set<std::string> keys;
  for (const core::Json& e : value) {
    if (!e.is_object()) continue;
    std::string name = trimSpace(stringMember(e, "name"));
    if (name.empty()) continue;
    knowledgeCandidate c;
    c.kind = std::string(kind);
    c.name = name;
    c.pageKey = normalizePageKeyForKind(stringMember(e, "pageKey"), kind, name);
    // A later entry with an already used page key is dropped whole; its aliases and summary are
    // not merged into the first.
    if (!keys.insert(c.pageKey).second) continue;
    // Aliases are de-duplicated before the name is skipped and the cap of 12 applied, so the 12
    // kept are distinct and never equal the name.
    for (std::string& alias : normalizeStringList(member(e, "aliases"))) {
      if (alias == name) continue;
      if (c.aliases.size() == kMaxAliases) break;
      c.aliases.push_back(std::move(alias));
    }
    c.summary = cut(trimSpace(stringMember(e, "summary")), kMaxSummaryRunes);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<knowledgeRelation> normalizeKnowledgeRelations(const core::Json& value,
                                                           const std::set<std::string>& keys) {
  std::vector<knowledgeRelation> out;
  if (!value.is_array()) return out;
  std::set<std::string> seen;
  for (const core::Json& e : value) {
    if (!e.is_object()) continue;
    std::string f = stringMember(e, "fromPageKey");
    std::string t = stringMember(e, "toPageKey");
    knowledgeRelation r;
    // Relations carry no kind, so each end takes it from its own prefix: "concept:x" becomes
    // "concept-x", an unprefixed "X" becomes "entity-x".
    r.fromPageKey = normalizePageKeyForKind(f, inferPageKind(f), f);
    r.toPageKey = normalizePageKeyForKind(t, inferPageKind(t), t);
    // Ends that name no candidate, and relations from a key to itself, are dropped.
    if (!keys.contains(r.fromPageKey) || !keys.contains(r.toPageKey) ||
        r.fromPageKey == r.toPageKey) {
      continue;
    }
    r.relationType = trimSpace(stringMember(e, "relationType"));
    if (r.relationType.empty()) r.relationType = "关联";
    // The type is cut before the duplicate check, so two types that differ only after 60
    // characters count as one and the first is kept.
    r.relationType = cut(r.relationType, kMaxRelationTypeRunes);
    r.description = cut(trimSpace(stringMember(e, "description")), kMaxRelationDescriptionRunes);
    // NUL separators keep the three parts from running into each other in the de-duplication key.
    std::string id = r.fromPageKey + '\0' + r.toPageKey + '\0' + r.relationType;
    if (!seen.insert(id).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<knowledgeCandidate> attachKnowledgeCandidateSources(
    std::vector<knowledgeCandidate> candidates, const core::Json& answer,
    const std::vector<DocumentAgentChunk>& chunks) {
  // The fallback lists every chunk key in chunk order; `valid` filters the keys the model names
  // down to real chunks.
  std::set<std::string> valid;
  std::vector<std::string> fallback;
  for (const DocumentAgentChunk& c : chunks) {
    valid.insert(c.ChunkKey);
    fallback.push_back(c.ChunkKey);
  }
  std::map<std::string, std::vector<std::string>> sources;
  // Both answer lists are scanned, and each entry's key is computed the same way as in
  // normalizeKnowledgeCandidates, so it meets the candidate's pageKey.
  for (const auto& [list, kind] : {std::pair{"entities", "entity"}, {"concepts", "concept"}}) {
    const core::Json& items = member(answer, list);
    if (!items.is_array()) continue;
    for (const core::Json& e : items) {
      if (!e.is_object()) continue;
      std::string name = trimSpace(stringMember(e, "name"));
      if (name.empty()) continue;
      // Several entries with the same key pool their chunk keys here; unknown keys are dropped.
      std::vector<std::string>& dst =
          sources[normalizePageKeyForKind(stringMember(e, "pageKey"), kind, name)];
      for (std::string& key : normalizeStringList(member(e, "sourceChunkKeys"))) {
        if (valid.contains(key)) dst.push_back(std::move(key));
      }
    }
  }
  for (knowledgeCandidate& c : candidates) {
    auto it = sources.find(c.pageKey);
    // A candidate whose entries named no valid chunk gets every chunk as its source.
    c.sourceChunkKeys = it != sources.end() && !it->second.empty() ? unique(it->second) : fallback;
  }
  return candidates;
}

std::vector<int> balancedKnowledgeBatchOrder(int n) {
  std::vector<int> order;
  if (n < 1) return order;
  // Up to 24 batches are simply visited in order.
  if (n <= 24) {
    for (int i = 0; i < n; i++) order.push_back(i);
    return order;
  }
  // `taken` keeps the endpoints, which every split repeats, from being added twice. For n = 30 the
  // order begins 0, 29, 14, 7, 21, 3, 10, 17, 25.
  std::vector<bool> taken(n, false);
  auto take = [&](int i) {
    if (!taken[i]) {
      taken[i] = true;
      order.push_back(i);
    }
  };
  take(0);
  take(n - 1);
  std::deque<std::pair<int, int>> queue{{0, n - 1}};
  while (!queue.empty()) {
    auto [a, b] = queue.front();
    queue.pop_front();
    // Splitting goes on until no index lies strictly between a and b, so every index 0..n-1 is
    // eventually taken.
    if (b - a <= 1) continue;
    int m = (a + b) / 2;
    take(m);
    queue.emplace_back(a, m);
    queue.emplace_back(m, b);
  }
  return order;
}

std::pair<std::vector<knowledgeCandidate>, std::vector<knowledgeRelation>>
mergeDocumentCandidateBatches(const std::vector<documentCandidateBatch>& batches, int limit) {
  std::vector<knowledgeCandidate> merged;
  std::map<std::string, size_t> index;
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> seen;
  // Each batch's distinct page keys in the batch's own order, read round by round in the selection
  // below.
  std::vector<std::vector<std::string>> per_batch;
  for (const documentCandidateBatch& batch : batches) {
    std::vector<std::string> keys;
    std::set<std::string> named;
    for (const knowledgeCandidate& c : batch.candidates) {
      if (named.insert(c.pageKey).second) keys.push_back(c.pageKey);
      auto it = index.find(c.pageKey);
      if (it == index.end()) {
        // The first occurrence is kept as a de-duplicated copy; `seen` holds its alias and source
        // sets so later batches append only new items.
        knowledgeCandidate first = c;
        first.aliases = unique(c.aliases);
        first.sourceChunkKeys = unique(c.sourceChunkKeys);
        seen[c.pageKey] = {{first.aliases.begin(), first.aliases.end()},
                           {first.sourceChunkKeys.begin(), first.sourceChunkKeys.end()}};
        index[c.pageKey] = merged.size();
        merged.push_back(std::move(first));
        continue;
      }
      knowledgeCandidate& stored = merged[it->second];
      auto& [aliases, sources] = seen[c.pageKey];
      appendNew(stored.aliases, aliases, c.aliases);
      if (stored.aliases.size() > kMaxAliases) stored.aliases.resize(kMaxAliases);
      appendNew(stored.sourceChunkKeys, sources, c.sourceChunkKeys);
      // The summary with more code points wins; on a tie the earlier batch's summary stays.
      if (core::RuneCount(c.summary) > core::RuneCount(stored.summary)) stored.summary = c.summary;
    }
    per_batch.push_back(std::move(keys));
  }

  size_t want = limit < 1 ? merged.size() : static_cast<size_t>(limit);
  size_t longest = 0;
  for (const auto& keys : per_batch) longest = std::max(longest, keys.size());
  std::vector<int> order = balancedKnowledgeBatchOrder(static_cast<int>(batches.size()));
  std::vector<knowledgeCandidate> selected;
  std::set<std::string> chosen;
  // Round r takes each batch's r-th key; a key already chosen is skipped, not replaced. Batches
  // [a,b] and [a,c] with limit 2 give a (round 0), then b (round 1).
  for (size_t r = 0; r < longest && selected.size() < want; r++) {
    for (int b : order) {
      if (selected.size() >= want) break;
      if (r >= per_batch[b].size()) continue;
      const std::string& key = per_batch[b][r];
      if (!chosen.insert(key).second) continue;
      // Every key in per_batch was put into `index` during the merge, so this lookup never adds an
      // entry.
      selected.push_back(merged[index[key]]);
    }
  }

  std::vector<knowledgeRelation> relations;
  std::set<std::string> triples;
  // Relations come from every batch, even when their ends were selected through other batches.
  for (const documentCandidateBatch& batch : batches) {
    for (const knowledgeRelation& r : batch.relations) {
      if (!chosen.contains(r.fromPageKey) || !chosen.contains(r.toPageKey)) continue;
      if (!triples.insert(r.fromPageKey + "|" + r.toPageKey + "|" + r.relationType).second) {
        continue;
      }
      relations.push_back(r);
    }
  }
  return {std::move(selected), std::move(relations)};
}

std::string balancedLocalDocumentSummary(const std::vector<std::string>& parts, int limit) {
  if (parts.empty() || limit < 1) return {};
  const int n = static_cast<int>(parts.size());
  // One character is reserved for each "；" between parts. With 3 parts and limit 10: room 8, share
  // 2, giving "ab；cd；ef" of 8 characters.
  const int room = limit - (n - 1);
  const bool separated = room >= n;
  // When the separators do not fit, the parts are simply concatenated: limit 4 with 3 parts gives
  // share 1 and no "；".
  int share = separated ? room / n : limit / n;
  if (share < 1) share = 1;
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0 && separated) out += "；";
    out += cut(trimSpace(parts[i]), static_cast<size_t>(share));
  }
  // A share forced up to 1 can overshoot (limit 2 with 3 parts makes 3 characters), so the result
  // is cut to the limit once more.
  return cut(out, static_cast<size_t>(limit));
}

std::optional<core::Json> extractJSONObjects(std::string_view text) {
  std::string trimmed = trimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  // A text that is itself a JSON object is taken whole.
  core::Result<core::Json> whole = core::ParseJSONText(trimmed);
  if (whole && whole->is_object()) return *whole;
  // A JSON string may hold an encoded answer, so its content is searched again; the check stops a
  // recursion on content equal to the text itself.
  if (whole && whole->is_string()) {
    std::string inner = whole->get<std::string>();
    if (trimSpace(inner) != trimmed) {
      if (std::optional<core::Json> found = extractJSONObjects(inner)) return found;
    }
  }
  // Each "{" is tried in turn. For 'Answer: {"a":1} done' the whole text does not parse, and the
  // scan decodes {"a":1} at the first brace.
  for (size_t at = trimmed.find('{'); at != std::string::npos; at = trimmed.find('{', at + 1)) {
    core::Result<core::Json> value =
        core::ParseFirstJSONValue(std::string_view(trimmed).substr(at));
    if (value) {
      if (value->is_object()) return *value;
      continue;
    }
    // A text cut off inside the value holds no complete object further on either.
    if (value.error().Text().find("unexpected EOF") != std::string::npos) break;
  }
  return std::nullopt;
}

}  // namespace navoq::kb
