/*
 * Probes the two child programs at start-up. checkRuntime normalizes the config, bounds the whole
 * probe by its time-out, creates a temporary directory and publishes its path under
 * taskDirectoryKey in the context. It then runs the converter and the renderer with "--version"
 * through the given runner, and removes the directory whatever the result. CheckRuntime supplies a
 * real execRunner.
 */
#include "internal/documentparse/runtime_check.h"

#include "internal/core/text.h"
#include "internal/documentparse/files.h"
#include "internal/documentparse/pdf.h"
#include "internal/documentparse/runner.h"
#include "internal/documentparse/task_directory.h"

namespace navoq::documentparse {
namespace detail {
namespace {
constexpr size_t kConverterVersionLimit = 4096;
}  // namespace

core::Status checkRuntime(const core::Context& parent, const Config& cfg, commandRunner& runner) {
  Config c = cfg.normalized();
  auto [ctx0, cancel] = core::WithTimeout(parent, c.Timeout);
  std::string dir = TRY(makeTempDir(systemTempDir(), "documentparse-runtime-"));
  core::Context ctx = core::WithValue(ctx0, taskDirectoryKey, dir);
  auto body = [&]() -> core::Status {
    std::string version =
        TRY(runner.run(ctx, c.Command, dir, {"--version"}, kConverterVersionLimit));
    // Only a non-blank, valid UTF-8 answer counts; the renderer's output below is not inspected,
    // only whether its run succeeds.
    if (!core::ValidUTF8(version) || core::TrimSpace(version).empty()) {
      return core::Fail(NewError(kCodeProtocol));
    }
    TRY(runner.run(ctx, std::string(kRendererCommand), dir, {"--version"}, kRendererStdoutLimit));
    // A time-out or cancellation that ends the context during the last run still fails the check,
    // even when the runner reported success.
    if (auto e = ctx.Err()) return core::Fail(*e);
    return core::Ok();
  };
  return removeTreeAfter(body(), dir);
}

}  // namespace detail

core::Status CheckRuntime(const core::Context& ctx, const Config& cfg) {
  detail::execRunner runner;
  return detail::checkRuntime(ctx, cfg, runner);
}

}  // namespace navoq::documentparse
