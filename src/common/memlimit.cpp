#include "common/memlimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/extlibs.h"

namespace tvn {

namespace {

void take_least(memory_limit& m, int64_t bytes, const std::string& what) {
  if (bytes > 0 && (m.bytes == 0 || bytes < m.bytes)) m = {bytes, what};
}

void take_rlimit(memory_limit& m, int resource, const char* what) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return;
  if (r.rlim_cur > static_cast<rlim_t>(INT64_MAX)) return;
  take_least(m, static_cast<int64_t>(r.rlim_cur), what);
}

// A number from the first line of a control group's file; "max", a missing
// file or a value beyond 2^62 (the v1 form of no limit) give 0.
int64_t cgroup_value(const std::string& file) {
  std::ifstream f(file);
  std::string v;
  if (!(f >> v) || v == "max") return 0;
  try {
    const long long n = std::stoll(v);
    return n > 0 && n < (int64_t{1} << 62) ? n : 0;
  } catch (...) {
    return 0;
  }
}

// The limits of the group the process is in and of the groups above it.
void take_cgroup(memory_limit& m) {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::string root, file, what;
    if (controllers.empty()) {
      root = "/sys/fs/cgroup", file = "/memory.max", what = "memory.max of the control group";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      root = "/sys/fs/cgroup/memory", file = "/memory.limit_in_bytes";
      what = "memory.limit_in_bytes of the control group";
    } else {
      continue;
    }
    for (;;) {
      take_least(m, cgroup_value(root + (path == "/" ? "" : path) + file), what);
      if (path.empty() || path == "/") break;
      const size_t s = path.rfind('/');
      path = s == 0 || s == std::string::npos ? "/" : path.substr(0, s);
    }
  }
}

}  // namespace

memory_limit address_space_limit() {
  memory_limit m;
  take_rlimit(m, RLIMIT_AS, "the address-space limit RLIMIT_AS");
  take_rlimit(m, RLIMIT_DATA, "the data limit RLIMIT_DATA");
  return m;
}

memory_limit least_memory_limit() {
  memory_limit m = address_space_limit();
  take_cgroup(m);
  return m;
}

int64_t address_space_used() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    long long kb = 0;
    if (std::sscanf(line.c_str(), "VmSize: %lld kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

int32_t threads_within_limit(int32_t request) {
  const memory_limit m = address_space_limit();
  if (m.bytes == 0 || request <= 1) return std::max<int32_t>(1, request);
  // beside the first thread, each takes its library buffer, one buffer for
  // a call of its own, its stack and its arena; room is kept for the arrays
  const int64_t per_thread = 2 * blas_buffer_bytes + thread_extra_bytes;
  const int64_t room = m.bytes - address_space_used() - start_bytes / 2 - blas_buffer_bytes;
  const int64_t more = room > 0 ? room / per_thread : 0;
  return static_cast<int32_t>(std::min<int64_t>(request, 1 + more));
}

void premap_blas_buffers(int32_t nthread) {
  if (address_space_limit().bytes == 0) return;
  std::vector<void*> held;
  for (int32_t k = 0; k < std::max<int32_t>(1, nthread); ++k) held.push_back(blas_memory_alloc(0));
  for (void* b : held) blas_memory_free(b);
}

}  // namespace tvn
