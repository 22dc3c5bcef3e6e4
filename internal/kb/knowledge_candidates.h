// Knowledge candidates of the build: the wiki pages to be (entities and concepts) that a model
// answer names, and the relations between them. The rules here turn a model's loose JSON into
// clean records: normalised page keys, limited lists, sources only among the given chunks. The
// batch extraction, the document agent's sections and its final check all use them, so every
// path yields the same page key for the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"

namespace navoq::kb {

struct DocumentAgentChunk;

struct knowledgeCandidate {
  std::string kind;  // "entity" or "concept"
  std::string name;
  std::string pageKey;
  std::vector<std::string> aliases;
  std::string summary;
  std::vector<std::string> categoryPath;
  int64_t taxonomyVersion = 0;
  std::vector<std::string> sourceChunkKeys;
};

struct knowledgeRelation {
  std::string fromPageKey;
  std::string toPageKey;
  std::string relationType;
  std::string description;
};

struct documentCandidateBatch {
  std::string summary;
  std::vector<knowledgeCandidate> candidates;
  std::vector<knowledgeRelation> relations;
  std::vector<std::string> warnings;
};

// A JSON list as texts: nothing unless `value` is an array; each element through toStr, trimmed;
// empty and repeated texts dropped; the first `limit` kept when limit is 0 or more.
std::vector<std::string> normalizeStringList(const core::Json& value, int limit = -1);

// The page key of a candidate: `kind` + "-" + the key (or kind-name when blank) without a
// leading "entity"/"concept" and its separators, lower-cased, " / \ # ? & =" as "-", only a-z,
// 0-9, U+4E00..U+9FA5, "-", "." and "_" kept, runs of "-" collapsed and trimmed; nothing left
// gives the first 12 hex digits of SHA-256 of `name`. ("entity/OpenAI", "entity", _) →
// "entity-openai".
std::string normalizePageKeyForKind(std::string_view key, std::string_view kind,
                                    std::string_view name);
// "concept" when the trimmed key begins with "concept" and one of "/-:" (any case), else
// "entity".
std::string inferPageKind(std::string_view key);

// The candidates of one answer list: objects with a non-blank name, the first of each page key;
// aliases without the name, at most 12; summary trimmed and cut to 500 characters; no sources.
std::vector<knowledgeCandidate> normalizeKnowledgeCandidates(const core::Json& value,
                                                             std::string_view kind);
// The relations of one answer list whose two ends are different keys of `keys`; type trimmed
// ("关联" when blank, at most 60 characters), description trimmed (at most 300); the first of
// each (from, to, type).
std::vector<knowledgeRelation> normalizeKnowledgeRelations(const core::Json& value,
                                                           const std::set<std::string>& keys);

// Each candidate's sources: the keys among `chunks` that the answer's entries of its page key
// name, or every chunk key when they name none.
std::vector<knowledgeCandidate> attachKnowledgeCandidateSources(
    std::vector<knowledgeCandidate> candidates, const core::Json& answer,
    const std::vector<DocumentAgentChunk>& chunks);

// Merges the batches by page key and selects up to `limit` (below 1: all) candidates, each batch
// contributing its r-th candidate before any contributes its (r+1)-th, the batches visited in
// balancedKnowledgeBatchOrder; relations between selected candidates, first of each triple.
std::pair<std::vector<knowledgeCandidate>, std::vector<knowledgeRelation>>
mergeDocumentCandidateBatches(const std::vector<documentCandidateBatch>& batches, int limit);
// 0..n-1 for n up to 24; above that 0, n-1, then midpoints breadth first.
std::vector<int> balancedKnowledgeBatchOrder(int n);
// The parts trimmed, each cut to an equal share of `limit` characters, joined with "；".
std::string balancedLocalDocumentSummary(const std::vector<std::string>& parts, int limit);

// The first JSON object in a model's text: the whole text, the content of a JSON string, or the
// first "{" from which one object decodes. None for no object.
std::optional<core::Json> extractJSONObjects(std::string_view text);

}  // namespace navoq::kb
