/*
 * Connects document import's vision hook to the chat layer. visionChatInvoker resolves the user's
 * model for the "VISION" purpose, sends the image ahead of the text in one user message after a
 * system message, and returns the model's answer. WireLLM installs it into kb::VisionInvoker at
 * start-up.
 */
#include "internal/bootstrap/bootstrap.h"

#include "internal/aicore/quirks.h"
#include "internal/aicore/resolve.h"
#include "internal/core/log.h"
#include "internal/kb/hooks.h"
#include "internal/usage/usage.h"

namespace navoq::bootstrap {

core::Result<std::string> visionChatInvoker(const core::Context& ctx, int64_t user_id,
                                            std::optional<int64_t> model_config_id,
                                            const std::string& system_prompt,
                                            const std::string& user_text, const std::string& image,
                                            const std::string& mime_type) {
  aicore::ResolvedModel m =
      TRY(aicore::ResolveModelForPurpose(ctx, user_id, "VISION", model_config_id));
  aicore::RuntimeConfig rc = m.Runtime;
  // The quirks are looked up from the provider key and model reference and set on a copy of the
  // runtime, leaving the resolved model untouched.
  rc.quirks = aicore::ResolveQuirks(m.ProviderKey, m.ModelRef);
  aicore::ChatMessage system;
  system.Role = "system";
  system.Content = system_prompt;
  aicore::ChatMessage user;
  user.Role = "user";
  aicore::MediaPart picture;
  picture.Type = "image_url";
  picture.Data = image;
  picture.MIMEType = mime_type;
  aicore::MediaPart text;
  text.Type = "text";
  text.Text = user_text;
  user.Parts = {picture, text};
  core::Context call = usage::HasCategory(ctx) ? ctx : usage::WithCategory(ctx, "parse");
  aicore::ChatOutcome out = aicore::Chat(call, rc, m.ModelRef, {system, user}, m.Options);
  if (out.Err) return core::Fail(*out.Err);
  // A call with no error and no result yields an empty answer rather than a failure.
  return out.Result ? out.Result->Answer : std::string();
}

void WireLLM() {
  // An invoker that is already set is kept, so whoever set it first wins.
  if (!kb::VisionInvoker) kb::VisionInvoker = visionChatInvoker;
  core::LogInfo("[bootstrap] KB 导入视觉 LLM 注入点已接线");
}

}  // namespace navoq::bootstrap
