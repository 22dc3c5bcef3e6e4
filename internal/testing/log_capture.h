// Collects the structured log lines written while it lives, in place of standard error, and gives
// the default sink back when it goes away — also when a test ends early on a failed assertion, so
// that no later line is written into a test's finished frame.
//
//   navoq::testing::LogCapture logs;
//   RecordEditBestEffort(...);
//   ASSERT_EQ(logs.Lines().size(), 1u);
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace navoq::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each with its line feed.
  std::vector<std::string> Lines() const;
  // The lines so far as one text.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace navoq::testing
