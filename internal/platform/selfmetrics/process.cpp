/*
 * Reads the process's own figures from /proc and getrlimit at each scrape and shapes them as
 * Prometheus families. parseStat turns one /proc/self/stat line, the boot time, the tick rate and
 * the page size into statFigures. Collect calls it, counts the entries in /proc/self/fd and adds
 * the open-file limit, leaving out any figure it cannot read.
 */
#include "internal/platform/selfmetrics/process.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace tapwire::selfmetrics {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  // A file that cannot be opened gives an empty string, which parseStat rejects.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the btime value, the boot time in seconds since the epoch. It returns 0 when no such
// line is found, which leaves start times counted from boot.
double bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Makes one unlabelled series, with the value put in the counter or gauge slot as the type says.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

bool parseStat(std::string_view stat, double boot, long ticksPerSecond, long pageSize,
               statFigures& out) {
  // The command name is in parentheses and may hold spaces and parentheses itself.
  const auto close = stat.rfind(')');
  // rfind takes the last ')', so a name like "(tap (wire) mcp)" is skipped whole. A tick rate that
  // is not positive is refused before it is used as a divisor.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return false;
  std::string_view rest = stat.substr(close + 1);
  // Fields from the third (state) on; utime is the 14th field of the line.
  std::vector<std::string_view> fields;
  // Splits on runs of spaces. fields[0] is field 3, the state, so field n sits at index n-3.
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    if (!rest.empty()) fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  auto num = [&](std::size_t field, double& v) {
    const std::size_t i = field - 3;
    if (i >= fields.size()) return false;
    unsigned long long n = 0;
    // from_chars takes only an unsigned decimal filling the whole field, so a signed value or
    // trailing text fails the parse.
    auto [p, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), n);
    v = static_cast<double>(n);
    return ec == std::errc() && p == fields[i].data() + fields[i].size();
  };
  double utime = 0, stime = 0, threads = 0, start = 0, vsize = 0, rss = 0;
  if (!num(14, utime) || !num(15, stime) || !num(20, threads) || !num(22, start) ||
      !num(23, vsize) || !num(24, rss))
    return false;
  const auto ticks = static_cast<double>(ticksPerSecond);
  out.cpuSeconds = (utime + stime) / ticks;
  out.threads = threads;
  // start counts ticks since boot, so adding boot gives seconds since the epoch.
  out.startTimeSeconds = boot + start / ticks;
  out.virtualBytes = vsize;
  out.residentBytes = rss * static_cast<double>(pageSize);
  return true;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  statFigures s;
  if (parseStat(readFile("/proc/self/stat"), bootTime(), sysconf(_SC_CLK_TCK),
                sysconf(_SC_PAGESIZE), s)) {
    out.push_back(single("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         s.cpuSeconds));
    out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, s.residentBytes));
    out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::Gauge, s.virtualBytes));
    out.push_back(single("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.",
                         MetricType::Gauge, s.startTimeSeconds));
    out.push_back(single("process_threads", "Number of OS threads.", MetricType::Gauge, s.threads));
  }
  std::error_code ec;
  std::size_t fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++fds;
  // The iterator held a descriptor of its own while counting.
  if (!ec && fds > 0)
    out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(fds - 1)));
  rlimit lim{};
  // Reports the soft limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
    out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  return out;
}

}  // namespace tapwire::selfmetrics
