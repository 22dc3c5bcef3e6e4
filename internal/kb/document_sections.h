// The rules of a long article's sections: what a section result must hold, how the batches the
// document agent submits for one section accumulate, when a section is complete, how the
// sections merge into one answer, and the check of that answer. The agent passes the error texts
// to its model as the reason to correct a submission, so they are written for the model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/kb/document_agent.h"
#include "internal/kb/knowledge_candidates.h"

namespace navoq::kb {

// A model answer that holds no JSON object.
inline constexpr core::ErrorId errKnowledgeModelJSON{"模型结果不是有效 JSON"};

// A saved complete section checked again: the text must be exactly one DocumentSectionResult
// ("分段结果不是有效 JSON"), then the rule set with full coverage.
[[nodiscard]] core::Result<DocumentSectionResult> ValidateDocumentSection(
    std::string_view text, const std::vector<DocumentAgentChunk>& chunks);

// One submission of the section tool: the five result keys plus the boolean "complete", checked
// against the section's chunks and merged into `previous` (the section's saved state). Errors:
// "须提交有效 JSON 和 complete 布尔值；还有未提取的内容时设为 false";
// "entities、concepts、relations 必须是数组"; the rule set's messages;
// "本批没有新增知识或覆盖范围；请追加未保存条目，全部提取完毕后设置 complete=true" (an incomplete
// batch that adds nothing). On an error the caller keeps its previous state.
[[nodiscard]] core::Result<DocumentSectionCheckpoint> AppendDocumentSection(
    std::string_view submission, const DocumentSectionResult& previous,
    const std::vector<DocumentAgentChunk>& chunks);

// The finished sections merged into the text of one result over all chunks of the document: the
// candidates normalised and balanced across sections (at most `limit` when positive), their
// relations, a summary of equal shares of 800 characters, every chunk key as covered.
[[nodiscard]] core::Result<std::string> MergeDocumentSections(
    const std::vector<DocumentSectionResult>& sections,
    const std::vector<DocumentAgentChunk>& chunks, int limit);

// The agent's final answer: its first JSON object ("结果不是有效 JSON: %w" around
// errKnowledgeModelJSON when none, or an empty one) must confirm every chunk
// ("文档 Agent 未确认覆盖 %d 个内容分片") and give every candidate a source among the chunks
// ("文档 Agent 候选 %s 缺少有效来源分片").
[[nodiscard]] core::Status ValidateDocumentAgentResult(
    std::string_view text, const std::vector<DocumentAgentChunk>& chunks);

// The rule set shared by the functions above; relations that break a rule are dropped (and
// logged), everything else fails the result.
[[nodiscard]] core::Result<DocumentSectionResult> validateDocumentSection(
    DocumentSectionResult result, bool require_full, const std::vector<DocumentAgentChunk>& chunks);
std::vector<DocumentSectionCandidate> mergeSectionCandidates(
    const std::vector<DocumentSectionCandidate>& previous,
    const std::vector<DocumentSectionCandidate>& batch);
[[nodiscard]] core::Status validateDocumentAgentCoverage(
    const core::Json& result, const std::vector<DocumentAgentChunk>& chunks);
[[nodiscard]] core::Status validateDocumentAgentCandidateSources(
    const core::Json& result, const std::vector<knowledgeCandidate>& candidates,
    const std::vector<DocumentAgentChunk>& chunks);

}  // namespace navoq::kb
