// One navoq-server shared by the tests of a suite: started in SetUpTestSuite on the embedded
// database of its own temporary directory and a free loopback port, stopped in
// TearDownTestSuite, where its clean exit on SIGTERM is checked.
//
//   static void SetUpTestSuite() { server_.Start(EmbeddedServerConfig("access_token = \"t\"")); }
//   static void TearDownTestSuite() { server_.Stop(); }
//   void SetUp() override { if (!server_.Started()) GTEST_SKIP() << "server did not start"; }
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tests/e2e/server_harness.h"

namespace navoq::e2e {

// A configuration on the embedded database with `server_lines` in the [server] section, after
// the port.
inline std::string EmbeddedServerConfig(std::string_view server_lines) {
  return "[server]\nport = " + std::to_string(FreeLoopbackPort()) + "\n" +
         std::string(server_lines) +
         "\n[database.embedded]\nruntime_dir = \"" NAVOQ_SOURCE_DIR
         "/runtime/postgres\"\ndata_dir = \"pgdata\"\n"
         "password = \"e2e-password-0123456789\"\n"
         "[storage]\nlocal_directory = \"data\"\n";
}

class SharedServer {
 public:
  // Starts the server and waits for its start line; a failure is a test failure and leaves
  // Base() empty.
  void Start(const std::string& config_text) {
    static const std::string kStarted = "Navoq 已启动：http://";
    ServerOptions opts;
    opts.config_text = config_text;
    auto s = ServerProcess::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    auto line = server_->WaitForStderr(kStarted, std::chrono::seconds(120));
    ASSERT_TRUE(line.has_value()) << server_->Stderr();
    base_ = "http://" + line->substr(line->find(kStarted) + kStarted.size());
  }

  // SIGTERM, then a clean exit within a minute.
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    auto status = server_->WaitExit(std::chrono::seconds(60));
    EXPECT_TRUE(status.has_value() && status->code == 0) << server_->Stderr();
    server_.reset();
    base_.clear();
  }

  bool Started() const { return server_ && !base_.empty(); }
  // "http://127.0.0.1:<port>".
  const std::string& Base() const { return base_; }

 private:
  std::unique_ptr<ServerProcess> server_;
  std::string base_;
};

}  // namespace navoq::e2e
