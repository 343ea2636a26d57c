// Laid-out lines from format texts. The expected texts were produced by
// gfortran 12 for the same formats and values.
#include "common/fformat.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/freefmt.h"

namespace tvn {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct OneItem {
  const char* fmt;
  // The C++ type of the literal selects the kind of item, so 1 and 1.0 are different cases: 1.0 is
  // refused under (i5), 1 is refused under (f8.2), and 42 under (g12.4) is laid out as an integer.
  FArg arg;
  const char* expect;  // nullptr: the write is refused (fformat_error)
};

// Rows are checked with EXPECT, not ASSERT, so one bad row does not hide those after it; the
// format text is printed to tell which row failed.
void check_table(const std::vector<OneItem>& cases) {
  for (const OneItem& c : cases) {
    if (c.expect == nullptr) {
      EXPECT_THROW(fformat(c.fmt, {c.arg}), fformat_error) << c.fmt;
    } else {
      // Declared outside the macro so that the result outlives it. If the call throws, the text
      // stays empty and the comparison below fails as well.
      std::string got;
      EXPECT_NO_THROW(got = fformat(c.fmt, {c.arg})) << c.fmt;
      EXPECT_EQ(got, c.expect) << c.fmt;
    }
  }
}

// F, E, D, ES, EN, G, I, A, L on one item each: rounding (ties to even on
// exact binary ties), optional leading zero, negative zero, exponent forms
// beyond 99, scale factors, SP, Infinity and NaN by width, asterisks.
TEST(FFormat, SingleEditsAsGfortran) {
  // Some rows traced: 0.125 and 0.375 are exact in binary, so F6.2 meets true ties and takes the
  // even digit, 0.12 and 0.38. F4.3 of 0.5 drops the optional zero to fit .500, and F3.3 has no
  // room even for that. An exponent of 101 pushes out the letter E (0.1000+101) unless e3 reserves
  // three digits. Under 2P, E12.4 puts two digits before the point and three after it: 12.345E+02.
  // Blanks from 5x or t20 appear only if something is written after them.
  check_table({
      {"(f6.2)", -0.001, " -0.00"},
      {"(f6.2)", -0.0, " -0.00"},
      {"(f6.2)", 0.125, "  0.12"},
      {"(f6.2)", 0.375, "  0.38"},
      {"(f6.1)", 0.25, "   0.2"},
      {"(f4.3)", 0.5, ".500"},
      {"(f5.3)", 0.5, "0.500"},
      {"(f3.3)", 0.5, "***"},
      {"(f5.3)", -0.5, "-.500"},
      {"(f4.3)", -0.5, "****"},
      {"(f4.0)", 0.4, "  0."},
      {"(f4.0)", 0.6, "  1."},
      {"(f4.0)", -0.4, " -0."},
      {"(f2.0)", 0.4, "0."},
      {"(f1.0)", 0.4, "*"},
      {"(e10.4)", 0.0, "0.0000E+00"},
      {"(1pe10.3)", 0.0, " 0.000E+00"},
      {"(es10.3)", 0.0, " 0.000E+00"},
      {"(e9.4)", 1234.5, ".1234E+04"},
      {"(e10.4)", 1234.5, "0.1234E+04"},
      {"(e10.4)", -1234.5, "-.1234E+04"},
      {"(e9.4)", -1234.5, "*********"},
      {"(e12.4)", 1e+100, "  0.1000+101"},
      {"(e12.4)", 1e-100, "  0.1000E-99"},
      {"(e12.4e3)", 1e+100, " 0.1000E+101"},
      {"(e12.4e1)", 10000000000.0, "************"},
      {"(e12.4e1)", 1000000000.0, "************"},
      {"(d12.4)", 10000000000.0, "  0.1000D+11"},
      {"(d12.4)", 1e+100, "  0.1000+101"},
      {"(1pe12.4)", 1234.5, "  1.2345E+03"},
      {"(2pe12.4)", 1234.5, "  12.345E+02"},
      {"(-1pe12.4)", 1234.5, "  0.0123E+05"},
      {"(1pd12.4)", 1234.5, "  1.2345D+03"},
      {"(es12.4)", 1234.5, "  1.2345E+03"},
      {"(es12.4)", 0.99999, "  9.9999E-01"},
      {"(en12.4)", 1234.5, "  1.2345E+03"},
      {"(en12.4)", 999.99999, "  1.0000E+03"},
      {"(en12.4)", 0.0012345, "  1.2345E-03"},
      {"(en12.4)", 0.0, "  0.0000E+00"},
      {"(en12.4)", -123456.0, "************"},
      {"(1pf10.3)", 1.2345, "    12.345"},
      {"(-1pf10.3)", 1.2345, "     0.123"},
      {"(g12.4)", 0.0, "   0.000    "},
      {"(g12.4)", 0.1, "  0.1000    "},
      {"(g12.4)", 0.09999, "  0.9999E-01"},
      {"(g12.4)", 0.099996, "  0.1000    "},
      {"(g12.4)", 0.099994, "  0.9999E-01"},
      {"(g12.4)", 9999.4, "   9999.    "},
      {"(g12.4)", 9999.5, "  0.1000E+05"},
      {"(g12.4)", 9999.6, "  0.1000E+05"},
      {"(g12.4)", -9999.4, "  -9999.    "},
      {"(g12.4)", 1.0, "   1.000    "},
      {"(g12.4)", 12.3456, "   12.35    "},
      {"(g12.4)", 1e+30, "  0.1000E+31"},
      {"(g12.4)", -1e-30, " -0.1000E-29"},
      {"(g12.4e3)", 1.0, "  1.000     "},
      {"(g12.4e3)", 1e+30, " 0.1000E+031"},
      {"(1pg12.4)", 1.0, "   1.000    "},
      {"(1pg12.4)", 1e+30, "  1.0000E+30"},
      {"(1pg12.4)", 0.01, "  1.0000E-02"},
      {"(g14.6)", 123456.4, "   123456.    "},
      {"(g14.6)", 999999.6, "  0.100000E+07"},
      {"(g20.8)", 1767000000.123, "      0.17670000E+10"},
      {"(g20.8)", 12345.678, "       12345.678    "},
      {"(g10.4)", -0.0, "-0.000    "},
      {"(g12.0)", 5.0, nullptr},
      {"(g12.1)", 5.0, "      5.    "},
      {"(g12.1)", 0.05, "     0.5E-01"},
      {"(g3.1)", 5.0, "***"},
      {"(f8.2)", 1e+20, "********"},
      {"(e8.2)", 1234.5, "0.12E+04"},
      {"(e6.2)", 1234.5, "******"},
      {"(i5)", 1.0, nullptr},
      {"(f8.2)", 1, nullptr},
      {"(i5)", 123456, "*****"},
      {"(i5)", -1234, "-1234"},
      {"(i5)", -12345, "*****"},
      {"(i5.3)", 7, "  007"},
      {"(i5.3)", -7, " -007"},
      {"(i5.0)", 0, "     "},
      {"(i0)", -123, "-123"},
      {"(i5.5)", -7, "*****"},
      {"(sp,i5)", 7, "   +7"},
      {"(sp,i5)", 0, "   +0"},
      {"(sp,f8.2)", 1.5, "   +1.50"},
      {"(sp,e12.4)", 1.5, " +0.1500E+01"},
      {"(sp,f8.2)", 0.0, "   +0.00"},
      {"(g12.4)", 1.0, "   1.000    "},
      {"(g12.4)", 42, "          42"},
      {"(g12.4)", "abc", "         abc"},
      {"(g12.4)", true, "           T"},
      {"(l3)", false, "  F"},
      {"(l1)", true, "T"},
      {"(a5)", "abcdefg", "abcde"},
      {"(a5)", "ab", "   ab"},
      {"(a)", "ab", "ab"},
      {"(a,5x)", "ab", "ab"},
      {"(a,t20)", "ab", "ab"},
      {"(a,tr20)", "ab", "ab"},
      {"(a,t20,'x',tl15,'y')", "ab", "ab   y             x"},
      {"(a,t1,'x')", "abcd", "xbcd"},
      {"(5x,a)", "ab", "     ab"},
      {"(f0.3)", -1.5, "-1.500"},
      {"(f0.3)", 0.5, ".500"},
      {"(i3,:,' more')", 5, "  5"},
      {"(i3,' more')", 5, "  5 more"},
      {"(f8.3)", inf, "Infinity"},
      {"(f8.3)", -inf, "    -Inf"},
      {"(f3.3)", inf, "Inf"},
      {"(f4.3)", -inf, "-Inf"},
      {"(f2.3)", inf, "**"},
      {"(f9.3)", -inf, "-Infinity"},
      {"(e12.3)", nan, "         NaN"},
      {"(f2.3)", nan, "**"},
      {"(g12.3)", inf, "    Infinity"},
      {"(sp,f9.3)", inf, "+Infinity"},
      {"(e10.3e4)", 1e-300, ".100E-0299"},
      {"(e10.3)", 1e-300, " 0.100-299"},
      {"(e10.3)", 2.2250738585072014e-308, " 0.223-307"},
      {"(e11.3)", 5e-324, "  0.494-323"},
      {"(e10.3)", 9.9996, " 0.100E+02"},
      {"(e10.3)", 0.99996, " 0.100E+01"},
      {"(f10.3)", 999.9996, "  1000.000"},
      {"(i3)", 1.0, nullptr},
  });
}

// Cases found by comparing many random values with gfortran: G near the
// limits between its forms (the double nearest 9.9995 counts as 9.9995),
// zero under kP > 1, EN when rounding carries, scale factors that E cannot
// take, and G whose fixed form ignores the scale factor.
TEST(FFormat, EdgeCasesAsGfortran) {
  // More rows traced: with d = 1, E accepts a scale factor k only for -1 < k < 3, so -1P and 3P
  // are both refused. In (-1p,g7.1e3) the fixed form reserves five trailing blanks for the
  // exponent, which leaves two columns, and 0.4625 becomes .5 with the scale factor ignored.
  // EN15.0 of 99938 rounds 99.938 to 100 and keeps the exponent +03, since 100 is still below
  // 1000.
  check_table({
      {"(2p,e11.3)", 0.0, "  00.00E+00"},
      {"(3p,e10.3)", -0.0, "-000.0E+00"},
      {"(2p,e10.3e4)", 0.0, "**********"},
      {"(sp,g14.4)", 9.9995, "    +10.00    "},
      {"(g12.4e3)", 9.9995, "  10.00     "},
      {"(1p,g9.2e1)", 9.95, "   10.   "},
      {"(2p,g13.5e3)", 0.999995, "  1.0000     "},
      {"(sp,1p,g14.5)", -99.9995, "   -100.00    "},
      {"(2p,g12.6e1)", -99999.95, " -100000.   "},
      {"(-1p,g10.1e3)", -2.3954724070471456, "  -2.     "},
      {"(-1p,g7.1e3)", 0.4625, ".5     "},
      {"(3p,g7.1e4)", 0.09949999999999999, "*******"},
      {"(1p,en15.0)", 99938.0, "       100.E+03"},
      {"(en14.4e3)", -90825942631.67969, " -90.8259E+009"},
      {"(-1p,en11.3e4)", 2785000.0, "2.785E+0006"},
      {"(3p,es15.4e3)", -0.0005100655458211494, "   -5.1007E-004"},
      {"(3p,d8.2)", 5151.4375, "515.D+01"},
      {"(2p,f9.7)", -2128.1875, "*********"},
      {"(-1p,e15.1e3)", 999.9995, nullptr},
      {"(3p,e13.1)", 52688.0, nullptr},
      {"(i0.0)", 0, " "},
      {"(sp,g27.15e2)", -1.8990203130737193e+19, "     -0.189902031307372E+20"},
      {"(1p,g25.17e3)", -122481715365.99792, " -122481715365.99792     "},
      {"(sp,g24.14e2)", 619998189639.305, "    +619998189639.31    "},
      {"(1p,g22.16e3)", -0.1, "**********************"},
      {"(i20)", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  });
}

// The G edit descriptor at the limits of its fixed form, hand-checked:
// 0.1 <= |x| < 10^d after rounding to d digits.
TEST(FFormat, GeneralFormLimits) {
  // The form is chosen after rounding to three digits: 0.0999 stays below 0.1 and takes an
  // exponent, while 0.09996 becomes 0.100 and is fixed. At the upper end 999.4 gives 999., but
  // 999.6 becomes 1000, which is 10^3, and moves to 0.100E+04. The fixed form leaves four blanks
  // where the exponent would stand, so the two forms line up in a column.
  check_table({
      {"(g11.3)", 0.1, "  0.100    "},
      {"(g11.3)", 0.0999, "  0.999E-01"},
      {"(g11.3)", 0.09996, "  0.100    "},
      {"(g11.3)", 999.4, "   999.    "},
      {"(g11.3)", 999.6, "  0.100E+04"},
      {"(g11.3)", 0.0, "   0.00    "},
      {"(g11.3)", -0.5, " -0.500    "},
      {"(g11.3)", -1e300, " -0.100+301"},
      {"(g11.3)", 1e-300, "  0.100-299"},
      {"(g11.3)", 5e-324, "  0.494-323"},
  });
}

// Fields of values in the units of the data, hand-checked: the same
// digits at any size and sign, and a blank before every value, where G's
// exponent form fills its field and F's loses the value.
TEST(FFormat, FieldsOfEverySizeAndSign) {
  struct {
    double v;
    // Six significant digits, with one digit before the point in the exponent form: -1234567 gives
    // -1.23457E+06 where G13.6 would give -0.123457E+07 and fill all 13 columns.
    const char* gs;  // edit_gs(v, 13, 6)
    // Fixed with two decimals where that shows the value and leaves a blank, otherwise an exponent
    // form with three decimals. -1234567.00 takes 11 of the 13 columns and stays fixed;
    // -123456789.00 takes all 13 and changes form.
    const char* fe;  // edit_fe(v, 13, 2)
  } cases[] = {
      {12.34567, "  12.3457    ", "        12.35"},
      {-12.34567, " -12.3457    ", "       -12.35"},
      {0.39, " 0.390000    ", "         0.39"},
      {0.0999, "  9.99000E-02", "         0.10"},  // F to two digits
      {0.0049, "  4.90000E-03", "    4.900E-03"},  // F13.2 would show 0.00
      {4.39e-6, "  4.39000E-06", "    4.390E-06"},
      {-4.39e-6, " -4.39000E-06", "   -4.390E-06"},  // G13.6: -0.439000E-05, no blank
      {-1234567.0, " -1.23457E+06", "  -1234567.00"},
      {-123456789.0, " -1.23457E+08", "   -1.235E+08"},  // F13.2 would fill the field
      {999999.4, "  999999.    ", "    999999.40"},
      {0.0, "  0.00000    ", "         0.00"},
      {-2.5e-300, " -2.50000-300", "   -2.500-300"},
  };
  for (const auto& c : cases) {
    // Adds the value to the failure messages of both comparisons, which carry no text of their
    // own.
    SCOPED_TRACE(c.v);
    EXPECT_EQ(edit_gs(c.v, 13, 6), c.gs);
    EXPECT_EQ(edit_fe(c.v, 13, 2), c.fe);
  }
}

// The E form of edit_fe in a field too narrow for it and its blank: widened
// to its own length, the digits kept (no asterisks).
TEST(FFormat, FieldTooNarrowForTheEFormIsWidened) {
  // The fixed form fits here, so the width of 10 is kept.
  EXPECT_EQ(edit_fe(0.4, 10, 6), "  0.400000");
  // The digits 1.2345679E-08 take 13 columns and the blank one more, so the result has 14 columns
  // although 10 were asked for. Code that lines up such fields cannot count on the requested
  // width.
  EXPECT_EQ(edit_fe(1.23456789e-8, 10, 6), " 1.2345679E-08");    // F10.6: 0.000000
  EXPECT_EQ(edit_fe(-1.23456789e159, 10, 6), " -1.2345679+159");  // F10.6: asterisks
  // The same 13 columns in a field of 18 are padded with five blanks; widening happens only when
  // the field is too small.
  EXPECT_EQ(edit_fe(4e-8, 18, 6), "     4.0000000E-08");          // fits
  // -4.390E-06 is exactly 10 columns long, so the leading blank alone makes the result 11.
  EXPECT_EQ(edit_fe(-4.39e-6, 10, 2), " -4.390E-06");             // ES10.3 fills the field
}

// F and G fields up to 128 columns are edited by a path of their own, wider
// ones by the general rules: a narrow field must be the wide one's text
// fitted into it (the optional zero before the point dropped first), across
// signs, magnitudes, ties and decimals.
std::string fitted(const std::string& wide, int w, int trailing) {
  // The wide text must hold at least one character that is not blank. Example with 0.500 and no
  // trailing blanks: a width of 5 returns it as it is, 4 returns .500, and 3 returns three
  // asterisks.
  const size_t b = wide.find_first_not_of(' ');
  std::string core = wide.substr(b, wide.size() - b - static_cast<size_t>(trailing));
  // The trailing blanks of G's fixed form are part of the field and are taken off first. With four
  // of them, a field of 5 has a single column for sign, digits and point.
  const int avail = w - trailing;
  // No column remains for digits, so the whole field turns to asterisks, the reserved blanks
  // included.
  if (avail < 1) return std::string(static_cast<size_t>(w), '*');
  // Steps over a sign, so that -0.500 is recognised as well and shortened to -.500.
  const size_t z = core[0] == '-' || core[0] == '+' ? 1 : 0;
  // The zero goes only if a digit follows the point. The text 0. from a format with no decimals
  // must keep it, or no digit would be left; that is why F1.0 of 0.4 is an asterisk. The cast is
  // needed because isdigit is undefined for negative char values.
  if (static_cast<int>(core.size()) > avail && core.compare(z, 2, "0.") == 0 && core.size() > z + 2 &&
      std::isdigit(static_cast<unsigned char>(core[z + 2])))
    core.erase(z, 1);
  // Measured again after the zero may have gone: -0.500 fits 5 columns as -.500 but not 4.
  if (static_cast<int>(core.size()) > avail) return std::string(static_cast<size_t>(w), '*');
  return std::string(static_cast<size_t>(avail) - core.size(), ' ') + core +
         std::string(static_cast<size_t>(trailing), ' ');
}

TEST(FFormat, NarrowFieldsAsWideOnes) {
  // exact binary ties at some decimal (to even), values next to the rounding
  // limits, large and tiny magnitudes
  std::vector<double> values{0.0, -0.0, 0.5, -0.5, 0.125, 0.375, 1.5, 2.5, -3.5, 0.0625, 1.0078125, 2.00048828125,
                             9.9995, 99.99995, 0.099995, 1e-7, -3.7e-5, 123456.789, -987654321.125,
                             4503599627370495.5, 9007199254740991.0, 9007199254740993.0, 1e15, 4.5e20,
                             92233720368.54775807, 5e-324, 1e-30, 1e300};
  // A fixed seed gives the same values on every run, so a failure can be repeated. It must not be
  // zero, since the shifts and exclusive ors below would then yield zero for ever.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 1000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Dropping 11 bits leaves 53, as many as a double holds, and the divisor is 2^53. The quotient
    // is therefore exact and lies in [0, 1).
    const double m = static_cast<double>(x >> 11) / 9007199254740992.0;
    // The lowest bit gives the sign, and x % 19 - 9 a power of ten from -9 to 9.
    values.push_back((x & 1 ? -1 : 1) * m * std::pow(10.0, static_cast<int>(x % 19) - 9));
  }
  for (const double v : values)
    for (int d = 0; d <= 18; ++d) {
      // A width of 200 is above the limit of 128 and so takes the general path. 1e300 does not fit
      // even there; its asterisks pass through fitted and come out as asterisks of the narrow
      // width.
      const std::string wide_f = edit_f(v, 200, d);
      // Widths start at 1 so that the asterisks, the dropped zero and the plain fit are all
      // reached for the same value.
      for (int w = 1; w <= 24; ++w) {
        const std::string f = "f" + std::to_string(w) + "." + std::to_string(d);
        EXPECT_EQ(edit_f(v, w, d), fitted(wide_f, w, 0)) << v << " F" << w << '.' << d;
        EXPECT_EQ(fformat("(" + f + ")", {v}), fitted(wide_f, w, 0)) << v << " F" << w << '.' << d;
        // The wide text is made anew with the plus sign, which takes a column and can turn a value
        // that fitted into asterisks.
        EXPECT_EQ(fformat("(sp," + f + ")", {v}), fitted(edit_f(v, 200, d, 0, true), w, 0)) << v << " SP F" << w;
      }
      // G with no decimals is refused for a real, so there is nothing to compare.
      if (d < 1) continue;
      const std::string wide_g = edit_g(v, 200, d);
      // Four blanks at the end mark the fixed form; the exponent form ends in a digit.
      const int trailing = wide_g.ends_with("    ") ? 4 : 0;
      for (int w = 1; w <= 24; ++w) {
        const std::string g = edit_g(v, w, d);
        // The direct call and the format text must agree at every width tested, whichever form was
        // chosen.
        EXPECT_EQ(fformat("(g" + std::to_string(w) + "." + std::to_string(d) + ")", {v}), g) << v << " G" << w;
        if (trailing == 0) continue;  // exponent form: one path at every width
        EXPECT_EQ(g, fitted(wide_g, w, trailing)) << v << " G" << w << '.' << d;
      }
    }
}

struct Records {
  const char* fmt;
  std::vector<FArg> args;
  // One text per record. An empty last entry is a record that was begun but got nothing: (i3/i3)
  // with three items writes the third on line three, and its slash then opens an empty fourth.
  std::vector<std::string> expect;
};

// Repeat counts, groups, "/", ":", reversion to the last top-level group
// (with its repeat count, the scale factor kept), tabs and literals.
TEST(FFormat, RecordsAsGfortran) {
  // Reversion traced for (i2,2(i3,(i1,i2))) with 1 to 9: the first pass uses seven items, then
  // output resumes at the group with repeat count 2, not at the inner one, and 8 and 9 go to i3
  // and i1. Without items left, writing runs on to the next data descriptor or colon, so
  // (3(i2,",")) ends in a comma after 2 but the colon variant has none after 4. tl2 moves back two
  // columns and overwrites, 777 becoming 7ab; tl9 stops at column 1.
  const std::vector<Records> cases = {
      {"(a,2(i3))", {"a", 1, 2, 3, 4, 5}, {"a  1  2", "  3  4", "  5"}},
      {"(i3/i3)", {1, 2, 3}, {"  1", "  2", "  3", ""}},
      {"(i3,/,\"x\",i3)", {1}, {"  1", "x"}},
      {"(i3,/,5x,i3)", {1}, {"  1", ""}},
      {"(/i3)", {}, {"", ""}},
      {"(2(i2,1x),/)", {1, 2, 3}, {" 1  2", "", " 3"}},
      {"(1x,3g12.4)",
       {1.0, 2.5, -3.0, 1e10, 0.05, 123.456, 0.0},
       {"    1.000       2.500      -3.000    ", "   0.1000E+11  0.5000E-01   123.5    ",
        "    0.000    "}},
      {"(i2,(i3,i4))", {1, 2, 3, 4, 5, 6}, {" 1  2   3", "  4   5", "  6"}},
      {"((i2),(i3))", {1, 2, 3, 4, 5}, {" 1  2", "  3", "  4", "  5"}},
      {"(i2,2(i3,(i1,i2)))", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {" 1  23 4  56 7", "  89"}},
      {"(1p,e10.3,(e10.3))", {1.0, 2.0, 3.0}, {" 1.000E+00 2.000E+00", " 3.000E+00"}},
      {"(3(i2,:,\",\"))", {1, 2, 3, 4}, {" 1, 2, 3,", " 4"}},
      {"(3(i2,\",\"))", {1, 2}, {" 1, 2,"}},
      {"(i2,t10,\"x\",t5,i2)", {1, 2}, {" 1   2   x"}},
      {"(sp,i3,s,i3,sp,i3,ss,i3)", {1, 2, 3, 4}, {" +1  2 +3  4"}},
      {"(a,t52,'=',g14.6)",
       {"Log likelihood", -1234.5678},
       {"Log likelihood                                     =  -1234.57    "}},
      {"(a25,':',1x,a)", {"Data file", "\"x.dat\""}, {"                Data file: \"x.dat\""}},
      {"(2/)", {}, {"", "", ""}},
      {"(i3,2/,i3)", {1, 2}, {"  1", "", "  2"}},
      {"(\"a\"/)", {}, {"a", ""}},
      {"(3x)", {}, {""}},
      {"(i3,3x)", {7}, {"  7"}},
      {"(i3,3x,:,\"x\")", {7}, {"  7"}},
      {"(i3,' more')", {}, {""}},
      {"('abc',i3,' more')", {}, {"abc"}},
      {"(i3,tl2,\"ab\")", {777}, {"7ab"}},
      {"(i3,tl9,\"ab\")", {777}, {"ab7"}},
      {"(\"ab\"\"c\",' d''e')", {}, {"ab\"c d'e"}},
      {"(2p,f8.2,-2p,f8.2,0p,f8.2)", {1.5, 1.5, 1.5}, {"  150.00    0.02    1.50"}},
      {"(e12.4,2pe12.4)", {1.5, 1.5}, {"  0.1500E+01  15.000E-01"}},
      {"(1pe12.4,e12.4,0pe12.4)", {1.5, 1.5, 1.5}, {"  1.5000E+00  1.5000E+00  0.1500E+01"}},
      {"(d10.3, 1pd10.3, es10.3e3)", {1.5, 1.5, 1.5}, {" 0.150D+01 1.500D+001.500E+000"}},
      {"(l5,l1,a1,a3)", {true, false, "xyz", "xy"}, {"    TFx xy"}},
      {"(f12.10,e20.12)", {0.1f, 0.1f}, {"0.1000000015  0.100000001490E+00"}},
      {"(i5.3,i3.3,i2.0)", {12345, -1, 0}, {"12345***  "}},
      {"(4x,\"a\",tr2,\"b\",x,\"c\")", {}, {"    a  b c"}},
      {" ( I 3 , 2 X , F 6 . 2 )  ", {5, 1.5}, {"  5    1.50"}},
  };
  for (const Records& c : cases) {
    std::vector<std::string> got;
    EXPECT_NO_THROW(got = fformat_lines(c.fmt, c.args)) << c.fmt;
    EXPECT_EQ(got, c.expect) << c.fmt;
  }
  // Records are joined by line breaks with none at the end, and exactly two items open no third
  // record.
  EXPECT_EQ(fformat("(i3/i3)", {1, 2}), "  1\n  2");
  // The tab goes to column 999999 and i2 fills that column and the next, which makes 1000000
  // characters.
  EXPECT_EQ(fformat_lines("(t999999,i2)", {1})[0].size(), 1000000u);
  // One parsed format lays out several lines; the second call must start afresh at the first
  // column and the first descriptor.
  const FFormat f("(1x,i4,f8.3)");
  EXPECT_EQ(f.line({12, 0.5}), "   12   0.500");
  EXPECT_EQ(f.line({-1, -2.0}), "   -1  -2.000");
}

// Bad format texts, items the descriptors cannot write, formats that give
// no descriptor for the items, absurd sizes: refused with a reason, never a
// crash or an endless loop.
// Free-format reals of long files: the shortest text, which reads back
// exactly.
TEST(FFormat, ShortestRealsReadBackExactly) {
  std::string line;
  for (double v : {51.0, -0.1, 1.0 / 3, 6.02214076e23, -2.5e-300, 123456789.125}) append_real(line, v);
  // A blank goes before each value, including the first, and 51 is written without a point. The
  // ninth character is the blank of the third value.
  EXPECT_EQ(line.substr(0, 9), " 51 -0.1 ");
  std::istringstream in(line);
  for (double v : {51.0, -0.1, 1.0 / 3, 6.02214076e23, -2.5e-300, 123456789.125}) {
    double x = 0;
    in >> x;
    // Exact equality is intended: a tolerance would let a lost last digit of 1/3 go unnoticed.
    EXPECT_EQ(x, v);
  }
}

TEST(FFormat, RefusedFormats) {
  // These must already fail in the constructor, before there are items to write: unbalanced or
  // surplus parentheses, empty list entries, unknown letters, missing or oversized numbers, repeat
  // counts of zero or on tabs and literals, and groups nested too deeply.
  for (const char* bad :
       {"i5", "(i5", "(i5))", "(i5) x", "(,i5)", "(i5,)", "(i5,,i3)", "(q5)", "(f8)", "(e10)",
        "(g0)", "(i)", "(l)", "(t0,i2)", "(tl,i2)", "(0i5)", "(0x)", "(2t5)", "(3'ab')",
        "(p,f5.1)", "(-i5)", "(5hhello)", "('abc)", "(bq)", "(f9999999.2)", "(e12.4e10)",
        "((((((((((((((((((((((((((((((((((i1))))))))))))))))))))))))))))))))))"}) {
    EXPECT_THROW(FFormat{bad}, fformat_error) << bad;
  }
  EXPECT_THROW(fformat("('no data')", {1}), fformat_error);
  // Reversion goes back to the last group, ('x'), and not to i3. That group takes no item, so
  // without a refusal the second item would be tried for ever.
  EXPECT_THROW(fformat("(i3,('x'))", {1, 2}), fformat_error);
  EXPECT_THROW(fformat("(a)", {1.0}), fformat_error);
  EXPECT_THROW(fformat("(l2)", {1}), fformat_error);
  EXPECT_THROW(fformat("(g12)", {1.0}), fformat_error);
  // 100 times 1000000 blanks would put the integer behind 10^8 columns.
  EXPECT_THROW(fformat("(100(1000000x),i1)", {1}), fformat_error);
  // Nested repeats multiply to 10^12 rounds. The literal would grow one record and the slash below
  // the number of records, while sp writes nothing at all, so a limit on output size alone would
  // not end that case.
  EXPECT_THROW(fformat("(1000000(1000000('abc')))", {}), fformat_error);
  EXPECT_THROW(fformat("(1000000(1000000(/)))", {}), fformat_error);
  EXPECT_THROW(fformat("(1000000(1000000(sp)))", {}), fformat_error);
  // Caught by hand because the message is examined too. The first integer suits i3 and the second
  // does not suit f8.2, so the reason must name item 2, counted from 1.
  try {
    fformat("(i3,f8.2)", {1, 2});
    ADD_FAILURE() << "no refusal";
  } catch (const fformat_error& e) {
    EXPECT_NE(std::string(e.what()).find("item 2"), std::string::npos) << e.what();
  }
}

// A user's format text: only numeric, positioning and mode descriptors.
TEST(FFormat, CheckOfOutsideFormats) {
  for (const char* ok : {"(i8,3f10.3)", "(1x,i3,2(1pe12.4,2x),/,t5,g14.6)", "(sp,3es12.4e3,:,tl3)",
                         "(f8.2)                                           ", "(bn,en12.3,d10.2)",
                         "(2(i5,tr1),i0,f0.2)"}) {
    // Starts out non-empty to show that a successful check clears the reason.
    std::string why = "x";
    EXPECT_TRUE(fformat_check(ok, &why)) << ok << ": " << why;
    EXPECT_EQ(why, "");
  }
  // Besides text, logical and literal descriptors, (10x) and () are refused: they contain no
  // descriptor that could take a number.
  for (const char* bad : {"(a10,f8.2)", "(i3,'%s%n')", "(l2,i3)", "(10x)", "(i3", "f8.2", "(g12.4,a)",
                          "(i3,\"x\")", "(5hhello,i3)", "()"}) {
    std::string why;
    EXPECT_FALSE(fformat_check(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  // The reason is optional; a null pointer must still give the verdict.
  EXPECT_FALSE(fformat_check("(a)", nullptr));
}

// List-directed items of gfortran: a blank and a field of 25 (REAL(8)) or
// 16 (REAL(4)) columns.
TEST(FreeFormat, RealItemsAsListDirected) {
  // Reals have 17 significant digits and are fixed for 0.1 <= |x| < 10^17. The neighbours made by
  // nextafter test both limits: the double just below 0.1 already has an exponent, and the one
  // just below 1e17 is still written out. In the fixed form, five blanks replace an exponent such
  // as E-002.
  const std::vector<std::pair<double, std::string>> d = {
      {1.0, "   1.0000000000000000     "},
      {0.0, "   0.0000000000000000     "},
      {-1.0, "  -1.0000000000000000     "},
      {-0.0, "  -0.0000000000000000     "},
      {0.1, "  0.10000000000000001     "},
      {std::nextafter(0.1, 0.0), "   9.9999999999999992E-002"},
      {0.09999, "   9.9989999999999996E-002"},
      {123456789012345678.0, "   1.2345678901234568E+017"},
      {1e16, "   10000000000000000.     "},
      {std::nextafter(1e17, 0.0), "   99999999999999984.     "},
      {std::nextafter(1e16, 0.0), "   9999999999999998.0     "},
      {1e17, "   1.0000000000000000E+017"},
      {1e-300, "   1.0000000000000000E-300"},
      {1e300, "   1.0000000000000001E+300"},
      {-2.5e-5, "  -2.5000000000000001E-005"},
      {3.141592653589793, "   3.1415926535897931     "},
      {1e15, "   1000000000000000.0     "},
      {2.5e-310, "   2.5000000000000171E-310"},
      {1.7976931348623157e308, "   1.7976931348623157E+308"},
      {inf, "                  Infinity"},
      {-inf, "                 -Infinity"},
      {nan, "                       NaN"},
  };
  for (const auto& [v, s] : d) EXPECT_EQ(ff_item(v), s) << v;
  // Single precision has nine digits and changes form at 0.1 and 10^9: the float below 1e9 is
  // 999999936, still fixed. The digits are those of the float itself, so 0.1f shows 0.100000001.
  const std::vector<std::pair<float, std::string>> f = {
      {1.0f, "    1.00000000    "},
      {0.0f, "    0.00000000    "},
      {-1.0f, "   -1.00000000    "},
      {0.1f, "   0.100000001    "},
      {0.0999f, "    9.98999998E-02"},
      {1e8f, "    100000000.    "},
      {1e9f, "    1.00000000E+09"},
      {std::nextafter(1e9f, 0.0f), "    999999936.    "},
      {std::nextafter(0.1f, 0.0f), "    9.99999940E-02"},
      {3.1415926f, "    3.14159250    "},
      {-2.5e-5f, "   -2.49999994E-05"},
      {3.40282347e38f, "    3.40282347E+38"},
  };
  // The texts in this table have 18 columns, one blank more than the item with its blank and field
  // of 16, so the first is cut off.
  for (const auto& [v, s] : f) EXPECT_EQ(ff_item(v), s.substr(1)) << v;
  // A text item gets one blank before it, the real keeps its five trailing blanks, and the integer
  // is set to the right of its own field.
  EXPECT_EQ(ff("x =", 2.5, 7), " x =   2.5000000000000000                7");
}

TEST(FreeFormat, SingleFields) {
  EXPECT_EQ(fmt_i(-42, 5), "  -42");
  EXPECT_EQ(fmt_i(123456, 5), "*****");
  EXPECT_EQ(fmt_i(0, 1), "0");
  EXPECT_EQ(fmt_i(-1, 1), "*");
  EXPECT_EQ(fmt_i(-12345, 6), "-12345");
  EXPECT_EQ(fmt_i(-123456, 6), "******");
  EXPECT_EQ(fmt_i(2147483647, 16), "      2147483647");
  // The smallest 64-bit integer has no positive counterpart in its type, so its digits cannot come
  // from simple negation. It needs 20 columns: 21 leaves one blank, and 19 gives asterisks.
  EXPECT_EQ(fmt_i(INT64_MIN, 21), " -9223372036854775808");
  EXPECT_EQ(fmt_i(INT64_MIN, 19), "*******************");
  // A width of 0 means as many columns as the number needs.
  EXPECT_EQ(fmt_i(INT64_MAX, 0), "9223372036854775807");
  // The third argument is the least number of digits, filled with zeros; -1 in the next case adds
  // none, and 0 turns the value zero into blanks.
  EXPECT_EQ(edit_i(7, 4, 3), " 007");
  EXPECT_EQ(edit_i(7, 4, -1, true), "  +7");
  EXPECT_EQ(edit_i(0, 3, 0), "   ");
  EXPECT_EQ(fmt_f(2.345, 8, 1), "     2.3");
  EXPECT_EQ(fmt_f(-0.25, 4, 2), "-.25");
  // 0.12345 is a tie at four digits, as 1234.5 is exact in binary, and goes to the even .1234; the
  // zero is dropped to fit 10 columns.
  EXPECT_EQ(fmt_e(-1234.5, 10, 4), "-.1234E+04");
  // Ten digits before the point exceed the eight allowed, hence the exponent form; -999 below
  // stays fixed.
  EXPECT_EQ(fmt_g(1767000000.123, 20, 8), "      0.17670000E+10");
  EXPECT_EQ(fmt_g(-999.0, 20, 8), "      -999.00000    ");
  EXPECT_EQ(fmt_g(0.5, 16, 6), "    0.500000    ");
}

}  // namespace
}  // namespace tvn
