// Logging.
//
// The plain logger writes start-up and shutdown lines to standard error, each prefixed with the
// local date and time: "2006/01/02 15:04:05 Navoq 已启动：http://127.0.0.1:8080".
// The structured logger writes one line per event:
//   time=2026-01-02T03:04:05.678Z level=INFO msg=请求完成 requestId=… status=200
// Values are quoted when they are empty or hold blanks, quotes, '=' or control characters.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/core/error.h"

namespace navoq::core {

// Writes one plain line.
void LogPlain(std::string_view message);
template <typename... Args>
void Plainf(fmt::format_string<Args...> f, Args&&... args) {
  LogPlain(fmt::format(f, std::forward<Args>(args)...));
}

enum class LogLevel { kInfo, kWarn, kError };

struct LogAttr {
  std::string key;
  std::string value;

  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, double v);
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
};

void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {});
inline void LogInfo(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kInfo, m, a);
}
inline void LogWarn(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kWarn, m, a);
}
inline void LogError(std::string_view m, std::initializer_list<LogAttr> a = {}) {
  Log(LogLevel::kError, m, a);
}

// Formats one structured line (without the newline); exposed for tests.
std::string FormatLogLine(std::string_view time, LogLevel level, std::string_view message,
                          std::initializer_list<LogAttr> attrs);

// Replaces where both loggers write (standard error by default); an empty function restores it.
// Lines are handed over whole, newline included.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace navoq::core
