// Free-format reading of values from text lines.
#include "common/freeread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

namespace tvn {
namespace {

// One table serves both widths: s32 and s64 are the statuses expected for the same text read into
// 4 and 8 bytes. 2147483648 is bad for the first and ok for the second, and 9223372036854775808 is
// one too many for both. A form that only a real may have, such as "1." or "1e3", is refused even
// where its value is whole.
TEST(FreeRead, IntegersAndTheirRange) {
  struct Case {
    const char* text;
    ReadStatus s32, s64;
    int64_t value;
  };
  const Case cases[] = {
      {"0", ReadStatus::ok, ReadStatus::ok, 0},
      {"+17", ReadStatus::ok, ReadStatus::ok, 17},
      {"-007", ReadStatus::ok, ReadStatus::ok, -7},
      {"2147483647", ReadStatus::ok, ReadStatus::ok, 2147483647},
      {"-2147483648", ReadStatus::ok, ReadStatus::ok, -2147483648LL},
      {"2147483648", ReadStatus::bad, ReadStatus::ok, 2147483648LL},
      {"-2147483649", ReadStatus::bad, ReadStatus::ok, -2147483649LL},
      {"9223372036854775807", ReadStatus::bad, ReadStatus::ok, 9223372036854775807LL},
      {"9223372036854775808", ReadStatus::bad, ReadStatus::bad, 0},
      {"1.5", ReadStatus::bad, ReadStatus::bad, 0},
      {"1.", ReadStatus::bad, ReadStatus::bad, 0},
      {"1e3", ReadStatus::bad, ReadStatus::bad, 0},
      {"abc", ReadStatus::bad, ReadStatus::bad, 0},
      {"+", ReadStatus::bad, ReadStatus::bad, 0},
      {"-", ReadStatus::bad, ReadStatus::bad, 0},
      {"+-1", ReadStatus::bad, ReadStatus::bad, 0},
      {"1-", ReadStatus::bad, ReadStatus::bad, 0},
      {"0x10", ReadStatus::bad, ReadStatus::bad, 0},
      {"'5'", ReadStatus::bad, ReadStatus::bad, 0},
      {"", ReadStatus::end, ReadStatus::end, 0},
      {"   ", ReadStatus::end, ReadStatus::end, 0},
      {"/ 5", ReadStatus::end, ReadStatus::end, 0},
      {",5", ReadStatus::null, ReadStatus::null, 0},
  };
  for (const Case& c : cases) {
    // No case has the value -99, so it marks a variable that was left alone.
    int32_t a = -99;
    int64_t b = -99;
    EXPECT_EQ(FreeReader(c.text).next(a), c.s32) << c.text;
    EXPECT_EQ(FreeReader(c.text).next(b), c.s64) << c.text;
    EXPECT_EQ(a, c.s32 == ReadStatus::ok ? c.value : -99) << c.text;  // untouched unless ok
    EXPECT_EQ(b, c.s64 == ReadStatus::ok ? c.value : -99) << c.text;
  }
}

TEST(FreeRead, RealsInFortranForms) {
  // An exponent may start with e, d or q in the cases here, or with a bare sign after the
  // mantissa: "2.5+2" is 2.5 times 10^2, or 250. A value too small for a double is no error, so
  // "1e-400" reads as 0.
  const std::pair<const char*, double> good[] = {
      {"1.5D-3", 1.5e-3},  {"1.E4", 1e4},          {"-.5", -0.5},         {"5", 5.0},
      {"+2.5e+07", 2.5e7}, {"1.0-3", 1e-3},         {"2.5+2", 250.0},      {"1q2", 100.0},
      {".5e1", 5.0},       {"7.", 7.0},             {"0.1", 0.1},          {"-0", -0.0},
      {"1d0", 1.0},        {"000123.4500", 123.45}, {"1e-400", 0.0},       {"4.9e-324", 4.9e-324},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& [t, v] : good) {
    double x = -99;
    EXPECT_EQ(FreeReader(t).next(x), ReadStatus::ok) << t;
    EXPECT_EQ(x, v) << t;
    EXPECT_EQ(std::signbit(x), std::signbit(v)) << t;
  }
  // Two kinds of refusal are mixed here: numbers beyond the range of a double (1e400, -1.8e308)
  // and texts that are no number in this format. The second kind includes forms strtod would take,
  // such as "inf", "NaN" and the hexadecimal "0x1p3", and a number in quotes.
  for (const char* t : {"1e400", "-1.8e308", "e5", ".", "-.", "1.5.2", "1e", "1e+", "1.5-", "inf",
                        "NaN", "Infinity", "1.5x", "--1", "1d5.0", "'2.5'", "0x1p3", "1e5e"}) {
    double x = -99;
    FreeReader r(t);
    EXPECT_EQ(r.next(x), ReadStatus::bad) << t;
    EXPECT_EQ(x, -99) << t;
  }
  float f = 0;
  // The range is that of the variable read into: 3.5e38 fits a double but is above the largest
  // float, about 3.4028e38.
  EXPECT_EQ(FreeReader("3.5e38").next(f), ReadStatus::bad);
  EXPECT_EQ(FreeReader("1e-50").next(f), ReadStatus::ok);
  EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(FreeReader("0.1").next(f), ReadStatus::ok);
  EXPECT_EQ(f, 0.1f);
}

// Reals in the plain decimal forms of data files: the value is the correctly
// rounded one (glibc's strtod), bit for bit, across mantissa lengths,
// exponents, signs, subnormals, zeros and halfway cases.
TEST(FreeRead, PlainDecimalRealsAreCorrectlyRounded) {
  // Hand-picked edge cases. 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to
  // the even one, 9007199254740992. 2.4703282292062328e-324 is just over half the smallest
  // subnormal and must round up to it, not down to 0. "0e999999999" must stay 0 in spite of its
  // exponent.
  std::vector<std::string> toks = {"-0.0", "0e999999999", "9007199254740993", "120.50",
                                   "-1.25E-2", "1e-320", "2.4703282292062328e-324",
                                   "1e-99999999999", "0.30000000000000004", "5.", "-.5e+3"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(17);
  const char* digs = "0123456789";
  for (int k = 0; k < 4000; ++k) {
    std::string t = (rng() % 3 == 0) ? "-" : "";
    // Up to 11 digits before the point and 19 after it, so some mantissas are longer than a 64-bit
    // integer can hold.
    const int ni = static_cast<int>(rng() % 12), nf = static_cast<int>(rng() % 20);
    for (int i = 0; i < ni; ++i) t += digs[rng() % 10];
    // A text without any digit would be bad, so when both counts are 0 a point and one digit are
    // still added. With nf 0 and ni above 0 there is no point at all.
    if (nf > 0 || ni == 0) {
      t += '.';
      for (int i = 0; i < std::max(nf, 1); ++i) t += digs[rng() % 10];
    }
    if (rng() % 2 == 0) {
      t += (rng() % 2 == 0) ? 'e' : 'E';
      // The exponents run from -330 to 309, so together with the mantissas they reach past both
      // ends of the range of a double.
      const int e = static_cast<int>(rng() % 640) - 330;
      // std::to_string writes the minus sign itself but no plus, so the optional plus is added
      // here.
      if (e >= 0 && rng() % 2 == 0) t += '+';
      t += std::to_string(e);
    }
    toks.push_back(t);
  }
  for (const std::string& t : toks) {
    const double want = std::strtod(t.c_str(), nullptr);
    if (std::isinf(want)) continue;  // beyond the range: refused, tested above
    double x = -99;
    ASSERT_EQ(FreeReader(t).next(x), ReadStatus::ok) << t;
    // The bytes are compared because == would let 0.0 pass for -0.0.
    EXPECT_EQ(std::memcmp(&x, &want, sizeof x), 0) << t << " " << x << " " << want;
  }
}

// Separators, null values, repeat counts, "/" and quoted texts.
TEST(FreeRead, ListsOfValues) {
  struct Case {
    const char* text;
    std::vector<std::string> items;  // "<null>" for a null value; the list ends with end
  };
  // A comma right after a value only ends that value, so "1,2," has no null at its end, while in
  // "1,,," each further comma closes one null. A count with nothing after it repeats null, as in
  // "3*". The star makes a count only after digits: "x*3" is plain text. In a quoted text a
  // doubled quote stands for one.
  const Case cases[] = {
      {"1 2,3 , 4\t5\r\n", {"1", "2", "3", "4", "5"}},
      {",5", {"<null>", "5"}},
      {"1,,3", {"1", "<null>", "3"}},
      {"1, ,3", {"1", "<null>", "3"}},
      {"1,2,", {"1", "2"}},
      {"1,,,", {"1", "<null>", "<null>"}},
      {"3*", {"<null>", "<null>", "<null>"}},
      {"2*7 1", {"7", "7", "1"}},
      {"2*, x", {"<null>", "<null>", "x"}},
      {"1 2 / 3", {"1", "2"}},
      {"a/b", {"a"}},
      {"abc 'it''s here' \"q\"\"x\" d,e", {"abc", "it's here", "q\"x", "d", "e"}},
      {"2*'a b'", {"a b", "a b"}},
      {"x*3 a*b", {"x*3", "a*b"}},
  };
  for (const Case& c : cases) {
    // One reader goes through the whole text, as the copies left from a repeat count are handed
    // out by later calls of next.
    FreeReader r(c.text);
    for (const std::string& want : c.items) {
      std::string v;
      const ReadStatus s = r.next(v);
      EXPECT_EQ(status_name(s), std::string(want == "<null>" ? "null" : "ok")) << c.text;
      if (s == ReadStatus::ok) {
        EXPECT_EQ(v, want) << c.text;
      }
    }
    std::string v;
    EXPECT_EQ(r.next(v), ReadStatus::end) << c.text;
    // Asked again, the reader must still answer end, so a caller may call next past the end.
    EXPECT_EQ(r.next(v), ReadStatus::end) << c.text;
  }
  // Refused even as text: a quote that is not closed, characters right behind a closing quote, a
  // count of 0 and a count too large for 4 bytes.
  for (const char* t : {"'abc", "'ab'c", "0*5", "99999999999*5", "3*'x"}) {
    std::string v = "keep";
    EXPECT_EQ(FreeReader(t).next(v), ReadStatus::bad) << t;
    EXPECT_EQ(v, "keep") << t;
  }
  double x = 0;
  // "x" would be fine as a text; it is bad here because a double is asked for.
  FreeReader r("2*1.5 2*x");
  EXPECT_EQ(r.next(x), ReadStatus::ok);
  EXPECT_EQ(r.next(x), ReadStatus::ok);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(r.next(x), ReadStatus::bad);
  EXPECT_EQ(r.next(x), ReadStatus::bad);  // each copy of a bad value is bad
  EXPECT_EQ(r.next(x), ReadStatus::end);
}

TEST(FreeRead, WhereTheBadValueIs) {
  FreeReader r("  12  abc 7");
  int32_t i = 0;
  EXPECT_EQ(r.next(i), ReadStatus::ok);
  EXPECT_EQ(r.column(), 3u);
  EXPECT_EQ(r.next(i), ReadStatus::bad);
  // After a refusal last() gives the item's own text and column() its start, which is what an
  // error message needs: "abc" begins at column 7 of this line.
  EXPECT_EQ(r.last(), "abc");
  EXPECT_EQ(r.column(), 7u);
  EXPECT_EQ(r.next(i), ReadStatus::ok);  // reading goes on after a bad value
  EXPECT_EQ(i, 7);
  // With nothing left, skip reports end just as next does.
  EXPECT_EQ(r.skip(), ReadStatus::end);
}

// read_all replaces what the vector held and stops at the first item that is not ok. The status
// tells why it stopped, with ok meaning that the line was read to its end, and the values before
// that item are kept.
TEST(FreeRead, WholeLines) {
  std::vector<int32_t> iv;
  EXPECT_EQ(read_all("1 2 3", iv), ReadStatus::ok);
  EXPECT_EQ(iv, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(read_all("1 2 x 4", iv), ReadStatus::bad);
  EXPECT_EQ(iv, (std::vector<int32_t>{1, 2}));
  // A null value stops the reading too: 1 is kept and the 3 is not reached.
  EXPECT_EQ(read_all("1,,3", iv), ReadStatus::null);
  EXPECT_EQ(iv, (std::vector<int32_t>{1}));
  // An empty line is ok, not end, and the 1 left from the call before is gone.
  EXPECT_EQ(read_all("", iv), ReadStatus::ok);
  EXPECT_TRUE(iv.empty());
  std::vector<double> dv;
  // 3*0.5 fills three places and 1D2 gives 100; the 9 behind the slash is not read.
  EXPECT_EQ(read_all("3*0.5 1D2 / 9", dv), ReadStatus::ok);
  EXPECT_EQ(dv, (std::vector<double>{0.5, 0.5, 0.5, 100.0}));
  std::vector<int64_t> lv;
  EXPECT_EQ(read_all("5 2147483648*1", lv), ReadStatus::bad);  // repeat count beyond 4 bytes
  EXPECT_EQ(lv, (std::vector<int64_t>{5}));
  std::vector<std::string> sv;
  EXPECT_EQ(read_all("a 'b c' d", sv), ReadStatus::ok);
  EXPECT_EQ(sv, (std::vector<std::string>{"a", "b c", "d"}));
}

}  // namespace
}  // namespace tvn
