#include "cmd/server/app.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/server/database_startup.h"
#include "cmd/server/task_runner.h"
#include "internal/agentskills/agentskills.h"
#include "internal/aicore/invokers.h"
#include "internal/aisvc/catalog.h"
#include "internal/auth/user.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/core/log.h"
#include "internal/db/db.h"
#include "internal/documentparse/runtime_check.h"
#include "internal/httpx/router.h"
#include "internal/httpx/server.h"
#include "internal/kb/article_source.h"
#include "internal/routes/routes.h"
#include "internal/storage/storage.h"
#include "internal/taskqueue/document_import_store.h"
#include "internal/usage/usage.h"

namespace navoq::server {

using core::CancelFunc;
using core::Context;
using core::Status;

namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The threads behind shutdownContext.
//
// The signal watch waits in sigwait on the blocked SIGINT/SIGTERM mask; to stop it, Stop sets a
// flag and directs a SIGTERM at that thread alone, which its sigwait takes without touching the
// process's pending signals.
//
// The standard-input reader polls standard input together with the read end of a wake pipe, so
// Stop can end it while the desktop shell still holds the other end of standard input open.
class ShutdownWatch {
 public:
  ShutdownWatch() = default;
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;
  ~ShutdownWatch() { Stop(); }

  // `ctx` is the context the watch ends; holding it keeps it alive for the contexts derived
  // from it (a derived context does not keep its parent alive by itself).
  void StartSignalWatch(Context ctx, CancelFunc on_signal) {
    signal_ctx_ = std::move(ctx);
    signal_thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      const sigset_t set = shutdownSignals();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (stopping_.load()) return;
        // The first signal ends the context; later ones are taken and dropped until Stop.
        on_signal();
      }
    });
  }

  void StartStdinWatch(CancelFunc on_eof) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    }
    stdin_thread_ = std::thread([this, on_eof = std::move(on_eof)] { readStdinToEnd(on_eof); });
  }

  void Stop() {
    std::call_once(stopped_, [this] {
      stopping_.store(true);
      if (signal_thread_.joinable()) {
        pthread_kill(signal_thread_.native_handle(), SIGTERM);
        signal_thread_.join();
      }
      if (stdin_thread_.joinable()) {
        if (wake_write_ >= 0) {
          char b = 1;
          [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
        }
        stdin_thread_.join();
      }
      if (wake_read_ >= 0) ::close(wake_read_);
      if (wake_write_ >= 0) ::close(wake_write_);
    });
  }

 private:
  void readStdinToEnd(const CancelFunc& on_eof) {
    char buf[4096];
    for (;;) {
      if (stopping_.load()) return;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      // Without a wake pipe (it could not be made) the flag is checked between short waits.
      int n = ::poll(fds, 2, wake_read_ >= 0 ? -1 : 100);
      if (n < 0) {
        if (errno == EINTR) continue;
        on_eof();
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      if (fds[0].revents & POLLNVAL) {  // standard input is not open at all
        on_eof();
        return;
      }
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0) continue;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      on_eof();  // end of input, or a read error
      return;
    }
  }

  Context signal_ctx_;
  std::atomic<bool> stopping_{false};
  std::once_flag stopped_;
  std::thread signal_thread_;
  std::thread stdin_thread_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

std::chrono::milliseconds ms(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

// Steps 18 and 19: listen on the configured address and serve the router in the background.
core::Result<std::unique_ptr<httpx::Server>> startHTTPServer(const config::Config& cfg) {
  routes::Options ro;
  ro.config = config::Get();
  ro.readiness = [](const Context& ctx) { return db::Ping(ctx); };
  std::shared_ptr<httpx::Router> router = routes::Build(ro);

  httpx::ServerOptions so;
  so.read_header_timeout = ms(cfg.HTTPServer.ReadHeaderTimeout);
  so.read_timeout = ms(cfg.HTTPServer.ReadTimeout);
  so.write_timeout = ms(cfg.HTTPServer.WriteTimeout);
  so.idle_timeout = ms(cfg.HTTPServer.IdleTimeout);
  // A page whose name resolves to 127.0.0.1 must not drive the API from a browser.
  so.loopback_host_check = true;
  auto srv = httpx::Server::Listen(
      cfg.Host, cfg.APIPort,
      [router](httpx::Request& req, httpx::ResponseWriter& w) { router->Serve(req, w); }, so);
  if (!srv) return core::Fail(srv.error());
  (*srv)->Start();
  return srv;
}

// Steps 20 and 21 and the graceful shutdown.
Status serveUntilShutdown(const config::Config& cfg, const Context& shutdown_ctx,
                          httpx::Server& srv, TeardownList& teardown) {
  core::Plainf("Navoq 已启动：http://{}", srv.Address());

  auto [either, end_wait] = core::WithCancel(shutdown_ctx);
  auto serve_reg = srv.ServeDone().OnDone(end_wait);
  either.Wait();
  serve_reg.Release();

  if (!shutdown_ctx.Done()) {
    // The serve loop ended by itself.
    auto err = srv.ServeError();
    if (!err || core::Is(*err, httpx::kErrServerClosed)) return core::Ok();
    return core::Fail(core::Wrap("HTTP 服务异常退出", *err));
  }

  core::LogPlain("收到关停请求，正在停止接收新请求");
  // Not derived from the shutdown context, which has already ended.
  auto [graceful_ctx, cancel_graceful] =
      core::WithTimeout(Context::Background(), cfg.HTTPServer.ShutdownTimeout);
  teardown.Push("cancel graceful-shutdown context", cancel_graceful);
  if (auto st = srv.Shutdown(graceful_ctx); !st) {
    return core::Fail(core::Wrap("HTTP 服务优雅关闭超时", st.error()));
  }
  srv.ServeDone().Wait();
  if (auto err = srv.ServeError(); err && !core::Is(*err, httpx::kErrServerClosed)) {
    return core::Fail(core::Wrap("HTTP 服务关闭时异常", *err));
  }
  core::LogPlain("Navoq 已安全关闭");
  return core::Ok();
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TeardownList::Push(std::string name, std::function<void()> step) {
  steps_.emplace_back(std::move(name), std::move(step));
}

void TeardownList::Run() {
  while (!steps_.empty()) {
    auto step = std::move(steps_.back().second);
    steps_.pop_back();
    if (step) step();
  }
}

std::vector<std::string> TeardownList::Names() const {
  std::vector<std::string> names;
  names.reserve(steps_.size());
  for (const auto& [name, step] : steps_) names.push_back(name);
  return names;
}

std::pair<Context, CancelFunc> shutdownContext(const config::Config& cfg) {
  auto watch = std::make_shared<ShutdownWatch>();
  auto [signal_ctx, cancel_signal] = core::WithCancel(Context::Background());
  watch->StartSignalWatch(signal_ctx, cancel_signal);
  if (!cfg.ShutdownOnStdinEOF) {
    return {signal_ctx, [watch, cancel_signal] {
              cancel_signal();
              watch->Stop();
            }};
  }
  auto [ctx, cancel] = core::WithCancel(signal_ctx);
  watch->StartStdinWatch(cancel);
  return {ctx, [watch, cancel, cancel_signal] {
            cancel();
            watch->Stop();
            cancel_signal();
          }};
}

Status run() {
  TeardownList teardown;

  // 1. Configuration; its error ends start-up unchanged.
  std::shared_ptr<const config::Config> cfg = TRY(config::Initialize());

  // 2. Shutdown context: SIGINT, SIGTERM and, when configured, the end of standard input.
  auto [shutdown_ctx, stop_shutdown] = shutdownContext(*cfg);
  teardown.Push("cancel shutdown context", stop_shutdown);

  // 3. Start-up context: one deadline for every start-up step; a shutdown request during
  // start-up also cancels the running step.
  auto [startup_ctx, cancel_startup] = core::WithTimeout(shutdown_ctx, kStartupTimeout);
  teardown.Push("cancel start-up context", cancel_startup);

  // 4. The embedded database, when configured; the process then uses its URL.
  if (cfg->EmbeddedDatabase) {
    EmbeddedDatabaseSettings es{cfg->EmbeddedDatabase->RuntimeDir, cfg->EmbeddedDatabase->DataDir,
                                cfg->EmbeddedDatabase->Password};
    auto cluster = std::make_shared<pgembed::Cluster>(TRY(startEmbeddedDatabase(startup_ctx, es)));
    teardown.Push("stop embedded database", [cluster] { stopEmbeddedDatabase(*cluster); });
    config::UseDatabaseURL(cluster->URL());
    cfg = config::Get();
  }

  // 5. Skill files. Every reader loads them again; loading them here makes a bad directory stop
  // start-up instead of failing the first reader.
  TRY_WRAP(agentskills::Load(cfg->Agent.SkillsDirectory, cfg->Path), "初始化 Agent 技能失败");

  // 6. Schema migrations.
  TRY(migrateDatabase(startup_ctx,
                      dbmigrate::MigrationConfig{cfg->DatabaseURL, cfg->MigrationDatabaseURL}));

  // 7. The process-wide pool, from the configuration as it stands now (the embedded database's
  // URL in place).
  TRY_WRAP(db::Initialize(startup_ctx), "初始化数据库连接池失败");
  teardown.Push("close database pool", [] { db::Close(); });

  // 8. The local user.
  TRY_WRAP(auth::EnsureLocalUser(startup_ctx, db::Pool()), "初始化本机用户失败");

  // 12. The library's model hooks: text chat and embeddings through the purposes' bindings.
  aicore::WireInvokers();

  // 13. Usage metering, with the provider catalogue's display names.
  usage::SetExecerSource([]() -> db::Execer& { return db::Pool(); });
  usage::Enable(aisvc::CatalogDisplayNames());

  // 14. The vision hook of document import.
  bootstrap::WireLLM();

  // Object storage reads its root from the configuration at every operation.
  storage::SetRootSource([] { return config::Get()->LocalStorageDir; });
  // Part files of writes that an earlier run was killed in the middle of; nothing writes yet.
  if (auto swept = storage::SweepTemporaries(startup_ctx); !swept) {
    core::LogWarn("清理存储临时文件失败", {{"err", swept.error()}});
  }

  // 16. The converter and the PDF renderer answer; without them only PDF and Office imports
  // fail, so start-up goes on.
  const config::DocumentParserConfig& parser = cfg->DocumentImport.Parser;
  kb::SetDocumentParserSource([] {
    const config::DocumentParserConfig& p = config::Get()->DocumentImport.Parser;
    return documentparse::Config{p.Command, p.Timeout};
  });
  if (auto st = documentparse::CheckRuntime(startup_ctx, {parser.Command, parser.Timeout}); !st) {
    core::Plainf("文档转换工具不可用，PDF 与 Office 导入将失败: {}", st.error().Text());
  }

  // 17.1. Leases of import preparations that an earlier run was interrupted in; before any task
  // runs, so none of them can belong to a live preparation.
  TRY_WRAP(taskqueue::DocumentImports().ReleaseInterruptedPreparations(startup_ctx),
           "恢复中断的导入任务失败");

  // 17. The task runner, on a context of its own (it keeps nothing of the start-up deadline). It
  // stops before the pool closes, so its last bookkeeping still reaches the database.
  std::shared_ptr<taskqueue::Runner> runner = TRY(startTaskRunner(startup_ctx, *cfg));
  teardown.Push("shut down task runner",
                [runner, timeout = cfg->HTTPServer.ShutdownTimeout] { runner->Shutdown(timeout); });

  // 18-19. Listen and serve.
  std::unique_ptr<httpx::Server> srv = TRY(startHTTPServer(*cfg));

  // 20-21. Serve until the shutdown request, then shut down gracefully.
  Status served = serveUntilShutdown(*cfg, shutdown_ctx, *srv, teardown);
  srv.reset();
  return served;
}

}  // namespace navoq::server
