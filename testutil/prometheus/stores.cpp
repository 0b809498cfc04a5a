/*
 * Starts real Prometheus and VictoriaMetrics servers as child processes for tests. findProgram
 * locates each binary on PATH, TempDir gives each server a data directory that is removed
 * afterwards, and ChildProcess forks and execs the program with its output going to a log file.
 * waitReady polls a readiness URL; when that fails, the start is retried on a new free port, up to
 * kStartAttempts times. pollValue and firstValue then poll an instant query until its first sample
 * reads the wanted text. Each store's process is stopped before its directory is removed.
 */
#include "testutil/prometheus/stores.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/httpclient/client.hpp"
#include "lib/httpclient/url.hpp"

namespace testutil {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Pause between polls, both for readiness and for query values.
constexpr milliseconds kPollEvery{50};
// Upper bound on how long a started server may take to answer its readiness URL.
constexpr milliseconds kReadyWithin{20'000};
constexpr int kStartAttempts = 3;  // another program may take the free port before the store

// The program's path on PATH, or an error that names the package to install.
base::Result<std::string> findProgram(std::string_view name, std::string_view package) {
  const char* path = std::getenv("PATH");
  // With no PATH set, only these two directories are searched.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Once the last directory has been taken, dirs becomes empty and the loop ends.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry, as in "a::b" or a trailing colon, is skipped.
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    // The first executable candidate wins, in PATH order.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::fail(std::string(name) + " not found on PATH: these tests need a real store " +
                    "(Debian package " + std::string(package) + "; scripts/setup.sh installs it)");
}

base::Result<void> writeFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // The stream is checked after close, so a failure while flushing the data also counts as a
  // failed write.
  if (!out) return base::fail("cannot write " + path.string());
  return base::Ok();
}

// The shared HTTP client of the harness: readiness polls and data loading.
const httpclient::Client& http() {
  // A function-local static, built once on the first call and shared by every later poll and
  // import.
  static const httpclient::Client client(httpclient::Options{
      .connectTimeout = std::chrono::seconds(5), .timeout = std::chrono::seconds(10)});
  return client;
}

base::Result<httpclient::Response> get(const std::string& url) {
  return http().Do({}, httpclient::Request{httpclient::Method::Get, url, {}, {}});
}

// Polls url until it answers 200, the process ends or the time is up.
base::Result<void> waitReady(const std::string& url, ChildProcess& process, std::string_view what) {
  const auto deadline = Clock::now() + kReadyWithin;
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    // The process is checked before each poll, so a store that crashed fails at once with its log
    // instead of waiting out the full 20 s.
    if (!process.running())
      return base::fail(std::string(what) + " ended before it was ready:\n" + process.logTail());
    auto resp = get(url);
    if (resp && resp->status == 200) return base::Ok();
    // last holds the latest reason, for example "status 503", which goes into the final error.
    last = resp ? "status " + std::to_string(resp->status) : resp.error().text;
    std::this_thread::sleep_for(kPollEvery);
  }
  return base::fail(std::string(what) + " not ready after " + std::to_string(kReadyWithin.count()) +
                    " ms (" + last + "):\n" + process.logTail());
}

// The first sample's value text of an instant query answer, or "" when there is none.
std::string firstValue(const std::string& body) {
  // Parsing without exceptions: a body that is not JSON yields a discarded value, which maps to
  // "".
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return "";
  const nlohmann::json* result = nullptr;
  // The answer is expected to look like {"data":{"result":[{"metric":{},"value":[12.5,"2"]}]}};
  // here that gives "2".
  if (auto data = doc.find("data"); data != doc.end() && data->is_object()) {
    if (auto r = data->find("result"); r != data->end()) result = &*r;
  }
  if (result == nullptr || !result->is_array() || result->empty()) return "";
  const nlohmann::json& first = (*result)[0];
  if (!first.is_object() || !first.contains("value")) return "";
  const nlohmann::json& value = first["value"];
  // The value is a pair of time and text. Callers compare that text exactly, so "2" and "2.0" do
  // not match.
  if (!value.is_array() || value.size() != 2 || !value[1].is_string()) return "";
  return value[1].get<std::string>();
}

base::Result<void> pollValue(const std::string& baseURL, std::string_view query,
                             std::string_view want, milliseconds timeout) {
  // encodeForm escapes the query, so spaces, quotes and braces in PromQL are carried safely in the
  // URL.
  const std::string url =
      baseURL + "/api/v1/query?" + httpclient::encodeForm({{"query", std::string(query)}});
  const auto deadline = Clock::now() + timeout;
  std::string last;
  for (;;) {
    auto resp = get(url);
    last = resp ? resp->body : resp.error().text;
    // The query is tried before the deadline is checked, so a timeout of zero still makes one
    // attempt.
    if (resp && resp->status == 200 && firstValue(resp->body) == want) return base::Ok();
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  return base::fail("query " + std::string(query) + " did not reach " + std::string(want) +
                    " within " + std::to_string(timeout.count()) + " ms; last answer: " + last);
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port. The socket is closed straight away, so the
// port is only likely to be free, which is why starts are retried. Any failure returns 0.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::vector<std::string>& argv, const fs::path& log) {
  // An empty argv is refused, because args[0] becomes the program path passed to execv.
  if (argv.empty()) return base::fail("no program to start");
  // Everything the child needs is prepared here: between fork and exec it may only make
  // system calls, since other threads of this process may hold locks.
  std::vector<char*> args;
  // execv takes char* pointers. They point into argv's strings, which stay alive until the exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of other programs. The dup2 copies onto 1 and 2 in the
  // child do not carry the flag, so they survive the exec.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return base::fail("cannot open " + log.string() + ": " + std::strerror(errno));
  // If /dev/null cannot be opened, the child keeps the parent's stdin rather than failing the
  // start.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The parent's pid is taken before the fork, so the child can compare it with getppid.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(out);
    if (in >= 0) ::close(in);
    return base::fail(std::string("fork: ") + std::strerror(err));
  }
  // Only system calls are made in the child, up to the exec.
  if (pid == 0) {
    // Dies with the thread that started it, so that no store outlives a crashed test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would ever come, so the child
    // leaves at once with status 126.
    if (::getppid() != parent) ::_exit(126);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  // The parent closes its copies; the child holds the log and stdin on its own descriptors now.
  if (in >= 0) ::close(in);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, log));
}

bool ChildProcess::running() {
  if (exited_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. Once it has been reaped, exited_ prevents waiting on
  // that pid again.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    // A program ended by SIGTERM (15) reports 143; a failed exec reports the child's own 127.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !exited_;
}

std::string ChildProcess::logTail() const {
  std::ifstream in(log_);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // Only the last 4000 bytes are kept, marked with a leading "...".
  constexpr std::size_t kTail = 4000;
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text;
}

ChildProcess::~ChildProcess() {
  // A child already reaped by running() needs no stopping.
  if (exited_) return;
  ::kill(pid_, SIGTERM);
  // A grace period of 5 s for SIGTERM, checked every 10 ms, before SIGKILL and a blocking wait.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

// Waits by polling running() every 10 ms, which also reaps the child and fixes its exit code.
base::Result<void> runToEnd(const std::vector<std::string>& argv, const fs::path& log) {
  auto child = ChildProcess::Start(argv, log);
  if (!child) return std::unexpected(child.error());
  while ((*child)->running()) std::this_thread::sleep_for(milliseconds(10));
  // A program that could not be executed shows up here as status 127, together with its log.
  if ((*child)->exitCode() != 0)
    return base::fail(argv[0] + " exited with status " + std::to_string((*child)->exitCode()) +
                      ":\n" + (*child)->logTail());
  return base::Ok();
}

base::Result<std::unique_ptr<TempDir>> TempDir::Make(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return base::fail("temporary directory: " + ec.message());
  // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the real directory name
  // afterwards.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::fail("mkdtemp " + pattern + ": " + std::strerror(errno));
  return std::unique_ptr<TempDir>(new TempDir(pattern));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  fs::remove_all(path_, ec);
}

base::Result<std::unique_ptr<Prometheus>> Prometheus::Start(const PrometheusOptions& options) {
  // Both binaries are checked before anything is created on disk.
  auto prometheus = findProgram("prometheus", "prometheus");
  if (!prometheus) return std::unexpected(prometheus.error());
  auto promtool = findProgram("promtool", "prometheus");
  if (!promtool) return std::unexpected(promtool.error());

  // The constructor is private, so make_unique cannot reach it, hence the plain new.
  std::unique_ptr<Prometheus> p(new Prometheus());
  auto dir = TempDir::Make("tapwire-prometheus");
  if (!dir) return std::unexpected(dir.error());
  p->dir_ = std::move(*dir);
  const fs::path root = p->dir_->path();

  // A scrape interval of one second makes targets show up in queries within a few seconds of the
  // start.
  std::string config =
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1m\n"
      "scrape_configs:\n";
  for (const ScrapeTarget& t : options.targets)
    config += "  - job_name: '" + t.job + "'\n    static_configs:\n      - targets: ['" +
              t.address + "']\n";
  // Keeps scrape_configs an empty list rather than an empty value when there are no targets.
  if (options.targets.empty()) config += "  []\n";
  if (auto ok = writeFile(root / "prometheus.yml", config); !ok) return std::unexpected(ok.error());

  // The history is written into data/ before the server starts, so the server opens those blocks
  // when it loads its storage.
  if (!options.history.empty()) {
    if (auto ok = writeFile(root / "history.om", options.history); !ok)
      return std::unexpected(ok.error());
    auto loaded = runToEnd({*promtool, "tsdb", "create-blocks-from", "openmetrics",
                            (root / "history.om").string(), (root / "data").string()},
                           root / "promtool.log");
    if (!loaded) return std::unexpected(loaded.error());
  }

  std::string lastError;
  // Every attempt reuses the same data directory and log file; the log is truncated when each
  // start opens it.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // port_ is overwritten on each attempt, so it matches the process that finally became ready.
    p->port_ = freeLoopbackPort();
    const std::string host = "127.0.0.1:" + std::to_string(p->port_);
    std::vector<std::string> argv = {*prometheus,
                                     "--config.file=" + (root / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (root / "data").string(),
                                     "--web.listen-address=" + host, "--log.level=warn"};
    if (!options.routePrefix.empty()) {
      argv.push_back("--web.external-url=http://" + host + options.routePrefix + "/");
      argv.push_back("--web.route-prefix=" + options.routePrefix);
    }
    auto child = ChildProcess::Start(argv, root / "prometheus.log");
    if (!child) return std::unexpected(child.error());
    p->process_ = std::move(*child);
    p->url_ = "http://" + host + options.routePrefix;
    auto ready = waitReady(p->url_ + "/-/ready", *p->process_, "prometheus");
    if (ready) return p;
    lastError = ready.error().text;
    // Stops the failed process before the next attempt starts another one on the same data
    // directory.
    p->process_.reset();
  }
  // Only the last attempt's error is reported.
  return base::fail(lastError);
}

Prometheus::~Prometheus() {
  process_.reset();  // before its directory goes
}

base::Result<void> Prometheus::waitForValue(std::string_view query, std::string_view want,
                                            milliseconds timeout) const {
  return pollValue(url_, query, want, timeout);
}

// Takes no options: there is no configuration file and no history, only an empty data directory.
base::Result<std::unique_ptr<VictoriaMetrics>> VictoriaMetrics::Start() {
  auto program = findProgram("victoria-metrics", "victoria-metrics");
  if (!program) return std::unexpected(program.error());
  std::unique_ptr<VictoriaMetrics> v(new VictoriaMetrics());
  auto dir = TempDir::Make("tapwire-victoria");
  if (!dir) return std::unexpected(dir.error());
  v->dir_ = std::move(*dir);
  const fs::path root = v->dir_->path();

  std::string lastError;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The port is not kept separately; it lives only inside url_.
    const std::string host = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    // Without a zero latency offset the newest 30 s are hidden, and a fresh store looks
    // empty; without the cache off, a query made before an import can hide it afterwards.
    auto child = ChildProcess::Start(
        {*program, "-storageDataPath=" + (root / "data").string(), "-httpListenAddr=" + host,
         "-loggerLevel=ERROR", "-search.latencyOffset=0s", "-search.disableCache"},
        root / "victoria-metrics.log");
    if (!child) return std::unexpected(child.error());
    v->process_ = std::move(*child);
    v->url_ = "http://" + host;
    auto ready = waitReady(v->url_ + "/health", *v->process_, "victoria-metrics");
    if (ready) return v;
    lastError = ready.error().text;
    v->process_.reset();
  }
  return base::fail(lastError);
}

VictoriaMetrics::~VictoriaMetrics() { process_.reset(); }

base::Result<void> VictoriaMetrics::importText(std::string_view text) const {
  auto resp = http().Do({}, httpclient::Request{httpclient::Method::Post,
                                                url_ + "/api/v1/import/prometheus",
                                                {{"Content-Type", "text/plain"}},
                                                std::string(text)});
  if (!resp) return std::unexpected(resp.error());
  // Any 2xx status counts as a successful import.
  if (resp->status / 100 != 2)
    return base::fail("import: status " + std::to_string(resp->status) + ": " + resp->body);
  // force_flush makes the imported rows searchable right away, so a waitForValue called right
  // after the import can see them.
  auto flushed = get(url_ + "/internal/force_flush");
  if (!flushed) return std::unexpected(flushed.error());
  if (flushed->status != 200)
    return base::fail("force_flush: status " + std::to_string(flushed->status));
  return base::Ok();
}

base::Result<void> VictoriaMetrics::waitForValue(std::string_view query, std::string_view want,
                                                 milliseconds timeout) const {
  return pollValue(url_, query, want, timeout);
}

}  // namespace testutil
