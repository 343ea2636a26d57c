// Plain numbers are read in place; the values, statuses and columns are
// those of the general route: the correctly rounded value of the decimal,
// integers within their range, anything else handed on.
#include <cstdlib>
#include <random>
#include <string>

#include "common/freeread.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

// Each text is read once as a 4-byte integer. A value past the limits is refused, not wrapped:
// 2147483648 is one above the largest and gives bad, while -2147483648 still fits. In "3*4" the
// first read gives 4, the repeated value, not the count.
TEST(FreeReadPlain, IntegersAndTheirLimits) {
  const struct {
    const char* text;
    ReadStatus st;
    int32_t v;
    size_t col;
  } cases[] = {
      {"  2147483647 ", ReadStatus::ok, 2147483647, 3}, {"-2147483648", ReadStatus::ok, INT32_MIN, 1},
      {"2147483648", ReadStatus::bad, 7, 1},            {"00012,", ReadStatus::ok, 12, 1},
      {"\t-0", ReadStatus::ok, 0, 2},                   {"1.5", ReadStatus::bad, 7, 1},
      {"3*4", ReadStatus::ok, 4, 1},                    {"-", ReadStatus::bad, 7, 1},
      {"+9", ReadStatus::ok, 9, 1},                     {"99999999999999999999", ReadStatus::bad, 7, 1},
      {"12/", ReadStatus::ok, 12, 1},                   {"1e3", ReadStatus::bad, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FreeReader r(c.text);
    // None of the ok cases yields 7, so a refused item that wrote to v would show.
    int32_t v = 7;
    EXPECT_EQ(r.next(v), c.st);
    EXPECT_EQ(v, c.v);
    // Columns count from 1 and point at the item's first character, also for a refused one: two
    // leading blanks give 3, and a tab counts as one column, so "\t-0" gives 2.
    EXPECT_EQ(r.column(), c.col);
  }
  FreeReader r("1, 2 ,3/ 4");
  int32_t a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(r.next(a), ReadStatus::ok);
  EXPECT_EQ(r.next(b), ReadStatus::ok);
  EXPECT_EQ(r.next(c), ReadStatus::ok);
  // The slash after 3 ends the list, so the 4 is not read and d stays out of the sum.
  EXPECT_EQ(r.next(d), ReadStatus::end);
  EXPECT_EQ(a + b + c, 6);
}

TEST(FreeReadPlain, RealsAreTheCorrectlyRoundedDecimal) {
  const struct {
    const char* text;
    ReadStatus st;
    double v;
  } cases[] = {
      {"112.23", ReadStatus::ok, 112.23}, {"-.5", ReadStatus::ok, -0.5},   {"5.", ReadStatus::ok, 5.0},
      {".", ReadStatus::bad, 9.0},        {"-0.0", ReadStatus::ok, -0.0},  {"0.1", ReadStatus::ok, 0.1},
      {"123456789012345.6", ReadStatus::ok, 123456789012345.6},  // 16 digits: the general route
      {"1.0-3", ReadStatus::ok, 1.0e-3},  {"0.000000000000000001", ReadStatus::ok, 1e-18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FreeReader r(c.text);
    double v = 9.0;
    EXPECT_EQ(r.next(v), c.st);
    EXPECT_EQ(v, c.v);
    // -0.0 and 0.0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(v), std::signbit(c.v));
  }
  // random plain decimals of up to 17 digits against strtod
  std::mt19937_64 g(4711);
  for (int k = 0; k < 20000; ++k) {
    // The point falls before digit number point, counted from 0. With point equal to ndig the
    // digit loop never reaches it and the text is a whole number: ndig 3 and point 3 give "123",
    // point 0 gives ".123".
    const int ndig = 1 + static_cast<int>(g() % 17), point = static_cast<int>(g() % (ndig + 1));
    std::string t = g() % 2 ? "-" : "";
    for (int d = 0; d < ndig; ++d) {
      if (d == point) t += '.';
      t += static_cast<char>('0' + g() % 10);
    }
    FreeReader r(t);
    double v = 0;
    ASSERT_EQ(r.next(v), ReadStatus::ok) << t;
    ASSERT_EQ(v, std::strtod(t.c_str(), nullptr)) << t;
    float f = 0;
    // A second reader is needed because r has already consumed the text. The float is compared
    // with strtof, since rounding to double first and then to float can differ in the last bit.
    FreeReader rf(t);
    ASSERT_EQ(rf.next(f), ReadStatus::ok) << t;
    ASSERT_EQ(f, std::strtof(t.c_str(), nullptr)) << t;
  }
}

}  // namespace
}  // namespace tvn
