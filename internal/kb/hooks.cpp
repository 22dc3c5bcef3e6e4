/*
 * Turns an unset chat or embedding hook into an HTTP 503 error with the not-ready message, so
 * callers can check before starting work.
 */
#include "internal/kb/hooks.h"

#include "internal/httpx/httpx.h"

namespace navoq::kb {

core::Status requireChat() {
  if (!ChatInvoker) return core::Fail(httpx::NewHttpError(503, std::string(kMsgAINotReady)));
  return core::Ok();
}

core::Status requireEmbed() {
  if (!EmbeddingInvoker) return core::Fail(httpx::NewHttpError(503, std::string(kMsgAINotReady)));
  return core::Ok();
}

}  // namespace navoq::kb
