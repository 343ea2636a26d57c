// The "%.17g" text of the element lines of long files.
#include "common/freefmt.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tvn {
namespace {

std::string printf_g17(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string g17(double v) {
  char b[40];
  return std::string(b, g17_chars(b, v));
}

TEST(G17Chars, IsPrintfsTextAtTheEdgesOfItsForms) {
  std::vector<double> cases = {
      0.0, -0.0, 1.0, -1.0, 0.1, 0.25, -0.5, 2.0 / 3, 123456789.125, 1e-10, 1e-5, 1e-4, 0.001,
      9007199254740991.0, 9007199254740992.0, 1e15, 1e16, 1e17, 5e-324, 1.7976931348623157e308,
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      // exact ties at the 17th digit (18 digits ending in 5): to even, down and up
      1234567890123456.25, 1234567890123456.75, 2251799813685248.25, 4503599627370495.5,
      // rounded up to the next power of ten
      9.99999999999999999e-3, 0.099999999999999999, 999999.99999999999};
  // powers of ten, where the decimal exponent and the form change, and the
  // doubles beside them
  for (int e = -12; e <= 17; ++e) {
    const double x = std::pow(10.0, e);
    for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)}) {
      cases.push_back(y);
      cases.push_back(-y);
    }
  }
  for (double v : cases) EXPECT_EQ(g17(v), printf_g17(v)) << "value " << printf_g17(v);
}

TEST(G17Chars, IsPrintfsTextForRandomDoublesOfEveryMagnitude) {
  std::mt19937_64 rng(4711);
  int differ = 0;
  for (int i = 0; i < 2000000 && differ < 10; ++i) {
    double v;
    if (i % 3 == 0) {
      // any significand, binary exponents from 2^-40 to 2^60, either sign
      const uint64_t bits = (rng() & 0x800fffffffffffffull) | (static_cast<uint64_t>(1023 - 40 + rng() % 101) << 52);
      v = std::bit_cast<double>(bits);
    } else if (i % 3 == 1) {
      // short decimals, whose text ends in zeros that are dropped
      v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / std::pow(10.0, rng() % 12);
    } else {
      // values as an inverse holds them
      v = std::ldexp(static_cast<double>(rng() >> 11) / 9007199254740992.0 - 0.5, static_cast<int>(rng() % 40) - 30);
    }
    const std::string got = g17(v), want = printf_g17(v);
    if (got != want) {
      ++differ;
      ADD_FAILURE() << "got " << got << " for " << want;
    }
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace tvn
