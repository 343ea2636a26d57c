// A small reproducible random-number generator for the data of test models:
// xorshift64, uniform on (0, 1), and normal deviates by Box-Muller.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tvn::test {

struct xorshift {
  uint64_t seed;
  explicit xorshift(uint64_t s) : seed(s) {}
  double uni() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return (static_cast<double>(seed >> 11) + 0.5) / 9007199254740992.0;
  }
  double gauss() { return std::sqrt(-2 * std::log(uni())) * std::cos(6.283185307179586 * uni()); }
  // n normal deviates.
  std::vector<double> gauss_vector(int n) {
    std::vector<double> x(static_cast<size_t>(n));
    for (double& v : x) v = gauss();
    return x;
  }
};

}  // namespace tvn::test
