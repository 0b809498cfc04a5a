#pragma once

// Real metric stores for integration tests: a Prometheus server (the Debian package's
// /usr/bin/prometheus, fed by promtool) and a VictoriaMetrics server, each started on a free
// loopback port with a throw-away data directory and stopped by its process id. A missing
// binary is a failure, never a skip: the tests that need a store must not pass without one.
//
// Starting takes about a second; start one store per test program and share it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "lib/base/error.hpp"

namespace testutil {

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice).
std::uint16_t freeLoopbackPort();

// ChildProcess runs one program with its output going to a log file. The child is killed when
// the thread that started it ends, so a crashed test leaves no store behind. The destructor
// stops it (SIGTERM, then SIGKILL after a grace period) and reaps it.
class ChildProcess {
 public:
  static base::Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                           const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the program has ended; its exit is reaped then.
  bool running();
  // The exit status once running() said false: the program's own, or 128 + the signal.
  int exitCode() const { return exitCode_; }
  // The last lines of its log, for error messages.
  std::string logTail() const;

 private:
  ChildProcess(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_;
  std::filesystem::path log_;
  bool exited_ = false;
  int exitCode_ = 0;
};

// Runs a program to its end; fails with its log when it exits non-zero.
base::Result<void> runToEnd(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  static base::Result<std::unique_ptr<TempDir>> Make(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// A target for Prometheus to scrape: its job name and "host:port" (path /metrics).
struct ScrapeTarget {
  std::string job;
  std::string address;
};

struct PrometheusOptions {
  std::vector<ScrapeTarget> targets;  // scraped every second
  // OpenMetrics text (samples with timestamps in seconds, ending "# EOF") loaded with
  // promtool before the server starts, so that range queries have history. Keep it older
  // than the moment of the start.
  std::string history;
  std::string routePrefix;  // serve the API under this path, such as "/prom"; "" for the root
};

// Prometheus is one prometheus process with its own configuration and data directory.
class Prometheus {
 public:
  // Starts the server and waits until it reports ready (at most about 20 s).
  static base::Result<std::unique_ptr<Prometheus>> Start(const PrometheusOptions& options);
  ~Prometheus();

  // The base address: "http://127.0.0.1:PORT" followed by the route prefix.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

  // Polls the instant query until its first sample reads want ("count(up == 1)" → "2"),
  // for at most timeout; fails with the last answer otherwise.
  base::Result<void> waitForValue(std::string_view query, std::string_view want,
                                  std::chrono::milliseconds timeout) const;

 private:
  Prometheus() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::uint16_t port_ = 0;
};

// VictoriaMetrics is one victoria-metrics process with its own data directory. Its newest
// data is visible to queries at once (no latency offset).
class VictoriaMetrics {
 public:
  static base::Result<std::unique_ptr<VictoriaMetrics>> Start();
  ~VictoriaMetrics();

  const std::string& url() const { return url_; }

  // Loads samples in the text exposition format (timestamps, when given, in milliseconds)
  // and flushes them so that they are searchable.
  base::Result<void> importText(std::string_view text) const;

  base::Result<void> waitForValue(std::string_view query, std::string_view want,
                                  std::chrono::milliseconds timeout) const;

 private:
  VictoriaMetrics() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

}  // namespace testutil
