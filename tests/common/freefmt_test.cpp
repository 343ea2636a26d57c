// The "%.17g" text of the element lines of long files, and the lines.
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

std::string printf_line(int32_t a, int32_t b, double v) {
  char t[80];
  std::snprintf(t, sizeof t, "%d %d %.17g\n", a, b, v);
  return t;
}

std::string line(int32_t a, int32_t b, double v) {
  char t[64];
  return std::string(t, element_line(t, a, b, v));
}

TEST(ElementLine, IsPrintfsLineForLevelsOfEveryWidth) {
  // the widths where the digits of a level change, and the largest levels
  const std::vector<int32_t> levels = {0, 1, 9, 10, 99, 100, 1000, 9999, 10000, 99999, 100000, 1000000,
                                       9999999, 10000000, 99999999, 100000000, 100000001, 999999999,
                                       1000000000, 2147483647, -1, -100000000};
  for (int32_t a : levels)
    for (int32_t b : levels) EXPECT_EQ(line(a, b, -0.5), printf_line(a, b, -0.5)) << a << " " << b;
  std::mt19937_64 rng(84);
  int differ = 0;
  for (int i = 0; i < 1000000 && differ < 10; ++i) {
    // levels of 1 to 10 digits, values of an inverse
    const auto a = static_cast<int32_t>(rng() % (int64_t{1} << (1 + rng() % 31)));
    const auto b = static_cast<int32_t>(rng() % 2147483648u);
    const double v = std::ldexp(static_cast<double>(rng() >> 11) / 9007199254740992.0 - 0.5,
                                static_cast<int>(rng() % 40) - 30);
    if (line(a, b, v) != printf_line(a, b, v)) {
      ++differ;
      ADD_FAILURE() << "got " << line(a, b, v) << " for " << printf_line(a, b, v);
    }
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace tvn
