/*
 * Builds and inspects documentparse errors and fills in converter defaults. NewError attaches an
 * Error detail, and AsError, HasCode and IsPermanent all read that detail back through core::As,
 * including from wrapped errors.
 */
#include "internal/documentparse/documentparse.h"

namespace navoq::documentparse {

namespace {
constexpr std::string_view kDefaultCommand = "navoq-doc-convert";
constexpr std::chrono::seconds kDefaultTimeout{300};
}  // namespace

// The code appears both in the message text and in the detail; callers should test the detail.
core::Error NewError(std::string_view code, int exit_code) {
  core::Error err(fmt::format("documentparse: {}", code));
  err.WithDetail(Error{std::string(code), exit_code});
  return err;
}

const Error* AsError(const core::Error& err) { return core::As<Error>(err); }

bool HasCode(const core::Error& err, std::string_view code) {
  const Error* e = AsError(err);
  return e != nullptr && e->Code == code;
}

// An error with no Error detail counts as not permanent.
bool IsPermanent(const core::Error& err) {
  const Error* e = AsError(err);
  if (e == nullptr) return false;
  return e->Code == kCodeEncrypted || e->Code == kCodeMalformed || e->Code == kCodeResourceLimit ||
         e->Code == kCodeMissingPart || e->Code == kCodeUnsupported;
}

// Works on a copy; Timeout {-5} becomes 300 seconds.
Config Config::normalized() const {
  Config c = *this;
  if (c.Command.empty()) c.Command = std::string(kDefaultCommand);
  if (c.Timeout.count() <= 0) c.Timeout = kDefaultTimeout;
  return c;
}

}  // namespace navoq::documentparse
