/*
 * Builds log lines and sends each one, newline included, either to standard error or to a sink
 * installed with SetLogSink. LogPlain prefixes a local timestamp. Log writes time=, level= and
 * msg= fields followed by key=value attributes, quoting values through the JSON string escaper
 * when needed. Both end in emit, which writes short lines to stderr without a lock while no sink
 * is set, and otherwise serialises output under one mutex shared with SetLogSink.
 */
#include "internal/core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>

#include "internal/core/json.h"
#include "internal/core/time.h"

namespace navoq::core {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

std::atomic<bool>& hasSink() {
  static std::atomic<bool> set{false};
  return set;
}

void emit(const std::string& line) {
  // One write of a line no longer than a pipe's atomic size never interleaves with another
  // writer's: every busy request thread logs, and a lock here would queue them all behind it.
  if (!hasSink().load(std::memory_order_acquire) && line.size() <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A failed write drops the line and a complete write is done; only a partial write falls
    // through to the rest.
    if (n < 0 || static_cast<size_t>(n) == line.size()) return;
    // A short write (a full pipe, say): the rest goes out below, in order.
    std::lock_guard lock(sinkMutex());
    const char* p = line.data() + n;
    size_t left = line.size() - static_cast<size_t>(n);
    while (left > 0) {
      ssize_t k = ::write(STDERR_FILENO, p, left);
      // A zero or failed write ends the attempt and the remainder is dropped, so the loop cannot
      // spin on a stream that accepts nothing.
      if (k <= 0) return;
      p += k;
      left -= static_cast<size_t>(k);
    }
    return;
  }
  // Lines longer than PIPE_BUF, and every line while a sink is set, take the lock, so locked
  // writers and sink calls never overlap.
  std::lock_guard lock(sinkMutex());
  // hasSink was read without the lock, so the sink is checked again here; a sink set or cleared in
  // between is honoured.
  if (sink()) {
    sink()(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Values that are empty or hold a space, a control byte, DEL, '=' or '"' are quoted, since any of
// these would break key=value splitting; bytes above 0x7F, as in UTF-8 text, pass unquoted.
bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuote(v)) {
    // Quoting goes through the JSON escaper with HTML escaping off, so < and & stay readable in
    // logs.
    AppendJSONString(out, v, false);
  } else {
    out += v;
  }
}

}  // namespace

// Doubles use the JSON writer's number form, so 1.0 logs as 1 and 0.1 as 0.1.
LogAttr::LogAttr(std::string k, double v) : key(std::move(k)) { AppendJSONFloat(value, v); }

void LogPlain(std::string_view message) {
  std::string line = FormatLocalLogTime(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  emit(line);
}

std::string FormatLogLine(std::string_view time, LogLevel level, std::string_view message,
                          std::initializer_list<LogAttr> attrs) {
  std::string line = "time=";
  line += time;
  line += " level=";
  // Any level other than kInfo and kWarn is written as ERROR.
  line += level == LogLevel::kInfo ? "INFO" : level == LogLevel::kWarn ? "WARN" : "ERROR";
  line += " msg=";
  appendValue(line, message);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  // Structured lines use RFC 3339 time with milliseconds, unlike LogPlain's local time.
  std::string line = FormatLogLine(FormatRFC3339Millis(Time::Now()), level, message, attrs);
  line += '\n';
  emit(line);
}

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  // The flag and the function change together under the lock; emit's unlocked path reads only the
  // flag, and anything that sees it set rechecks the sink under the same lock.
  hasSink().store(static_cast<bool>(s), std::memory_order_release);
  sink() = std::move(s);
}

}  // namespace navoq::core
