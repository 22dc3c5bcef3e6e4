// The document agent of the knowledge build: reads a long article section by section through
// Pi loops whose only tool is save_section, keeps every saved batch in the request's checkpoints
// (so a paused or failed build resumes without redoing saved sections), and returns the merged,
// checked result of all sections.
//
//   core::Result<std::string> text = aicore::runKnowledgeDocumentAgent(ctx, request, resolve);
//
// Sections run one after another on the caller's thread; each model round is bounded by 300
// seconds, the whole run by the caller's context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aicore/model.h"
#include "internal/aicore/resolve.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/kb/document_agent.h"
#include "internal/piruntime/piruntime.h"

namespace navoq::aicore {

// Resolves the user's model for the "CHAT" purpose (no override).
using ChatModelResolver =
    std::function<core::Result<ResolvedModel>(const core::Context&, int64_t user_id)>;

// The document-agent hook: "文档 Agent 没有可读取的内容" without chunks; the resolver's error;
// a workspace error; any error of the sections (a DocumentSectionError, or a DocumentSectionsError
// carrying what was saved); the merge's or the final check's error.
[[nodiscard]] core::Result<std::string> runKnowledgeDocumentAgent(
    const core::Context& ctx, const kb::DocumentAgentRequest& req,
    const ChatModelResolver& resolve);

// One section of the work.
struct documentAgentPart {
  std::string path;  // "/document/parts/part-001.md", sub-sections append ".1" / ".2"
  std::vector<kb::DocumentAgentChunk> chunks;
};

// Chunks cut into pieces of at most 8000 characters, then packed in order into parts of at most
// 8000 characters (a single piece may fill a part alone).
std::vector<documentAgentPart> splitDocumentAgentParts(
    const std::vector<kb::DocumentAgentChunk>& chunks);

// The run's private store of named texts: paths normalised ("/" in front, cleaned); at most 8 MiB
// per text and 64 MiB in all ("工作区内容超过容量限制"); a write on an ended context fails with the
// context's error.
class documentAgentWorkspace {
 public:
  [[nodiscard]] core::Status Write(const core::Context& ctx, std::string_view path,
                                   std::string text);
  std::optional<std::string> Read(std::string_view path) const;

  static constexpr size_t kMaxText = 8u << 20;
  static constexpr size_t kMaxTotal = 64u << 20;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> files_;
  size_t total_ = 0;
};

// Writes the parts, "/document/manifest.md" and "/knowledge-base/existing-pages.json".
[[nodiscard]] core::Status prepareDocumentAgentWorkspace(const core::Context& ctx,
                                                         documentAgentWorkspace& ws,
                                                         const kb::DocumentAgentRequest& req);

// Ids, rounds and the serialised Activity callback of one run.
class documentAgentActivityTracker {
 public:
  explicit documentAgentActivityTracker(const kb::DocumentAgentRequest& req) : req_(req) {}
  // "pi-<kind>-<n>", one counter for all kinds.
  std::string nextID(std::string_view kind);
  int nextRound();
  void notify(const kb::DocumentAgentActivity& activity);

 private:
  const kb::DocumentAgentRequest& req_;
  std::mutex mu_;
  int64_t seq_ = 0;
  int round_ = 0;
  std::mutex notify_mu_;
};

// The section model's fixed system instruction, with the compile guide when it is not blank.
std::string documentAgentInstruction(const kb::DocumentAgentRequest& req);
// "\n\n## 文档技能：<name>\n<instructions>" for every document skill of agent.skills_directory.
[[nodiscard]] core::Result<std::string> documentSkillInstructions();

[[nodiscard]] core::Result<std::string> executeDocumentPiAgent(
    const core::Context& ctx, const ResolvedModel& model, documentAgentWorkspace& ws,
    documentAgentActivityTracker& tracker, const kb::DocumentAgentRequest& req);

// Every part in order, with a second pass for the parts that failed for a passing reason.
[[nodiscard]] core::Result<std::vector<kb::DocumentSectionResult>> collectDocumentSections(
    const core::Context& ctx, const ResolvedModel& model,
    const std::vector<documentAgentPart>& parts, documentAgentActivityTracker& tracker,
    const kb::DocumentAgentRequest& req);

// One section from its checkpoint, cut in two (up to depth 3) when the model's output is
// truncated. Returns what it gathered also with an error.
std::pair<std::vector<kb::DocumentSectionResult>, core::Status> processDocumentSection(
    const core::Context& ctx, const ResolvedModel& model, const std::string& path,
    const std::vector<kb::DocumentAgentChunk>& chunks,
    const std::vector<kb::DocumentSectionResult>& saved, documentAgentActivityTracker& tracker,
    int depth, const kb::DocumentAgentRequest& req);

std::vector<documentAgentPart> splitDocumentSection(
    const std::string& path, const std::vector<kb::DocumentAgentChunk>& chunks);

// "section-v2:" + SHA-256 hex of the JSON list [provider id, model id, API protocol, options,
// path, chunks].
std::string documentSectionKey(const ResolvedModel& model, const std::string& path,
                               const std::vector<kb::DocumentAgentChunk>& chunks);

// A failed checkpoint write: "阶段结果保存失败：<cause>"; never recoverable.
struct documentCheckpointError {};
core::Error newDocumentCheckpointError(const core::Error& cause);

bool recoverableDocumentSectionError(const core::Error& err);
bool retryableDocumentPiError(const core::Error& err);

// The save tool offered to the section model.
piruntime::Tool documentSectionTool();
std::string documentSavedIndex(const std::vector<kb::DocumentAgentExistingPage>& pages,
                               const std::vector<kb::DocumentSectionResult>& saved);
// The output cap of a section round.
int64_t documentRoundMaxTokens(const ResolvedModel& model);

using SaveCheckpointFunc = std::function<core::Status(const std::string& text)>;
[[nodiscard]] core::Result<kb::DocumentSectionCheckpoint> runDocumentSectionPi(
    const core::Context& ctx, const ResolvedModel& model, const std::string& path,
    const std::vector<kb::DocumentAgentChunk>& chunks,
    const std::vector<kb::DocumentSectionResult>& saved, documentAgentActivityTracker& tracker,
    kb::DocumentSectionCheckpoint& checkpoint, const SaveCheckpointFunc& save,
    const kb::DocumentAgentRequest& req);

// One model round under its own time limit, with progress activities.
[[nodiscard]] core::Result<piruntime::ModelResult> callDocumentPiModel(
    const core::Context& ctx, const piruntime::ModelFunc& model,
    const std::vector<piruntime::Message>& messages, documentAgentActivityTracker& tracker,
    const std::string& agent, int round, core::Clock::duration limit);

inline constexpr std::string_view kDocumentCorrection =
    "上一轮响应没有形成有效的工具调用，本轮尚未保存。请重新调用 save_section，arguments 必须是完整 "
    "JSON "
    "对象，禁止 Markdown、注释及多个 JSON 对象拼接。输出较多时先保存较小批次并设 "
    "complete=false，再继续剩余知识；已有 partial_section 无需重写。";

}  // namespace navoq::aicore
