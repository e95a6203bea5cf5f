// The standard process metrics, from /proc/self as the Prometheus client
// libraries read them.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace brenlow::metrics {
namespace {

struct ProcStat {
  double utime_ticks = 0;
  double stime_ticks = 0;
  double start_ticks = 0;  // since boot
  double vsize = 0;       // bytes
  double rss_pages = 0;
};

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: everything after its last ')'.
std::optional<ProcStat> ReadProcStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  // f[0] is field 3 (state): field n is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  ProcStat s;
  try {
    s.utime_ticks = std::stod(f[14 - 3]);
    s.stime_ticks = std::stod(f[15 - 3]);
    s.start_ticks = std::stod(f[22 - 3]);
    s.vsize = std::stod(f[23 - 3]);
    s.rss_pages = std::stod(f[24 - 3]);
  } catch (...) {
    return std::nullopt;
  }
  return s;
}

// The boot time from /proc/stat's btime line, in Unix seconds.
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) {
      try {
        return std::stod(line.substr(6));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void AppendProcess(Exposition& out) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (const std::optional<ProcStat> s = ReadProcStat(); s && ticks > 0 && page > 0) {
    out.Family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.Sample("process_cpu_seconds_total", {}, (s->utime_ticks + s->stime_ticks) / ticks);
    if (const std::optional<double> boot = BootTime()) {
      out.Family("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.");
      out.Sample("process_start_time_seconds", {}, *boot + s->start_ticks / ticks);
    }
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", {}, s->rss_pages * page);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, s->vsize);
  }
  if (const std::optional<double> fds = OpenFds()) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, *fds);
  }
  if (struct rlimit lim; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", {}, static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace brenlow::metrics
