// Shared types of document preparation: the failure type with its codes, the converter settings
// and the image assets a prepared page carries.
//
// Every failure of this package that is not a context error is an `Error` detail on a
// core::Error whose message is "documentparse: <code>":
//   if (const Error* e = AsError(err); e && e->Code == kCodeEncrypted) ...
//   if (IsPermanent(err)) ...  // retrying cannot help
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace navoq::documentparse {

inline constexpr std::string_view kCodeIO = "io";
inline constexpr std::string_view kCodeEncrypted = "encrypted";
inline constexpr std::string_view kCodeMalformed = "malformed";
inline constexpr std::string_view kCodeMissingPart = "missingPart";
inline constexpr std::string_view kCodeUnsupported = "unsupported";
inline constexpr std::string_view kCodeResourceLimit = "resourceLimit";
inline constexpr std::string_view kCodeProtocol = "protocol";
inline constexpr std::string_view kCodeCommandFailed = "commandFailed";
inline constexpr std::string_view kCodeRuntimeUnavailable = "runtimeUnavailable";

// A preparation failure: its code and, for commandFailed, the child's exit status (-1 when a
// signal ended it); 0 otherwise.
struct Error {
  std::string Code;
  int ExitCode = 0;
};

// A core::Error carrying Error{code, exit_code}, message "documentparse: <code>".
core::Error NewError(std::string_view code, int exit_code = 0);
// The Error detail of `err` or of any error it wraps, or nullptr.
const Error* AsError(const core::Error& err);
// True when `err` is or wraps an Error of code `code`.
bool HasCode(const core::Error& err, std::string_view code);

// True when `err` is or wraps an Error with code encrypted, malformed, resourceLimit,
// missingPart or unsupported: the document itself is at fault and a retry cannot help. Every
// other error (io, protocol, commandFailed, runtimeUnavailable, a time-out, a cancellation) may
// pass.
bool IsPermanent(const core::Error& err);

// The converter settings: the command (empty: "navoq-doc-convert") and the time-out of one
// preparation, one layout call or the start-up check (0 or less: 300 seconds).
struct Config {
  std::string Command;
  std::chrono::seconds Timeout{0};

  // The settings with both defaults applied.
  Config normalized() const;
};

// An image made while preparing a unit. The only one this package makes is a whole rendered
// page: Kind "page", empty Anchor, Bounds {0, 0, 1, 1} (left, top, right, bottom as fractions of
// the page).
struct Asset {
  std::string ImagePath;
  std::string Anchor;
  std::string Kind;
  double Bounds[4] = {0, 0, 0, 0};
};

}  // namespace navoq::documentparse
