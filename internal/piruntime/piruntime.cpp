/*
 * Runs one agent loop in a child process and serves it over JSON lines. Run resolves the command
 * line, starts the child with piped streams and an empty environment, and writes the start frame
 * built by encodeStart. It then reads lines through LineReader, decodes each with decodeFrame and
 * answers model, tool, compact and control frames through the RunOptions callbacks until a done
 * frame or an error. StderrDrain empties standard error on its own thread, and a wake pipe lets
 * the end of the run's context interrupt a blocked read. ChildGuard, built once the child has
 * started, closes input, kills and reaps the child and finishes the drain on every way out of Run.
 */
#include "internal/piruntime/piruntime.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/noderuntime/noderuntime.h"

namespace navoq::piruntime {

using core::Context;
using core::Error;
using core::Fail;
using core::OrderedJson;
using core::Status;

namespace {

// The script file resolveCommand looks for beside the server executable.
constexpr const char* kScriptName = "navoq-pi.mjs";
// How long a stream is still read after the child has exited, or after the drain is asked to
// finish, in case a descendant still holds it open.
constexpr auto kPipeWait = std::chrono::seconds(3);
// At most 64 KiB are read per poll wakeup. LineReader::fill lowers this further so that the buffer
// never grows past detail::kMaxLine.
constexpr size_t kReadChunk = 64 << 10;

Error errInvalidFrame() { return Error("Pi 返回了无效的协议帧"); }

// stat follows symbolic links, so a link to a directory counts as a directory here.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- encoding ----

// A field holding any JSON value: its text parsed (and so written compact, on one line), null
// when empty.
core::Result<OrderedJson> rawValue(const std::string& text, std::string_view key) {
  if (text.empty()) return OrderedJson(nullptr);
  // Parsing does not throw. A bad text comes back discarded and fails with the key's name, so a
  // bad Parameters text fails the whole start message.
  OrderedJson v = core::ParseOrderedJSON(text);
  if (v.is_discarded()) return Fail(fmt::format("{} 不是有效的 JSON", key));
  return v;
}

// Arguments is written as a JSON string, not as a parsed object, so the child gets the text
// exactly as the caller gave it.
OrderedJson encodeToolCall(const ToolCall& c) {
  return OrderedJson{{"id", c.ID}, {"name", c.Name}, {"arguments", c.Arguments}};
}

OrderedJson encodeToolCalls(const std::vector<ToolCall>& calls) {
  OrderedJson out = OrderedJson::array();
  for (const auto& c : calls) out.push_back(encodeToolCall(c));
  return out;
}

// Optional fields are written only when non-empty, so a plain user message becomes just role and
// content. providerData, when present, is the first key.
core::Result<OrderedJson> encodeMessage(const Message& m) {
  OrderedJson o = OrderedJson::object();
  if (!m.ProviderData.empty()) o["providerData"] = TRY(rawValue(m.ProviderData, "providerData"));
  o["role"] = m.Role;
  o["content"] = m.Content;
  if (!m.ToolCalls.empty()) o["toolCalls"] = encodeToolCalls(m.ToolCalls);
  if (!m.ToolCallID.empty()) o["toolCallId"] = m.ToolCallID;
  if (!m.ToolName.empty()) o["toolName"] = m.ToolName;
  return o;
}

// inputTokens and outputTokens are always written, even at zero, while cacheReadTokens appears
// only when non-zero.
core::Result<OrderedJson> encodeModelResult(const ModelResult& r) {
  OrderedJson o = OrderedJson::object();
  if (!r.ProviderData.empty()) o["providerData"] = TRY(rawValue(r.ProviderData, "providerData"));
  o["text"] = r.Text;
  if (!r.ToolCalls.empty()) o["toolCalls"] = encodeToolCalls(r.ToolCalls);
  o["inputTokens"] = r.InputTokens;
  o["outputTokens"] = r.OutputTokens;
  if (r.CacheReadTokens != 0) o["cacheReadTokens"] = r.CacheReadTokens;
  return o;
}

// Builds the single start line. It holds every message and tool in order, maxTurns as already
// clamped by Run, and contextTokens as 0 unless a Compact callback exists. enableControl tells the
// script whether control frames will be served.
core::Result<std::string> encodeStart(const RunOptions& opts) {
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : opts.Messages) messages.push_back(TRY(encodeMessage(m)));
  OrderedJson tools = OrderedJson::array();
  for (const auto& t : opts.Tools) {
    tools.push_back(OrderedJson{{"name", t.Name},
                                {"description", t.Description},
                                {"parameters", TRY(rawValue(t.Parameters, "parameters"))}});
  }
  OrderedJson start{{"type", "start"},
                    {"version", 1},
                    {"messages", std::move(messages)},
                    {"tools", std::move(tools)},
                    {"maxTurns", opts.MaxTurns},
                    {"contextTokens", opts.Compact ? opts.ContextTokens : 0},
                    {"enableControl", static_cast<bool>(opts.Controls)}};
  // The trailing newline is the separator the child's line reader waits for.
  return core::WriteJSON(start) + "\n";
}

// ---- decoding ----

// A key that is absent or null leaves the value empty; any other type than the expected one makes
// the frame invalid.
bool readString(const OrderedJson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same rules as readString, for booleans: a number such as 0 or 1 makes the frame invalid rather
// than being read as false or true.
bool readBool(const OrderedJson& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// A null call leaves out untouched. A non-object, or a field of another type than string (such as
// an object for arguments), rejects the call.
bool decodeToolCall(const OrderedJson& v, ToolCall& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readString(v, "id", out.ID) && readString(v, "name", out.Name) &&
         readString(v, "arguments", out.Arguments);
}

// providerData may be any JSON value and is kept as its written text, so {a:[1,2]} from the child
// arrives as {"a":[1,2]}. All other fields must be strings.
bool decodeMessage(const OrderedJson& v, Message& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (auto it = v.find("providerData"); it != v.end() && !it->is_null()) {
    out.ProviderData = core::WriteJSON(*it);
  }
  if (!readString(v, "role", out.Role) || !readString(v, "content", out.Content) ||
      !readString(v, "toolCallId", out.ToolCallID) || !readString(v, "toolName", out.ToolName)) {
    return false;
  }
  if (auto it = v.find("toolCalls"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& c : *it) {
      // The slot is appended before decoding, so a null entry in toolCalls becomes an empty
      // ToolCall instead of being skipped.
      if (!decodeToolCall(c, out.ToolCalls.emplace_back())) return false;
    }
  }
  return true;
}

// One decoded line from the child. Fields absent from the line keep their defaults, and Type alone
// decides which of the others Run reads.
struct Frame {
  std::string Type;
  std::string ID;
  std::vector<Message> Messages;
  ToolCall Call;
  bool Failed = false;
  bool LimitReached = false;
};

// Returns nullopt for anything that is not a JSON object or that has a known field of the wrong
// type. Unknown keys are ignored, and an unknown type still decodes, so Run can report it
// separately.
std::optional<Frame> decodeFrame(std::string_view line) {
  OrderedJson v = core::ParseOrderedJSON(line);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  Frame f;
  if (!readString(v, "type", f.Type) || !readString(v, "id", f.ID) ||
      !readBool(v, "failed", f.Failed) || !readBool(v, "limitReached", f.LimitReached)) {
    return std::nullopt;
  }
  if (auto it = v.find("messages"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& m : *it) {
      // As with tool calls, a null message is kept as an empty Message.
      if (!decodeMessage(m, f.Messages.emplace_back())) return std::nullopt;
    }
  }
  // Unlike messages, call goes to decodeToolCall even when it is null; that accepts null and
  // leaves Call empty.
  if (auto it = v.find("call"); it != v.end() && !decodeToolCall(*it, f.Call)) return std::nullopt;
  return f;
}

// ---- the child's pipes ----

// Writes to the child's input. SIGPIPE is held back on this thread during the write, and one it
// raised is taken, so that a child that died gives an error here instead of ending the server.
Status writeToChild(int fd, std::string_view data) {
  if (fd < 0) return Fail("write |1: file already closed");
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The old mask is saved for restoring. A SIGPIPE that was already pending before this write is
  // noted, so that it is not swallowed below.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  // Loops over partial writes; EINTR retries the same remainder.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Only a SIGPIPE this write caused is consumed, with a zero timeout so this never waits. One
  // that was pending before stays pending until the mask is restored.
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0) return Fail(fmt::format("write |1: {}", std::strerror(err)));
  return core::Ok();
}

// Reads and throws away the child's standard error on a thread of its own, so that a child
// writing much to it never blocks. Finish() waits at most kPipeWait for the stream to close (a
// descendant may still hold it) before it gives up on it.
class StderrDrain {
 public:
  // With no stderr descriptor, or when the stop pipe cannot be made, no thread starts and the
  // drain counts as closed, so Finish only closes what exists.
  explicit StderrDrain(int fd) : fd_(fd) {
    if (fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      closed_ = true;
      return;
    }
    thread_ = std::jthread([this] { loop(); });
  }
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;
  ~StderrDrain() { Finish(); }

  // Waits up to kPipeWait for loop to see the end of the stream, then writes to the stop pipe so
  // that a loop still blocked in poll breaks out, and joins. A second call finds the thread joined
  // and the descriptors at -1, and does nothing more.
  void Finish() {
    if (thread_.joinable()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kPipeWait, [this] { return closed_; });
      }
      char c = 1;
      ssize_t w = ::write(stop_[1], &c, 1);
      (void)w;
      thread_.join();
    }
    for (int& fd : stop_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  // Blocks in poll on the stream and on the stop pipe. A stop byte, a poll error, end of stream or
  // a read error ends it, and closed_ is set under the mutex to wake Finish.
  void loop() {
    char buf[4096];
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop pipe is checked before reading, so a stop byte wins even when stderr also has
      // data.
      if (r < 0 || fds[1].revents != 0) break;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  int fd_;
  // Finish writes one byte to [1] to end the poll in loop, which watches [0].
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  // Set by loop when it stops, or by the constructor when no thread runs; guarded by mu_.
  bool closed_ = false;
  std::jthread thread_;
};

// Reads the child's standard output line by line, waking when the run's context ends. After the
// child has exited, a descendant holding the stream open is waited for at most kPipeWait.
class LineReader {
 public:
  // The stream is made non-blocking so that a read after poll never hangs; EAGAIN just sends fill
  // back to poll.
  LineReader(core::Process& child, int wake_fd) : child_(child), wake_fd_(wake_fd) {
    ::fcntl(child_.stdout_fd(), F_SETFL, ::fcntl(child_.stdout_fd(), F_GETFL) | O_NONBLOCK);
  }

  // kWoken means the wake pipe became readable, kEnd a closed stream with nothing left, and kError
  // leaves its reason in error().
  enum class Got { kLine, kEnd, kWoken, kError };

  // One line without its "\n" (and a "\r" before it). A last line without a line end counts.
  Got Next(std::string& line) {
    while (true) {
      // scanned_ skips bytes already searched, so a long line arriving in many chunks is not
      // searched again from its start.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // For "ab\r\n", nl is 3 and end is 2, which gives "ab"; a lone "\n" gives an empty line.
        size_t end = nl > 0 && buf_[nl - 1] == '\r' ? nl - 1 : nl;
        line.assign(buf_, 0, end);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Got::kLine;
      }
      scanned_ = buf_.size();
      // The newline is searched for before this size check, so a line of exactly kMaxLine bytes,
      // its "\n" included, still fits. kMaxLine bytes with no newline fail, since fill never reads
      // past kMaxLine.
      if (buf_.size() >= detail::kMaxLine) {
        error_ = Error("bufio.Scanner: token too long");
        return Got::kError;
      }
      // At end of stream, a last line without "\n" is returned once, and the next call gives kEnd.
      if (eof_) {
        if (buf_.empty()) return Got::kEnd;
        line = std::move(buf_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf_.clear();
        scanned_ = 0;
        return Got::kLine;
      }
      // kLine from fill loops back to search the new bytes; kWoken and kError go straight to the
      // caller.
      if (auto got = fill(); got != Got::kLine) return got;
    }
  }

  const Error& error() const { return error_; }

 private:
  // Reads more into buf_; kLine means "something changed, look again".
  Got fill() {
    while (true) {
      // Once the child has exited, reading goes on only until drain_until_. After that the stream
      // counts as ended, even if a descendant still holds it open.
      if (drain_until_ && core::Clock::now() >= *drain_until_) {
        eof_ = true;
        return Got::kLine;
      }
      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {child_.stdout_fd(), POLLIN, 0};
      fds[n++] = {wake_fd_, POLLIN, 0};
      // The exit descriptor is watched only until the exit is first seen; after that the deadline
      // takes over.
      bool watch_exit = !drain_until_ && child_.exit_fd() >= 0;
      if (watch_exit) fds[n++] = {child_.exit_fd(), POLLIN, 0};
      int timeout_ms = -1;
      if (drain_until_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until_ -
                                                                          core::Clock::now());
        // duration_cast truncates, so 1 ms is added to land past the deadline. For example, 2400.7
        // ms left waits 2401 ms.
        timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
      }
      int r = ::poll(fds, n, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_ = Error(fmt::format("poll: {}", std::strerror(errno)));
        return Got::kError;
      }
      // The wake pipe is checked first, so a run whose context ended returns kWoken even while
      // output is waiting.
      if (fds[1].revents != 0) return Got::kWoken;
      if (fds[0].revents != 0) {
        // Asks only for what keeps buf_ within kMaxLine: with 32 MiB minus 10 bytes buffered, only
        // 10 are asked for.
        size_t want = std::min(kReadChunk, detail::kMaxLine - buf_.size());
        size_t old = buf_.size();
        buf_.resize(old + want);
        ssize_t got = ::read(child_.stdout_fd(), buf_.data() + old, want);
        // Shrinks back to the bytes really read, so a failed read leaves buf_ as it was.
        buf_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got > 0) return Got::kLine;
        if (got == 0) {
          eof_ = true;
          return Got::kLine;
        }
        // EAGAIN or EINTR falls through to poll again.
        if (errno != EAGAIN && errno != EINTR) {
          error_ = Error(fmt::format("read |0: {}", std::strerror(errno)));
          return Got::kError;
        }
      }
      // The child's exit starts the kPipeWait deadline rather than ending reading at once, so
      // output written just before the exit is still read.
      if (watch_exit && fds[2].revents != 0) drain_until_ = core::Clock::now() + kPipeWait;
    }
  }

  core::Process& child_;
  int wake_fd_;
  std::string buf_;
  // Length of the prefix of buf_ already known to hold no newline.
  size_t scanned_ = 0;
  bool eof_ = false;
  // Set when the child's exit is seen; until then poll waits without a timeout.
  std::optional<core::Clock::time_point> drain_until_;
  Error error_;
};

// What every way out of Run does once the child started: close its input, end the run's context
// (which kills the child), reap it and let go of its streams.
struct ChildGuard {
  core::Process& child;
  core::DoneRegistration& kill_on_done;
  core::CancelFunc& cancel;
  StderrDrain& drain;
  // All four members are references to locals of Run declared before the guard, so they are still
  // alive here. Input is closed first, the run's context is ended and its done registration
  // released before the child is killed and reaped, and the drain is finished last.
  ~ChildGuard() {
    child.CloseStdin();
    cancel();
    kill_on_done.Release();
    child.Kill();
    child.Wait();
    drain.Finish();
  }
};

}  // namespace

namespace detail {

core::Result<Command> resolveCommand() {
  auto cfg = config::Get();
  const config::AgentPiConfig& pi = cfg->Agent.Pi;
  Command cmd;
  cmd.Program = pi.Command;
  // With no command configured, the resolver's error is returned when it finds none.
  if (cmd.Program.empty()) cmd.Program = TRY(noderuntime::Resolve());
  if (!pi.Entry.empty()) {
    // A configured entry is used without any existence check; a missing file shows up once the
    // child runs.
    cmd.Args = {pi.Entry};
    return cmd;
  }
  if (auto exe = noderuntime::ExecutablePath()) {
    std::string beside = noderuntime::ParentDir(*exe) + "/" + kScriptName;
    if (noderuntime::IsRegularFile(beside)) {
      cmd.Args = {beside};
      return cmd;
    }
  }
  std::string wd = TRY(noderuntime::WorkingDirectory());
  // Walks from the working directory up to the root, trying both layouts at each level. At "/" the
  // base is empty, so the candidates are "/tools/..." and not "//tools/...".
  for (std::string dir = wd;; dir = noderuntime::ParentDir(dir)) {
    std::string base = dir == "/" ? "" : dir;
    for (const char* rel :
         {"/tools/pi-agent/dist/navoq-pi.mjs", "/apps/api/tools/pi-agent/dist/navoq-pi.mjs"}) {
      std::string candidate = base + rel;
      if (exists(candidate) && !isDirectory(candidate)) {
        cmd.Args = {candidate};
        return cmd;
      }
    }
    if (dir == "/") break;
  }
  return Fail("未找到 Pi 入口，请运行 bun run build:agent 或配置 agent.pi.entry");
}

}  // namespace detail

std::pair<Result, Status> Run(const Context& ctx, RunOptions opts) {
  Result result;
  // fail always carries the Result summed so far, so the tokens of turns already served reach the
  // caller even with an error.
  auto fail = [&result](Error e) { return std::pair<Result, Status>{result, Fail(std::move(e))}; };

  if (auto err = ctx.Err()) return fail(*err);
  if (!opts.Model || opts.Messages.empty()) return fail(Error("缺少 Pi 模型或消息"));
  // For example, MaxTurns 0 becomes 1, and the start frame carries 1.
  if (opts.MaxTurns < 1) opts.MaxTurns = 1;
  auto command = detail::resolveCommand();
  if (!command) return fail(command.error());

  // run_ctx ends with the caller's ctx or when CancelOnExit runs at return, whichever comes first.
  auto [run_ctx, cancel] = core::WithCancel(ctx);
  struct CancelOnExit {
    core::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  core::ProcessOptions po;
  po.argv.push_back(command->Program);
  for (auto& a : command->Args) po.argv.push_back(a);
  po.env = std::vector<std::string>{};  // not even PATH or HOME
  po.new_process_group = false;         // stays in ours; cwd stays ours
  po.stdin_mode = core::Stdio::kPipe;
  po.stdout_mode = core::Stdio::kPipe;
  po.stderr_mode = core::Stdio::kPipe;
  // Links the end of the context to LineReader: the read end is polled, and the OnDone callback
  // writes to the write end. Both ends are non-blocking, so that callback never blocks on a full
  // pipe.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(core::Wrap("创建 Pi 输出管道失败", Error(std::strerror(errno))));
  }
  // Declared before the child and its guard, so the pipe is closed only after ChildGuard has run
  // and the done registration is released.
  struct ClosePipe {
    int* fds;
    ~ClosePipe() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } close_wake{wake};
  auto started = core::Process::Start(po);
  if (!started) return fail(core::Wrap("启动 Pi 失败，请安装 Agent 依赖", started.error()));
  core::Process child = std::move(*started);
  // Draining starts at once, so a child writing much to stderr cannot stall before its first
  // frame.
  StderrDrain drain(child.stderr_fd());
  // The run's context ends when the caller's does or when Run returns: the child dies at once,
  // and a wait for its next line wakes up.
  core::DoneRegistration kill_on_done = run_ctx.OnDone([&child, fd = wake[1]] {
    child.Kill();
    char c = 1;
    ssize_t w = ::write(fd, &c, 1);
    (void)w;
  });
  ChildGuard guard{child, kill_on_done, cancel, drain};

  auto start = encodeStart(opts);
  if (!start) return fail(core::Wrap("初始化 Pi 失败", start.error()));
  // A child that exits before reading the start line makes this write fail, which is one of the
  // two errors StartFailures accepts for a missing entry.
  if (auto st = writeToChild(child.stdin_fd(), *start); !st) {
    return fail(core::Wrap("初始化 Pi 失败", st.error()));
  }

  // An answer is written only while the child can take it; once the caller gave up, the child has
  // been killed and the write fails with the reason.
  auto writeLine = [&](const OrderedJson& msg) -> Status {
    if (auto err = run_ctx.Err()) return Fail(core::Wrap("写入 Pi 响应失败", *err));
    if (auto st = writeToChild(child.stdin_fd(), core::WriteJSON(msg) + "\n"); !st) {
      return Fail(core::Wrap("写入 Pi 响应失败", st.error()));
    }
    return core::Ok();
  };

  // Names of the offered tools; a tool frame naming any other tool is refused.
  std::set<std::string, std::less<>> tool_names;
  for (const auto& t : opts.Tools) tool_names.insert(t.Name);
  int turns = 0;
  LineReader reader(child, wake[0]);
  std::string line;
  while (true) {
    LineReader::Got got = reader.Next(line);
    if (got != LineReader::Got::kLine) {
      // The caller's ctx is checked first, so a read woken by cancellation reports the context's
      // error rather than an end or a read failure.
      if (auto err = ctx.Err()) return fail(*err);
      if (got == LineReader::Got::kError) {
        return fail(core::Wrap("读取 Pi 响应失败", reader.error()));
      }
      if (got == LineReader::Got::kWoken) continue;  // cannot happen while ctx runs
      return fail(Error("Pi 进程在完成前退出，请检查 Agent 依赖和入口路径"));
    }
    // Checked again after a line, so a frame that arrives as the caller gives up is not served.
    if (auto err = ctx.Err()) return fail(*err);
    std::optional<Frame> frame = decodeFrame(line);
    if (!frame) return fail(errInvalidFrame());

    // Every answer echoes the request's id; the fields for its type are added below.
    OrderedJson answer{{"type", "result"}, {"id", frame->ID}};
    if (frame->Type == "model") {
      // Counted before the callback: with MaxTurns 3, the fourth model frame fails without calling
      // Model.
      if (++turns > opts.MaxTurns) return fail(Error::Of(kErrTurnLimit));
      // Set to false once Model returns, so a DeltaFunc kept and called later fails instead of
      // writing a delta after the result.
      bool serving = true;
      DeltaFunc delta = [&](std::string_view text) -> Status {
        if (!serving) return Fail("Pi 模型请求已结束");
        OrderedJson msg{{"type", "delta"}, {"id", frame->ID}, {"delta", std::string(text)}};
        if (auto err = run_ctx.Err()) return Fail(core::Wrap("写入 Pi 响应失败", *err));
        if (auto st = writeToChild(child.stdin_fd(), core::WriteJSON(msg) + "\n"); !st) {
          return Fail(core::Wrap("写入 Pi 响应失败", st.error()));
        }
        return core::Ok();
      };
      // Callbacks get the caller's ctx, not run_ctx.
      auto model = opts.Model(ctx, frame->Messages, delta);
      serving = false;
      if (!model) return fail(model.error());
      if (!*model) return fail(Error("Pi 模型返回为空"));
      // Text is replaced each turn while tokens are summed, so turns of 5/6 and 7/8 tokens leave
      // the last text with 12 and 14.
      result.Text = (*model)->Text;
      result.InputTokens += (*model)->InputTokens;
      result.OutputTokens += (*model)->OutputTokens;
      auto encoded = encodeModelResult(**model);
      if (!encoded) return fail(core::Wrap("写入 Pi 响应失败", encoded.error()));
      answer["model"] = std::move(*encoded);
    } else if (frame->Type == "tool") {
      // Refused when no Tool callback exists or when the name was not among Tools.
      if (!opts.Tool || !tool_names.contains(frame->Call.Name)) {
        return fail(Error("Pi 请求了未授权的工具"));
      }
      auto out = opts.Tool(ctx, frame->Call.ID, frame->Call.Name, frame->Call.Arguments);
      if (!out) return fail(out.error());
      answer["text"] = out->Text;
      answer["isError"] = out->IsError;
    } else if (frame->Type == "compact") {
      if (!opts.Compact) return fail(Error("Pi 请求了未配置的上下文压缩"));
      auto summary = opts.Compact(ctx, frame->Messages);
      if (!summary) return fail(summary.error());
      answer["text"] = *summary;
    } else if (frame->Type == "control") {
      // Without a Controls callback an empty list answers; a callback returning an empty optional
      // answers null.
      if (!opts.Controls) {
        answer["controls"] = OrderedJson::array();
      } else {
        auto controls = opts.Controls(ctx);
        if (!controls) return fail(controls.error());
        if (!*controls) {
          answer["controls"] = nullptr;
        } else {
          OrderedJson list = OrderedJson::array();
          for (const auto& c : **controls) {
            list.push_back(
                OrderedJson{{"sequence", c.Sequence}, {"mode", c.Mode}, {"text", c.Text}});
          }
          answer["controls"] = std::move(list);
        }
      }
    } else if (frame->Type == "done") {
      // failed is checked before limitReached, so it wins when both are set.
      if (frame->Failed) return fail(Error("Pi Agent 执行失败"));
      if (frame->LimitReached) return fail(Error::Of(kErrTurnLimit));
      return {result, core::Ok()};
    } else {
      return fail(Error("Pi 返回了未知的协议事件"));
    }
    // Reached only for model, tool, compact and control frames; done and unknown types have
    // returned above.
    if (auto st = writeLine(answer); !st) return fail(st.error());
  }
}

}  // namespace navoq::piruntime
