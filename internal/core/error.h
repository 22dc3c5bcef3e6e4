// Errors as values.
//
// An Error has a message, an optional cause (kept, so a chain of wrapped errors can still be
// tested for the error at its root), an optional identity and optional typed details. The text of
// an error is its message followed, for each cause, by ": " and the cause's text, like
// "初始化数据库连接池失败: connection refused".
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace navoq::core {

// The identity of an error: compare by address. Declare one per kind of error:
//   inline constexpr ErrorId kErrNoRows{"no rows in result set"};
struct ErrorId {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorId& id, std::string message) : message_(std::move(message)), id_(&id) {}

  // An error that is exactly the identity: its message is the identity's name.
  static Error Of(const ErrorId& id) { return Error(id, id.name); }

  // This error's own message, without the causes.
  const std::string& message() const { return message_; }
  // The whole text: the message, then ": " and the cause's text for each cause in the chain.
  std::string Text() const;

  const Error* cause() const { return cause_.get(); }
  const ErrorId* id() const { return id_; }

  // Attaches typed details (for example the HTTP status of a user-facing error).
  template <typename T>
  Error& WithDetail(T detail) {
    detail_ = std::make_shared<std::any>(std::move(detail));
    return *this;
  }
  // The details of this error only, or nullptr.
  template <typename T>
  const T* Detail() const {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }

  Error& WithCause(Error cause) {
    cause_ = std::make_shared<Error>(std::move(cause));
    return *this;
  }
  // Keeps `cause` attached while the message already holds its text (a cause written in the
  // middle of a message, as in "读取 %w 之后失败"): Text() is then the message alone.
  Error& WithCauseInMessage(Error cause) {
    WithCause(std::move(cause));
    cause_in_message_ = true;
    return *this;
  }
  Error& WithId(const ErrorId& id) {
    id_ = &id;
    return *this;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const ErrorId* id_ = nullptr;
  std::shared_ptr<std::any> detail_;
  bool cause_in_message_ = false;
};

// Wraps `cause` under a context message: Text() is "<message>: <cause text>".
Error Wrap(std::string message, Error cause);

// True when `err` or any of its causes has identity `id`.
bool Is(const Error& err, const ErrorId& id);

// The details of type T of the first error in the chain that has them, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* d = e->Detail<T>()) return d;
  }
  return nullptr;
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T>: a value or an Error. Status is the result of an operation that returns nothing.
template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// Errors shared by every package.
inline constexpr ErrorId kErrCanceled{"context canceled"};
inline constexpr ErrorId kErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace navoq::core

template <>
struct fmt::formatter<navoq::core::Error> : fmt::formatter<std::string_view> {
  auto format(const navoq::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

// TRY(expr): evaluates a Result or Status; on error returns the error from the enclosing
// function, otherwise yields the value (for Result<T>).
#define NAVOQ_CONCAT_INNER(a, b) a##b
#define NAVOQ_CONCAT(a, b) NAVOQ_CONCAT_INNER(a, b)
#define TRY(expr)                                                                       \
  __extension__({                                                                       \
    auto&& NAVOQ_CONCAT(try_result_, __LINE__) = (expr);                                \
    if (!NAVOQ_CONCAT(try_result_, __LINE__))                                           \
      return ::std::unexpected(std::move(NAVOQ_CONCAT(try_result_, __LINE__)).error()); \
    ::navoq::core::detail::TryValue(std::move(NAVOQ_CONCAT(try_result_, __LINE__)));    \
  })

// TRY_WRAP(expr, "message"): like TRY, but wraps the error under the message.
#define TRY_WRAP(expr, message)                                                                    \
  __extension__({                                                                                  \
    auto&& NAVOQ_CONCAT(try_result_, __LINE__) = (expr);                                           \
    if (!NAVOQ_CONCAT(try_result_, __LINE__))                                                      \
      return ::std::unexpected(                                                                    \
          ::navoq::core::Wrap((message), std::move(NAVOQ_CONCAT(try_result_, __LINE__)).error())); \
    ::navoq::core::detail::TryValue(std::move(NAVOQ_CONCAT(try_result_, __LINE__)));               \
  })

namespace navoq::core::detail {
template <typename T>
T TryValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TryValue(std::expected<void, Error>&&) {}
}  // namespace navoq::core::detail
