// vardelle-server: the administration and analytics back end of Vardelle.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/client_address.h"
#include "common/memory.h"
#include "config/command_line.h"
#include "config/config.h"
#include "http/server.h"
#include "logger/logger.h"
#include "startup/check.h"
#include "startup/rebuild.h"
#include "startup/services.h"
#include "timex/timex.h"

namespace vardelle {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// SIGINT and SIGTERM are blocked in every thread and collected by the main thread, so a
// second signal during shutdown stays pending and changes nothing.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int Run(int argc, char** argv) {
  // Before any thread starts: a thread takes its arena on its first allocation.
  common::LimitMallocArenas();
  // A client or log reader that went away must not end the process.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto cli = config::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (cli.outcome != config::CommandLine::Outcome::kRun) {
    std::cerr << cli.message;
    return cli.outcome == config::CommandLine::Outcome::kHelp ? 0 : 2;
  }

  auto loaded = config::Load(cli.config_path);
  if (!loaded) {
    std::printf("load config failed: %s\n", loaded.error().message().c_str());
    return 1;
  }
  const config::Config& cfg = *loaded;
  // Forwarded client addresses are believed only from the configured proxies; a bad entry is
  // a configuration error.
  auto client_address = api::ClientAddress::Parse(cfg.server.trusted_proxies);
  if (!client_address) {
    std::printf("load config failed: %s\n", client_address.error().message().c_str());
    return 1;
  }
  if (auto allow = api::ClientAddress::Parse(cfg.server.metrics_allow, "server.metrics_allow"); !allow) {
    std::printf("load config failed: %s\n", allow.error().message().c_str());
    return 1;
  }

  const logger::Format log_format = cfg.server.log_format == "json" ? logger::Format::kJson : logger::Format::kText;
  if (auto st = logger::Init(cfg.server.log_level, log_format); !st) {
    std::printf("init logger failed: %s\n", st.error().message().c_str());
    return 2;
  }
  if (auto st = timex::Init(cfg.server.timezone); !st) {
    std::printf("init timezone failed: %s\n", st.error().message().c_str());
    logger::Sync();
    return 8;
  }

  startup::Dependencies deps = startup::Check(cfg);
  if (cli.rebuild_reports) {
    const int status = startup::RebuildReports(cfg, deps, cli.rebuild_reports->first, cli.rebuild_reports->second);
    deps.redis->Close();
    logger::Sync();
    return status;
  }
  startup::Services services(cfg, deps);

  const bool tls = !cfg.server.tls_cert.empty() && !cfg.server.tls_key.empty();
  http::Server server(services.router(),
                      {
                          .port = static_cast<std::uint16_t>(cfg.server.port & 0xffff),
                          .tls_cert = tls ? cfg.server.tls_cert : "",
                          .tls_key = tls ? cfg.server.tls_key : "",
                          .max_body_memory = static_cast<std::size_t>(cfg.server.max_body_memory_mb) << 20,
                          .client_ip = [&addr = *client_address](const http::Request& r) { return addr.Resolve(r); },
                      });
  const std::int64_t port = cfg.server.port;
  // Ready only once the port is bound: a taken port never announces it.
  server.OnListening([tls, port](std::uint16_t) {
    logger::Info("---------- 服务就绪 ----------");
    logger::Info(std::string("[OK] ") + (tls ? "HTTPS" : "HTTP") + " API: :" + std::to_string(port));
    logger::Info("==============================");
  });
  std::thread serving([&server, port] {
    Status st = (port < 0 || port > 65535)
                    ? Status(Error("listen tcp: address " + std::to_string(port) + ": invalid port"))
                    : server.ListenAndServe();
    if (!st && !st.error().Is(http::kErrServerClosed)) {
      logger::Fatal("HTTP server error", &st.error());
    }
  });

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  logger::Info("Shutting down server...", {logger::String("signal", "received")});
  const Status shutdown = server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
  if (!shutdown) logger::Error("HTTP server shutdown error", {logger::Err(shutdown.error())});
  logger::Info("Server stopped");
  serving.join();
  services.Stop();

  deps.redis->Close();
  logger::Sync();
  if (!shutdown) {
    // Requests that outlived the grace period may still be running on worker threads; leave
    // without tearing down what they use.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace vardelle

int main(int argc, char** argv) { return vardelle::Run(argc, argv); }
