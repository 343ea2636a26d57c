// Clock readings of the run: CPU time, a monotonic 64-bit clock count and the
// calendar clock, at the start of the run, of the current phase and at the
// last reading.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tvn {

struct times_t {
  int64_t rate = 1;                   // counts per second of the clock
  int64_t itstrt = 0;                 // clock count at the start of the run
  int64_t iprev = 0;                  // clock count at the last reading
  double prev = 0;                    // CPU seconds at the last reading
  std::array<double, 3> tt00{};       // [1] CPU seconds, [2] clock count at start; totals at the end
  std::array<double, 3> tt0{};        // [1] CPU seconds at start of the phase, [2] clock count at start
  std::string ddate = "        ";     // date of the last reading, yyyymmdd
  std::array<int32_t, 9> tvals{};     // [1..8] year, month, day, zone (min), hour, minute, second, ms
  std::array<int32_t, 9> tvals0{};    // the same at the start of the run
  double wtim0 = -999;                // calendar reading at start; -999 = not yet taken
  double wtim = 0;                    // calendar seconds since the start at the last reading
};

extern times_t times;

}  // namespace tvn
