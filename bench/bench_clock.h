// Wall clock, CPU time and resident-set readings of the benchmark programs.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

namespace tvn::bench {

// Seconds of a steady clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident set now ("VmRSS:") or its peak ("VmHWM:"), in MB.
inline double rss_mb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return 0;
}

// Starts the peak of the resident set afresh.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Wall-clock and process CPU seconds of a span.
struct tick {
  double wall = 0, cpu = 0;
  tick operator-(const tick& o) const { return {wall - o.wall, cpu - o.cpu}; }
  tick operator+(const tick& o) const { return {wall + o.wall, cpu + o.cpu}; }
};
inline tick stamp() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return {now(), static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec)};
}
template <class F>
tick timed(F&& f) {
  const tick a = stamp();
  f();
  return stamp() - a;
}
// The median wall seconds of 15 runs of f: the machine is shared.
template <class F>
double median_of(F&& f) {
  std::vector<double> t;
  for (int r = 0; r < 15; ++r) {
    const double a = now();
    f();
    t.push_back(now() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}
// "wall / cpu s"
inline std::string secs(const tick& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%7.2f/%7.2f s", t.wall, t.cpu);
  return b;
}

}  // namespace tvn::bench
