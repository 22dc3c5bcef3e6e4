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
#include <type_traits>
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
// Both are std::expected with [[nodiscard]] on the type (libstdc++ 12's std::expected has none),
// so every call whose result is dropped warns, whatever its declaration says. A result that is
// dropped on purpose says so: (void)Cleanup(ctx);
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// The failure of a system call: "<op> <path>: <strerror(err)>" (an empty op or path is left out
// with its blank; both empty give the strerror text alone), with ErrnoDetail{err, op, path}
// attached, so callers test the errno rather than the text. ENOENT also carries the identity
// kErrNotExist.
//   if (::unlink(p.c_str()) != 0) return Fail(core::ErrnoError("remove", p, errno));
struct ErrnoDetail {
  int err = 0;  // errno
  std::string op;
  std::string path;
};
inline constexpr ErrorId kErrNotExist{"file does not exist"};
Error ErrnoError(std::string_view op, std::string_view path, int err);
// The errno of the first ErrnoError in the chain, or 0.
int ErrnoOf(const Error& err);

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

// TRY(expr): evaluates a std::expected of any error type (Result, Status or another package's
// own); on error returns that error from the enclosing function, otherwise yields the value
// (nothing for an expected<void, E>). The enclosing function's result must be constructible from
// std::unexpected of that error type.
#define NAVOQ_CONCAT_INNER(a, b) a##b
#define NAVOQ_CONCAT(a, b) NAVOQ_CONCAT_INNER(a, b)
#define TRY(expr)                                                                       \
  __extension__({                                                                       \
    auto&& NAVOQ_CONCAT(try_result_, __LINE__) = (expr);                                \
    if (!NAVOQ_CONCAT(try_result_, __LINE__))                                           \
      return ::std::unexpected(std::move(NAVOQ_CONCAT(try_result_, __LINE__)).error()); \
    ::navoq::core::detail::TryValue(std::move(NAVOQ_CONCAT(try_result_, __LINE__)));    \
  })

// TRY_WRAP(expr, message): like TRY, but the error is first wrapped under the message by
// WrapError(message, error), found by argument-dependent lookup for the error's type: a
// core::Error becomes Wrap(message, error), a std::string "<message>: <error>"; a package with
// an error type of its own declares WrapError beside it.
#define TRY_WRAP(expr, message)                                                          \
  __extension__({                                                                        \
    auto&& NAVOQ_CONCAT(try_result_, __LINE__) = (expr);                                 \
    if (!NAVOQ_CONCAT(try_result_, __LINE__)) {                                          \
      using ::navoq::core::WrapError;                                                    \
      return ::std::unexpected(                                                          \
          WrapError((message), std::move(NAVOQ_CONCAT(try_result_, __LINE__)).error())); \
    }                                                                                    \
    ::navoq::core::detail::TryValue(std::move(NAVOQ_CONCAT(try_result_, __LINE__)));     \
  })

namespace navoq::core {

inline Error WrapError(std::string message, Error cause) {
  return Wrap(std::move(message), std::move(cause));
}
inline std::string WrapError(std::string_view message, std::string cause) {
  std::string out(message);
  out += ": ";
  out += cause;
  return out;
}

namespace detail {
template <typename E>
auto TryValue(E&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<E>::value_type>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace detail
}  // namespace navoq::core
