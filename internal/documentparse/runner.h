// Fenced child runs: the converter and the PDF renderer read untrusted documents, so each run
// gets a replaced environment of exactly LC_ALL=C and TMPDIR/TMP/TEMP pointing at its working
// directory, a process group of its own that is killed as a whole (on cancellation, on overflow
// of an output limit, on a guard failure and after the child exited), a bounded standard output,
// a counted standard error, and the task-directory guard (task_directory.h) checked before the
// start, every 20 ms while it runs and after it ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/process.h"

namespace navoq::documentparse::detail {

// The command name of the PDF renderer: resolved to the Node.js runtime with the renderer's
// fixed flags and script (pdf.h), not through PATH.
inline constexpr std::string_view kRendererCommand = "navoq-pdfium";

// One child run.
class commandRunner {
 public:
  virtual ~commandRunner() = default;
  // Runs `command` with `args` in `dir` and returns its standard output (at most `stdout_limit`
  // bytes). Fails with the context's error when it ends first (the child killed), else with an
  // Error: resourceLimit (output over a limit, the guard, a resource signal), commandFailed (a
  // non-zero exit, with the status; or output pipes held open 2 s after the exit, with 0),
  // runtimeUnavailable (the program cannot be found or started), io (anything else).
  [[nodiscard]] virtual core::Result<std::string> run(const core::Context& ctx,
                                                      const std::string& command,
                                                      const std::string& dir,
                                                      const std::vector<std::string>& args,
                                                      size_t stdout_limit) = 0;
};

// The real runner; it holds no state.
class execRunner : public commandRunner {
 public:
  [[nodiscard]] core::Result<std::string> run(const core::Context& ctx, const std::string& command,
                                              const std::string& dir,
                                              const std::vector<std::string>& args,
                                              size_t stdout_limit) override;
};

// One output stream of a run. Write never fails and always reports all bytes taken, so the
// stream is drained until the killed child closes it; what passes `max` is dropped, sets
// `exceeded` and calls `cancel` (which kills the child).
struct boundedOutput {
  boundedOutput(size_t max_bytes, bool keep_bytes, std::function<void()> on_overflow)
      : max(max_bytes), keep(keep_bytes), cancel(std::move(on_overflow)) {}

  std::string buf;
  size_t max = 0;
  size_t written = 0;
  bool exceeded = false;
  bool keep = false;
  std::function<void()> cancel;

  size_t Write(std::string_view bytes);
};

// The absolute path of the converter `command`: an absolute path is used as given, a bare name
// (no "/" or "\") is looked up in PATH; it must be a regular file (links followed) with an
// execute bit. Every refusal is Error runtimeUnavailable.
[[nodiscard]] core::Result<std::string> executable(const std::string& command);

// The outcome of stopProcess: the group was killed, or there was nothing left to kill.
enum class stopResult { kKilled, kAlreadyFinished };

// Sends SIGKILL to the process group led by `pid` (the whole group, so grandchildren go too).
// No started process (pid <= 0) and no such group both report kAlreadyFinished; another failure
// of the kill is returned.
[[nodiscard]] core::Result<stopResult> stopProcess(pid_t pid);

}  // namespace navoq::documentparse::detail
