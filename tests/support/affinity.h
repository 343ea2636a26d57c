// CPU masks for the tests of the thread count: the first n CPUs of a mask.
#pragma once

#include <sched.h>

namespace tvn::test {

// The first n CPUs of all (n 0: all of them).
inline cpu_set_t first_cpus(const cpu_set_t& all, int n) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int i = 0, taken = 0; i < CPU_SETSIZE && (n == 0 || taken < n); ++i)
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &mask);
      ++taken;
    }
  return mask;
}

}  // namespace tvn::test
