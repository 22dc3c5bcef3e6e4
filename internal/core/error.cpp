#include "internal/core/error.h"

namespace navoq::core {

std::string Error::Text() const {
  std::string out = message_;
  const Error* e = this;
  while (e->cause_ && !e->cause_in_message_) {
    e = e->cause_.get();
    out += ": ";
    out += e->message_;
  }
  return out;
}

Error Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.WithCause(std::move(cause));
  return e;
}

bool Is(const Error& err, const ErrorId& id) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->id() == &id) return true;
  }
  return false;
}

}  // namespace navoq::core
