#pragma once

#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace tapwire::selfmetrics {

// The process figures under their usual names, read from /proc at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_threads and process_start_time_seconds. A figure
// that cannot be read is left out.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// The figures of one /proc/<pid>/stat line (from the field after the command name) and the
// boot time, as ProcessCollector reads them; false when the line does not parse.
struct statFigures {
  double cpuSeconds = 0;
  double threads = 0;
  double startTimeSeconds = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
};
bool parseStat(std::string_view stat, double bootTime, long ticksPerSecond, long pageSize,
               statFigures& out);

}  // namespace tapwire::selfmetrics
