/*
 * Connects the knowledge-base hooks to model calls. Each invoker resolves the user's model for a
 * purpose derived from the request, then calls Chat, ChatStream or Embeddings; the document agent
 * resolves the chat model on its own. WireInvokers fills only hooks that are still empty, so a
 * hook installed earlier keeps precedence.
 */
#include "internal/aicore/invokers.h"

#include "internal/aicore/document_agent.h"
#include "internal/aicore/quirks.h"
#include "internal/aicore/resolve.h"
#include "internal/core/log.h"
#include "internal/kb/build_progress.h"
#include "internal/kb/document_agent.h"
#include "internal/usage/usage.h"

namespace navoq::aicore {

// The match is exact, so a label like "Doc_QA" falls through to "CHAT".
std::string purposeOfOp(std::string_view op) {
  if (op == "doc_qa" || op == "DOC_QA") return "DOC_QA";
  if (op == "vision" || op == "VISION") return "VISION";
  return "CHAT";
}

// The two writing labels are tested before the "kb." prefix; otherwise they would count as
// knowledge.
std::string categoryOfOp(std::string_view op) {
  if (op == "kb.mindmap" || op == "kb.summary") return "writing";
  if (op.starts_with("kb.")) return "knowledge";
  return "other";
}

bool isStreamedBuildOp(std::string_view op) {
  // The knowledge build labels its page calls "kb.build.page"; "kb.build.pages" is the same
  // operation under its older name. Both stream, so a long page shows its progress.
  return op == "kb.build.page" || op == "kb.build.pages" || op == "kb.build.resolution" ||
         op == "kb.build.taxonomy";
}

std::vector<ChatMessage> buildMessages(const std::string& system_prompt,
                                       const std::string& message) {
  std::vector<ChatMessage> out;
  if (!system_prompt.empty()) {
    ChatMessage sys;
    sys.Role = "system";
    sys.Content = system_prompt;
    out.push_back(std::move(sys));
  }
  ChatMessage user;
  user.Role = "user";
  user.Content = message;
  out.push_back(std::move(user));
  return out;
}

core::Result<std::string> wiredChatInvoker(const core::Context& ctx, const kb::ChatRequest& req) {
  ResolvedModel m = TRY(ResolveModelForPurpose(ctx, req.UserID, purposeOfOp(req.Op)));
  RuntimeConfig rc = m.Runtime;
  // Quirks are resolved from the provider key and model reference on a copy, leaving the resolved
  // binding untouched.
  rc.quirks = ResolveQuirks(rc.ProviderKey, m.ModelRef);
  GenerationOptions opts = m.Options;
  // The smaller of the request's and the binding's limits wins.
  if (req.MaxTokens > 0 && (!opts.MaxTokens || *opts.MaxTokens > req.MaxTokens)) {
    opts.MaxTokens = req.MaxTokens;
  }
  // The request always decides JSON mode, overriding whatever the binding had.
  opts.JSONMode = req.RequireJSON;
  core::Context call = ctx;
  if (!usage::HasCategory(call)) call = usage::WithCategory(call, categoryOfOp(req.Op));
  std::vector<ChatMessage> messages = buildMessages(req.SystemPrompt, req.Message);
  ChatOutcome out;
  if (isStreamedBuildOp(req.Op)) {
    call = withModelHTTPDiagnostics(call, req.Op);
    // The callback captures the context as it was before the progress hook is added, so it reports
    // through the labelled context rather than one that holds itself.
    core::Context labelled = call;
    call = withStreamProgress(call, [labelled](int64_t received) {
      kb::ReportKnowledgeBuildModelProgress(labelled, received);
    });
    out = ChatStream(call, rc, m.ModelRef, messages, opts, nullptr);
  } else {
    out = Chat(call, rc, m.ModelRef, messages, opts);
  }
  // Validation may turn a returned result into an error, so the answer is read only after it.
  out = validateCompleteModelResult(req.Op, opts, std::move(out));
  if (out.Err) return core::Fail(*out.Err);
  return out.Result->Answer;
}

core::Result<std::vector<std::vector<float>>> wiredEmbeddingInvoker(
    const core::Context& ctx, int64_t user_id, const std::vector<std::string>& texts,
    const std::string& /*op*/) {
  // The op argument is ignored; every embedding uses the EMBEDDING binding.
  ResolvedModel m = TRY(ResolveModelForPurpose(ctx, user_id, "EMBEDDING"));
  return Embeddings(ctx, m.Runtime, m.ModelRef, texts);
}

// The document agent runs on the user's chat model; its calls count as knowledge work unless the
// caller named a category.
core::Result<std::string> wiredDocumentAgentInvoker(const core::Context& ctx,
                                                    const kb::DocumentAgentRequest& req) {
  core::Context call = usage::HasCategory(ctx) ? ctx : usage::WithCategory(ctx, "knowledge");
  return runKnowledgeDocumentAgent(call, req, [](const core::Context& c, int64_t user_id) {
    return ResolveModelForPurpose(c, user_id, "CHAT");
  });
}

void WireInvokers() {
  if (!kb::ChatInvoker) kb::ChatInvoker = wiredChatInvoker;
  if (!kb::EmbeddingInvoker) kb::EmbeddingInvoker = wiredEmbeddingInvoker;
  if (!kb::DocumentAgentInvoker) kb::DocumentAgentInvoker = wiredDocumentAgentInvoker;
  core::LogInfo("[aicore] LLM 注入点已接线");
}

}  // namespace navoq::aicore
