/*
 * Checks, decodes and merges the structured results the document agent produces for the sections
 * of a long article, then builds one final answer from them. A submission arrives batch by batch:
 * AppendDocumentSection decodes it, checks its relations against the batch's candidates plus those
 * saved earlier, merges it into the previous state and rejects a batch that adds nothing.
 * validateDocumentSection holds the shared rules, and ValidateDocumentSection applies them with
 * full coverage to one complete answer. MergeDocumentSections runs the finished sections through
 * the knowledge-candidate normalizers and merge. ValidateDocumentAgentResult then checks that the
 * final text covers every chunk and gives each candidate a valid source.
 */
#include "internal/kb/document_sections.h"

#include <map>
#include <set>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/kb/helpers.h"
#include "internal/kb/knowledge_candidates.h"

namespace navoq::kb {
namespace {

using core::Fail;
using core::Json;
using core::OrderedJson;
using core::Result;

// Rune limits are counted in code points with core::RuneCount, not bytes, so a 100-character
// Chinese name passes while 101 characters fail.
constexpr size_t kMaxNameRunes = 100;
constexpr size_t kMaxPageKeyRunes = 180;
constexpr size_t kMaxAliasRunes = 100;
constexpr size_t kMaxRelationTypeRunes = 40;
// Limit handed to balancedLocalDocumentSummary when the section summaries are joined into the
// merged result's single summary.
constexpr int kSummaryLimit = 800;

// Every malformed submission gets this same instruction, whether the JSON does not parse, is not
// an object, lacks a boolean complete or has a member of the wrong type.
constexpr std::string_view kMsgSubmission =
    "须提交有效 JSON 和 complete 布尔值；还有未提取的内容时设为 false";

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Decoding in the manner of a typed record: a missing or null member leaves the field as it is,
// a member of another type is an error.
struct decodeError {};

// A missing or null member gives an empty string, so here absent and "" cannot be told apart; a
// non-string throws decodeError, which only the two public FromJSON functions catch and turn into
// a failed Result.
std::string text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw decodeError{};
  return it->get<std::string>();
}

std::vector<std::string> texts(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw decodeError{};
  for (const Json& e : *it) {
    if (!e.is_string()) throw decodeError{};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Unlike texts, a missing or null list gives nullopt, so absence stays distinct from an empty
// array. A null element becomes a default record, whose blank name later fails validation; any
// other non-object element throws decodeError.
template <typename T, typename F>
std::optional<std::vector<T>> list(const Json& obj, const char* key, F item) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw decodeError{};
  std::vector<T> out;
  for (const Json& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) throw decodeError{};
    out.push_back(item(e));
  }
  return out;
}

DocumentSectionCandidate candidateFrom(const Json& e) {
  return {text(e, "name"), text(e, "pageKey"), texts(e, "aliases"), text(e, "summary"),
          texts(e, "sourceChunkKeys")};
}

DocumentSectionRelation relationFrom(const Json& e) {
  return {text(e, "fromPageKey"), text(e, "toPageKey"), text(e, "relationType"),
          text(e, "description")};
}

DocumentSectionResult resultFrom(const Json& j) {
  // The top level must be an object; an array or scalar result is a decode error, not an empty
  // result.
  if (!j.is_object()) throw decodeError{};
  DocumentSectionResult r;
  r.DocumentSummary = text(j, "documentSummary");
  r.CoveredChunkKeys = texts(j, "coveredChunkKeys");
  r.Entities = list<DocumentSectionCandidate>(j, "entities", candidateFrom);
  r.Concepts = list<DocumentSectionCandidate>(j, "concepts", candidateFrom);
  r.Relations = list<DocumentSectionRelation>(j, "relations", relationFrom);
  return r;
}

OrderedJson toJSON(const DocumentSectionCandidate& c) {
  OrderedJson j;
  j["name"] = c.Name;
  j["pageKey"] = c.PageKey;
  j["aliases"] = c.Aliases;
  j["summary"] = c.Summary;
  j["sourceChunkKeys"] = c.SourceChunkKeys;
  return j;
}

OrderedJson toJSON(const DocumentSectionRelation& r) {
  OrderedJson j;
  j["fromPageKey"] = r.FromPageKey;
  j["toPageKey"] = r.ToPageKey;
  j["relationType"] = r.RelationType;
  j["description"] = r.Description;
  return j;
}

template <typename T>
OrderedJson listJSON(const std::optional<std::vector<T>>& items) {
  // An absent list is written as JSON null, so decoding the written form restores nullopt rather
  // than an empty list.
  if (!items) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const T& item : *items) a.push_back(toJSON(item));
  return a;
}

std::vector<std::string> keysOf(const std::vector<DocumentAgentChunk>& chunks) {
  std::vector<std::string> keys;
  for (const DocumentAgentChunk& c : chunks) keys.push_back(c.ChunkKey);
  return keys;
}

const std::vector<DocumentSectionCandidate>& orEmpty(
    const std::optional<std::vector<DocumentSectionCandidate>>& l) {
  // A static empty list lets callers loop over an absent list without copying or allocating.
  static const std::vector<DocumentSectionCandidate> kNone;
  return l ? *l : kNone;
}

// Appends only strings not yet present, keeping first-seen order; duplicates already in `list`
// stay. With list {a} and more {b, a, b} the result is {a, b}.
void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& more) {
  std::set<std::string> seen(list.begin(), list.end());
  for (const std::string& s : more) {
    if (seen.insert(s).second) list.push_back(s);
  }
}

// The size of a state: a batch that leaves it unchanged added nothing.
size_t measure(const DocumentSectionResult& r) {
  // Counts covered keys, relations, and per candidate one plus its aliases and sources; the
  // summary is not counted. Example: one covered key, no relations, one candidate with two aliases
  // and one source gives 1 + (1 + 2 + 1) = 5.
  size_t n = r.CoveredChunkKeys.size() + (r.Relations ? r.Relations->size() : 0);
  for (const auto* l : {&r.Entities, &r.Concepts}) {
    for (const DocumentSectionCandidate& c : orEmpty(*l)) {
      n += 1 + c.Aliases.size() + c.SourceChunkKeys.size();
    }
  }
  return n;
}

std::string relationID(const DocumentSectionRelation& r) {
  // NUL separators keep ("a","bc") and ("ab","c") apart. The description is left out, so the same
  // edge with other wording counts as a duplicate.
  return r.FromPageKey + '\0' + r.ToPageKey + '\0' + r.RelationType;
}

}  // namespace

OrderedJson ToJSON(const DocumentSectionResult& r) {
  OrderedJson j;
  j["documentSummary"] = r.DocumentSummary;
  j["coveredChunkKeys"] = r.CoveredChunkKeys;
  j["entities"] = listJSON(r.Entities);
  j["concepts"] = listJSON(r.Concepts);
  j["relations"] = listJSON(r.Relations);
  return j;
}

OrderedJson ToJSON(const DocumentSectionCheckpoint& c) {
  OrderedJson j;
  j["result"] = ToJSON(c.Result);
  j["complete"] = c.Complete;
  if (c.Split) j["split"] = true;
  return j;
}

Result<DocumentSectionResult> DocumentSectionResultFromJSON(const Json& j) {
  try {
    return resultFrom(j);
  } catch (const decodeError&) {
    return Fail("分段结果的 JSON 结构无效");
  }
}

Result<DocumentSectionCheckpoint> DocumentSectionCheckpointFromJSON(const Json& j) {
  try {
    if (!j.is_object()) throw decodeError{};
    DocumentSectionCheckpoint c;
    // A missing or null "result" leaves a default result whose three lists are absent, which
    // validation later rejects.
    if (auto it = j.find("result"); it != j.end() && !it->is_null()) c.Result = resultFrom(*it);
    // complete and split decode alike: missing or null keeps false, and a non-boolean such as the
    // string "true" is a decode error.
    for (auto [key, field] : {std::pair{"complete", &c.Complete}, {"split", &c.Split}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_boolean()) throw decodeError{};
      *field = it->get<bool>();
    }
    return c;
  } catch (const decodeError&) {
    return Fail("分段断点的 JSON 结构无效");
  }
}

core::Error NewDocumentSectionError(int part, int total, std::optional<core::Error> cause) {
  core::Error e(fmt::format("第 {}/{} 段分析未完成：{}", part, total,
                            cause ? cause->Text() : std::string("<nil>")));
  if (cause) e.WithCauseInMessage(*cause);
  e.WithDetail(DocumentSectionError{part, total, std::move(cause)});
  return e;
}

core::Error NewDocumentSectionsError(DocumentSectionsError details) {
  std::vector<std::string> parts;
  for (const DocumentSectionError& f : details.Failures) parts.push_back(std::to_string(f.Part));
  // Failed part numbers are joined with "、". Example: 4 of 6 saved, with parts 2 and 5 failed,
  // fills the message with 4, 6 and "2、5".
  core::Error e(fmt::format("已保存 {}/{} 段，第 {} 段仍未完成；继续时仅补齐未完成段",
                            details.Completed, details.Total, core::Join(parts, "、")));
  // Only the first failure is wrapped as the cause; the remaining failures are reachable only
  // through the attached details.
  if (!details.Failures.empty()) {
    const DocumentSectionError& first = details.Failures.front();
    e.WithCauseInMessage(NewDocumentSectionError(first.Part, first.Total, first.Cause));
  }
  e.WithDetail(std::move(details));
  return e;
}

// Shared rule set: a non-blank summary and all three lists present, covered keys only from this
// section's chunks, and with require_full every chunk covered. Relations that break the rules are
// dropped and logged rather than failing the call.
Result<DocumentSectionResult> validateDocumentSection(
    DocumentSectionResult result, bool require_full,
    const std::vector<DocumentAgentChunk>& chunks) {
  if (blank(result.DocumentSummary) || !result.Entities || !result.Concepts || !result.Relations) {
    return Fail("须包含非空 documentSummary 和 entities、concepts、relations 数组");
  }
  std::vector<std::string> section_keys = keysOf(chunks);
  std::set<std::string> keys(section_keys.begin(), section_keys.end());
  std::set<std::string> covered;
  for (const std::string& k : result.CoveredChunkKeys) {
    if (!keys.contains(k)) return Fail("coveredChunkKeys 包含本段以外的来源");
    covered.insert(k);
  }
  // covered is a set, so listing the same key twice does not make up for a missing one.
  if (require_full && covered.size() != keys.size()) {
    return Fail("coveredChunkKeys 未覆盖本段所有内容");
  }
  std::set<std::string> page_keys;
  for (const auto* l : {&result.Entities, &result.Concepts}) {
    for (const DocumentSectionCandidate& c : **l) {
      if (blank(c.Name) || core::RuneCount(c.Name) > kMaxNameRunes || blank(c.PageKey) ||
          core::RuneCount(c.PageKey) > kMaxPageKeyRunes || blank(c.Summary) ||
          c.SourceChunkKeys.empty()) {
        return Fail("候选须有简短名称、pageKey、摘要和直接来源");
      }
      // Entities and concepts share one page-key namespace; a key used in both lists is a
      // duplicate.
      if (!page_keys.insert(c.PageKey).second) return Fail("本段的 pageKey 重复");
      for (const std::string& alias : c.Aliases) {
        if (blank(alias) || core::RuneCount(alias) > kMaxAliasRunes) return Fail("别名过长或为空");
      }
      for (const std::string& source : c.SourceChunkKeys) {
        if (!keys.contains(source)) return Fail("候选引用了本段以外的来源");
      }
    }
  }
  std::vector<DocumentSectionRelation> kept;
  for (const DocumentSectionRelation& r : *result.Relations) {
    // A relation is kept only when both ends are candidates of this result and are different, its
    // type is non-blank and at most 40 runes, and its description is non-blank.
    if (page_keys.contains(r.FromPageKey) && page_keys.contains(r.ToPageKey) &&
        r.FromPageKey != r.ToPageKey && !blank(r.RelationType) &&
        core::RuneCount(r.RelationType) <= kMaxRelationTypeRunes && !blank(r.Description)) {
      kept.push_back(r);
    }
  }
  if (size_t dropped = result.Relations->size() - kept.size(); dropped > 0) {
    core::LogInfo("已过滤端点不在本段候选中的关系",
                  {{"droppedRelations", dropped}, {"keptRelations", kept.size()}});
  }
  result.Relations = std::move(kept);
  return result;
}

// For one complete answer: parse failures and decode failures get the same message, and coverage
// must be full.
Result<DocumentSectionResult> ValidateDocumentSection(
    std::string_view text, const std::vector<DocumentAgentChunk>& chunks) {
  core::Result<Json> j = core::ParseJSONText(text);
  if (!j) return Fail("分段结果不是有效 JSON");
  Result<DocumentSectionResult> r = DocumentSectionResultFromJSON(*j);
  if (!r) return Fail("分段结果不是有效 JSON");
  return validateDocumentSection(std::move(*r), true, chunks);
}

// Merges by pageKey: first-seen order and the stored name stay, aliases and sources are unioned,
// and the longer summary by rune count wins, a tie keeping the stored one.
std::vector<DocumentSectionCandidate> mergeSectionCandidates(
    const std::vector<DocumentSectionCandidate>& previous,
    const std::vector<DocumentSectionCandidate>& batch) {
  std::vector<DocumentSectionCandidate> out = previous;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); i++) index.emplace(out[i].PageKey, i);
  for (const DocumentSectionCandidate& c : batch) {
    auto it = index.find(c.PageKey);
    if (it == index.end()) {
      index.emplace(c.PageKey, out.size());
      out.push_back(c);
      continue;
    }
    DocumentSectionCandidate& stored = out[it->second];
    appendUnique(stored.Aliases, c.Aliases);
    appendUnique(stored.SourceChunkKeys, c.SourceChunkKeys);
    if (core::RuneCount(c.Summary) > core::RuneCount(stored.Summary)) stored.Summary = c.Summary;
  }
  return out;
}

Result<DocumentSectionCheckpoint> AppendDocumentSection(
    std::string_view submission, const DocumentSectionResult& previous,
    const std::vector<DocumentAgentChunk>& chunks) {
  core::Result<Json> j = core::ParseJSONText(submission);
  if (!j || !j->is_object()) return Fail(std::string(kMsgSubmission));
  auto complete_it = j->find("complete");
  // complete must be present and a JSON boolean; a string or number fails before any other check.
  if (complete_it == j->end() || !complete_it->is_boolean()) {
    return Fail(std::string(kMsgSubmission));
  }
  const bool complete = complete_it->get<bool>();
  Result<DocumentSectionResult> decoded = DocumentSectionResultFromJSON(*j);
  if (!decoded) return Fail(std::string(kMsgSubmission));
  DocumentSectionResult batch = std::move(*decoded);
  // All three lists must be arrays even in a batch; the non-blank summary is checked later, on the
  // merged state.
  if (!batch.Entities || !batch.Concepts || !batch.Relations) {
    return Fail("entities、concepts、relations 必须是数组");
  }

  // The batch in context: its relations may point to candidates saved earlier in the section.
  std::set<std::string> resubmitted;
  for (const auto* l : {&batch.Entities, &batch.Concepts}) {
    for (const DocumentSectionCandidate& c : **l) resubmitted.insert(c.PageKey);
  }
  // Earlier candidates not resubmitted go into this copy's Entities only so validation sees their
  // page keys as relation ends; resubmitted keys are skipped, as adding them would trip the
  // duplicate-key check.
  DocumentSectionResult in_context = batch;
  for (const auto* l : {&previous.Entities, &previous.Concepts}) {
    for (const DocumentSectionCandidate& c : orEmpty(*l)) {
      if (!resubmitted.contains(c.PageKey)) in_context.Entities->push_back(c);
    }
  }
  // require_full is false here because a batch may cover only part of the section; only the
  // relations this check keeps are carried on.
  Result<DocumentSectionResult> checked = validateDocumentSection(in_context, false, chunks);
  if (!checked) return Fail(checked.error());
  batch.Relations = std::move(checked->Relations);

  DocumentSectionResult merged;
  // The summary is replaced by the latest batch's, not merged.
  merged.DocumentSummary = batch.DocumentSummary;
  merged.CoveredChunkKeys = previous.CoveredChunkKeys;
  appendUnique(merged.CoveredChunkKeys, batch.CoveredChunkKeys);
  merged.Entities = mergeSectionCandidates(orEmpty(previous.Entities), *batch.Entities);
  merged.Concepts = mergeSectionCandidates(orEmpty(previous.Concepts), *batch.Concepts);
  // Earlier relations stay first; a batch relation whose id is already stored is skipped, so the
  // first wording of an edge wins.
  merged.Relations = previous.Relations.value_or(std::vector<DocumentSectionRelation>{});
  std::set<std::string> relation_ids;
  for (const DocumentSectionRelation& r : *merged.Relations) relation_ids.insert(relationID(r));
  for (const DocumentSectionRelation& r : *batch.Relations) {
    if (relation_ids.insert(relationID(r)).second) merged.Relations->push_back(r);
  }

  // Coverage is required in full only when the batch says complete, so complete=true fails until
  // every chunk of the section is covered.
  Result<DocumentSectionResult> final_check =
      validateDocumentSection(std::move(merged), complete, chunks);
  if (!final_check) return Fail(final_check.error());
  // A non-final batch must grow the state. If the previous measure is 5 and the batch only repeats
  // known aliases, the merge still measures 5 and the batch is rejected. Final batches skip this
  // check.
  if (!complete && measure(*final_check) <= measure(previous)) {
    return Fail("本批没有新增知识或覆盖范围；请追加未保存条目，全部提取完毕后设置 complete=true");
  }
  return DocumentSectionCheckpoint{std::move(*final_check), complete, false};
}

Result<std::string> MergeDocumentSections(const std::vector<DocumentSectionResult>& sections,
                                          const std::vector<DocumentAgentChunk>& chunks,
                                          int limit) {
  std::vector<documentCandidateBatch> batches;
  std::vector<std::string> summaries;
  for (const DocumentSectionResult& section : sections) {
    // A round trip through JSON text sends each section through the same normalizers that raw
    // model answers use.
    Json answer = core::ParseJSON(core::WriteJSON(ToJSON(section)));
    std::vector<knowledgeCandidate> candidates =
        normalizeKnowledgeCandidates(answer.value("entities", Json()), "entity");
    for (knowledgeCandidate& c :
         normalizeKnowledgeCandidates(answer.value("concepts", Json()), "concept")) {
      candidates.push_back(std::move(c));
    }
    candidates = attachKnowledgeCandidateSources(std::move(candidates), answer, chunks);
    // Relation ends are limited to this section's normalized candidate keys.
    std::set<std::string> keys;
    for (const knowledgeCandidate& c : candidates) keys.insert(c.pageKey);
    documentCandidateBatch batch;
    batch.summary = section.DocumentSummary;
    batch.candidates = std::move(candidates);
    batch.relations = normalizeKnowledgeRelations(answer.value("relations", Json()), keys);
    summaries.push_back(section.DocumentSummary);
    batches.push_back(std::move(batch));
  }
  auto [candidates, relations] = mergeDocumentCandidateBatches(batches, limit);

  DocumentSectionResult merged;
  merged.DocumentSummary = balancedLocalDocumentSummary(summaries, kSummaryLimit);
  // The merged result lists every chunk of the request as covered, whatever the sections listed.
  merged.CoveredChunkKeys = keysOf(chunks);
  // The lists are made present even when empty, so the written JSON has arrays instead of nulls.
  merged.Entities.emplace();
  merged.Concepts.emplace();
  merged.Relations.emplace();
  for (const knowledgeCandidate& c : candidates) {
    DocumentSectionCandidate out{c.name, c.pageKey, c.aliases, c.summary, c.sourceChunkKeys};
    (c.kind == "entity" ? *merged.Entities : *merged.Concepts).push_back(std::move(out));
  }
  for (const knowledgeRelation& r : relations) {
    merged.Relations->push_back({r.fromPageKey, r.toPageKey, r.relationType, r.description});
  }
  return core::WriteJSON(ToJSON(merged));
}

core::Status validateDocumentAgentCoverage(const Json& result,
                                           const std::vector<DocumentAgentChunk>& chunks) {
  // Only missing chunk keys are counted; duplicates and keys of unknown chunks in the list are
  // ignored.
  std::vector<std::string> listed = normalizeStringList(result.value("coveredChunkKeys", Json()));
  std::set<std::string> covered(listed.begin(), listed.end());
  int missing = 0;
  for (const DocumentAgentChunk& c : chunks) {
    if (!covered.contains(c.ChunkKey)) missing++;
  }
  if (missing > 0) return Fail(fmt::format("文档 Agent 未确认覆盖 {} 个内容分片", missing));
  return core::Ok();
}

core::Status validateDocumentAgentCandidateSources(
    const Json& result, const std::vector<knowledgeCandidate>& candidates,
    const std::vector<DocumentAgentChunk>& chunks) {
  std::vector<std::string> chunk_keys = keysOf(chunks);
  std::set<std::string> valid(chunk_keys.begin(), chunk_keys.end());
  std::map<std::string, int> sources;
  // Page keys are rebuilt from trimmed names and normalizePageKeyForKind, so they can be looked up
  // by the candidates' pageKey. Items without a string name are skipped.
  for (const auto& [list, kind] : {std::pair{"entities", "entity"}, {"concepts", "concept"}}) {
    Json items = result.value(list, Json());
    if (!items.is_array()) continue;
    for (const Json& e : items) {
      if (!e.is_object()) continue;
      Json name_value = e.value("name", Json());
      std::string name = name_value.is_string() ? trimSpace(name_value.get<std::string>()) : "";
      if (name.empty()) continue;
      Json key_value = e.value("pageKey", Json());
      std::string key = normalizePageKeyForKind(
          key_value.is_string() ? key_value.get<std::string>() : "", kind, name);
      // Source counts add up over every item that normalizes to the same key, and only sources
      // that are chunk keys of this request count.
      int& count = sources[key];
      for (const std::string& s : normalizeStringList(e.value("sourceChunkKeys", Json()))) {
        if (valid.contains(s)) count++;
      }
    }
  }
  for (const knowledgeCandidate& c : candidates) {
    // operator[] yields 0 for a key never seen, so a candidate with no counted source fails.
    if (sources[c.pageKey] == 0) {
      return Fail(fmt::format("文档 Agent 候选 {} 缺少有效来源分片", c.pageKey));
    }
  }
  return core::Ok();
}

core::Status ValidateDocumentAgentResult(std::string_view text,
                                         const std::vector<DocumentAgentChunk>& chunks) {
  std::optional<Json> result = extractJSONObjects(text);
  // An empty object counts as invalid JSON too, wrapped around errKnowledgeModelJSON.
  if (!result || result->empty()) {
    return Fail(core::Wrap("结果不是有效 JSON", core::Error::Of(errKnowledgeModelJSON)));
  }
  // Coverage is checked first; candidate sources are checked only once every chunk is covered.
  TRY(validateDocumentAgentCoverage(*result, chunks));
  std::vector<knowledgeCandidate> candidates =
      normalizeKnowledgeCandidates(result->value("entities", Json()), "entity");
  for (knowledgeCandidate& c :
       normalizeKnowledgeCandidates(result->value("concepts", Json()), "concept")) {
    candidates.push_back(std::move(c));
  }
  return validateDocumentAgentCandidateSources(*result, candidates, chunks);
}

}  // namespace navoq::kb
