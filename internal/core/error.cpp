/*
 * Joins the messages of an error chain into one text, wraps errors, tests a chain for an identity,
 * and turns a system call's errno into an Error whose ErrnoDetail lets callers test the number
 * rather than the text.
 */
#include "internal/core/error.h"

#include <cerrno>
#include <cstring>

namespace navoq::core {

std::string Error::Text() const {
  std::string out = message_;
  const Error* e = this;
  // The loop stops at the first error whose message already holds its cause's text. Errors below
  // it stay reachable through Is and As, but their messages are not appended again.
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

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text;
  if (!op.empty()) text += op;
  if (!op.empty() && !path.empty()) text += ' ';
  if (!path.empty()) text += path;
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  // Only ENOENT carries an identity (kErrNotExist). Every other errno is found through ErrnoOf
  // alone.
  Error e = err == ENOENT ? Error(kErrNotExist, std::move(text)) : Error(std::move(text));
  e.WithDetail(ErrnoDetail{err, std::string(op), std::string(path)});
  return e;
}

int ErrnoOf(const Error& err) {
  const ErrnoDetail* d = As<ErrnoDetail>(err);
  return d ? d->err : 0;
}

}  // namespace navoq::core
