// Measurements of the benchmark programs: nearest-rank percentiles of a set
// of samples, and a process's figures from /proc.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillor::bench {

struct Summary {
  size_t n = 0;
  double min = 0, median = 0, p99 = 0, max = 0;
};

/// Nearest-rank percentiles of `v`; all zero when it is empty.
inline Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double p) {
    size_t r = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(r, 1, v.size()) - 1];
  };
  s.n = v.size();
  s.min = v.front();
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  s.max = v.back();
  return s;
}

/// A numeric field of /proc/<pid>/status: in KiB for the memory ones
/// ("VmRSS:", "VmHWM:", ...), a count for "Threads:"; -1 when it cannot be
/// read.
inline long procStatusKiB(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

/// The resident memory of a process at rest, in KiB: the median of five
/// samples 200 ms apart.
inline long settledKiB(pid_t pid) {
  std::vector<long> samples;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    samples.push_back(procStatusKiB(pid, "VmRSS:"));
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

/// Resets the peak resident memory (VmHWM) of `pid` to its current value;
/// false when it cannot.
inline bool resetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.close();
  return static_cast<bool>(f);
}

}  // namespace quillor::bench
