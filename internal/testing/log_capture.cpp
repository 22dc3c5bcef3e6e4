/*
 * Replaces the process log sink with a lambda that appends each line under `mu_`, and installs an
 * empty sink on destruction. Readers copy the lines under the same lock, so logging threads can
 * keep writing.
 */
#include "internal/testing/log_capture.h"

#include "internal/core/log.h"

namespace navoq::testing {

LogCapture::LogCapture() {
  core::SetLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { core::SetLogSink({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const std::string& l : lines_) all += l;
  return all;
}

}  // namespace navoq::testing
