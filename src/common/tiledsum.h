// Sums over a range split into tiles of a fixed size, the tiles shared out
// among the threads and their partial sums added in tile order: the result
// is the same for any thread count. And the clearing and copying of a
// large array by the team.
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tvn {

// M sums over i = lo..hi; f(a, b, s) adds the terms of i = a..b into the M
// values s (zero on entry). Tiles of `tile` indices; ranges shorter than two
// tiles run in the calling thread, in the same tiles.
template <size_t M, class F>
std::array<double, M> tiled_sums(int64_t lo, int64_t hi, int64_t tile, const F& f) {
  std::array<double, M> total{};
  if (hi < lo) return total;
  const int64_t ntile = (hi - lo) / tile + 1;
  std::vector<std::array<double, M>> part(static_cast<size_t>(ntile), std::array<double, M>{});
#pragma omp parallel for schedule(dynamic, 1) if (ntile >= 2 && !omp_in_parallel())
  for (int64_t t = 0; t < ntile; ++t) {
    const int64_t a = lo + t * tile;
    f(a, std::min(hi, a + tile - 1), part[static_cast<size_t>(t)]);
  }
  for (const auto& p : part)
    for (size_t m = 0; m < M; ++m) total[m] += p[m];
  return total;
}

// x[0..n-1] set to zero, in chunks shared among the threads (outside a
// parallel region and above a size where it pays).
inline void parallel_zero(double* x, int64_t n) {
  constexpr int64_t chunk = int64_t{1} << 18;
#pragma omp parallel for schedule(static) if (n >= 4 * chunk && !omp_in_parallel())
  for (int64_t a = 0; a < n; a += chunk) std::fill(x + a, x + std::min(n, a + chunk), 0.0);
}

// x[0..n-1] times f into y (f = 1: copied), in chunks shared among the
// threads as parallel_zero.
inline void parallel_copy(const double* x, int64_t n, double* y, double f = 1.0) {
  constexpr int64_t chunk = int64_t{1} << 18;
#pragma omp parallel for schedule(static) if (n >= 4 * chunk && !omp_in_parallel())
  for (int64_t a = 0; a < n; a += chunk) {
    const int64_t b = std::min(n, a + chunk);
    if (f == 1.0) std::copy(x + a, x + b, y + a);
    else
      for (int64_t i = a; i < b; ++i) y[i] = x[i] * f;
  }
}

}  // namespace tvn
