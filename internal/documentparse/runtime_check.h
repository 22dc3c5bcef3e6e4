// The start-up check that the converter and the PDF renderer answer.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/documentparse/documentparse.h"

namespace navoq::documentparse {

// Under cfg's time-out, in a fresh temporary directory of the system (removed afterwards), runs
// the converter with "--version" (its output must be non-blank valid UTF-8, else Error protocol)
// and then the renderer with "--version". The start-up only logs a failure: PDF and Office
// imports will fail, everything else works.
[[nodiscard]] core::Status CheckRuntime(const core::Context& ctx, const Config& cfg);

namespace detail {
class commandRunner;
[[nodiscard]] core::Status checkRuntime(const core::Context& ctx, const Config& cfg,
                                        commandRunner& runner);
}  // namespace detail

}  // namespace navoq::documentparse
