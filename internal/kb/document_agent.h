// What the knowledge build and the document agent exchange: the agent's request with its
// callbacks, the structured result of one section of a long article, the saved state of a
// section and the two errors with which an unfinished analysis is reported.
//
// The build hands the request to DocumentAgentInvoker; the agent reads the article section by
// section, saves each section's result batch by batch through SaveCheckpoint (checked and merged
// by AppendDocumentSection), and returns the text of one merged DocumentSectionResult
// (MergeDocumentSections), which it has checked with ValidateDocumentAgentResult.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace navoq::kb {

struct DocumentAgentChunk {
  std::string ChunkKey;
  std::vector<std::string> HeadingPath;
  std::string ContentMd;
};

struct DocumentAgentExistingPage {
  std::string PageKey;
  std::string Kind;
  std::string Title;
  std::vector<std::string> Aliases;
  std::string Summary;
};

struct DocumentAgentProgress {
  std::string Message;
  int Completed = 0;
  int Total = 0;
  int Percent = 0;
};

struct DocumentAgentActivity {
  std::string ID;
  std::string Kind;
  std::string Status;
  std::string Title;
  std::string Detail;
  std::string AgentName;
  std::string ToolName;
  int Round = 0;
};

// Every callback may be empty; an empty one is not called.
struct DocumentAgentRequest {
  int64_t UserID = 0;
  std::string KnowledgeBaseName;
  std::string ArticleTitle;
  std::string CompileGuide;
  int MaxCandidates = 0;  // 0: no limit
  std::vector<DocumentAgentChunk> Chunks;
  std::vector<DocumentAgentExistingPage> ExistingPages;
  std::function<void(const DocumentAgentProgress&)> Progress;
  std::function<void(const DocumentAgentActivity&)> Activity;
  // (key) → the stored text, or none.
  std::function<std::optional<std::string>(const std::string&)> LoadCheckpoint;
  std::function<core::Status(const std::string&, const std::string&)> SaveCheckpoint;
};

// The document-agent hook: (context, request) → the result's JSON text. Unset until start-up
// fills it.
using DocumentAgentFunc =
    std::function<core::Result<std::string>(const core::Context&, const DocumentAgentRequest&)>;
inline DocumentAgentFunc DocumentAgentInvoker;

struct DocumentSectionCandidate {
  std::string Name;
  std::string PageKey;
  std::vector<std::string> Aliases;
  std::string Summary;
  std::vector<std::string> SourceChunkKeys;
};

struct DocumentSectionRelation {
  std::string FromPageKey;
  std::string ToPageKey;
  std::string RelationType;
  std::string Description;
};

// The three lists are absent (JSON null or missing) or present (possibly empty); the rules tell
// the two apart.
struct DocumentSectionResult {
  std::string DocumentSummary;
  std::vector<std::string> CoveredChunkKeys;
  std::optional<std::vector<DocumentSectionCandidate>> Entities;
  std::optional<std::vector<DocumentSectionCandidate>> Concepts;
  std::optional<std::vector<DocumentSectionRelation>> Relations;
};

struct DocumentSectionCheckpoint {
  DocumentSectionResult Result;
  bool Complete = false;
  bool Split = false;  // written only when true
};

// JSON forms with the keys of the records, in field order. Decoding fails on a member of the
// wrong type; unknown members are ignored.
core::OrderedJson ToJSON(const DocumentSectionResult& r);
core::OrderedJson ToJSON(const DocumentSectionCheckpoint& c);
[[nodiscard]] core::Result<DocumentSectionResult> DocumentSectionResultFromJSON(
    const core::Json& j);
[[nodiscard]] core::Result<DocumentSectionCheckpoint> DocumentSectionCheckpointFromJSON(
    const core::Json& j);

// The details of the error of one section that was not finished.
struct DocumentSectionError {
  int Part = 0;   // 1-based
  int Total = 0;  // number of sections
  std::optional<core::Error> Cause;
};
// The details of the error of an analysis that left sections unfinished.
struct DocumentSectionsError {
  std::vector<DocumentSectionError> Failures;
  int Completed = 0;
  int Total = 0;
  std::vector<DocumentSectionResult> Sections;  // the finished ones, in section order
};

// "第 %d/%d 段分析未完成：%v", with the cause attached and the details readable through
// core::As<DocumentSectionError>.
core::Error NewDocumentSectionError(int part, int total, std::optional<core::Error> cause);
// "已保存 %d/%d 段，第 %s 段仍未完成；继续时仅补齐未完成段" with the failed sections joined with
// "、"; the details readable through core::As<DocumentSectionsError>. core::Is sees through it to
// the causes of its first failure.
core::Error NewDocumentSectionsError(DocumentSectionsError details);

}  // namespace navoq::kb
