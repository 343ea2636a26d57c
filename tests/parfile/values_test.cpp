// Keyword value readers.
#include "common/ppline.h"
#include "parfile/parfile.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

// Checks the readers that take the next value from the current line. They work on the global
// ppline, where i1 and i2 are the first and last column of the current token, counted from 1; each
// call moves them to the token it reads, so calls one after another walk along the line. The
// helper line must therefore come before the first read, and again wherever a test starts over.
class Values : public TvnTest {
 protected:
  // The current line, positioned on its first token "KEY".
  void line(const std::string& text) {
    ppline.pline = padto(text, 90);
    ppline.i1 = 1;
    ppline.i2 = 3;
  }
};

TEST_F(Values, RealsInEveryFormAndTheColumnsOfTheValue) {
  const struct {
    const char* text;
    double want;
  } cases[] = {{"KEY 0.05", 0.05}, {"KEY 5e-2", 0.05}, {"KEY 1", 1.0}, {"KEY   -2.5D1 more", -25.0}};
  // The last form has a Fortran exponent, -2.5D1 = -25, and a word behind it that must not disturb
  // the value.
  for (const auto& c : cases) {
    line(c.text);
    double r = -9;
    next_r8(r, "hlambda");
    EXPECT_DOUBLE_EQ(r, c.want) << c.text;
  }
  line("KEY   0.05 x");
  double r = 0;
  next_r8(r, "hepsilon");
  // Three letters and three blanks come first, so 0.05 fills columns 7 to 10.
  EXPECT_EQ(ppline.i1, 7);
  EXPECT_EQ(ppline.i2, 10);
  // values one after another
  line("KEY 3 7");
  int32_t a = 0, b = 0;
  next_i4(a, "first");
  next_i4(b, "second");
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(ppline.i1, 7);
  EXPECT_EQ(ppline.i2, 7);
}

// An integer must be a whole token: 2.5 is not truncated and 1x is not read as 1. The variable
// keeps its old value when the read stops.
TEST_F(Values, UnreadableNumbersStopNamingTheKeyword) {
  const char* bad[] = {"KEY 2.5", "KEY abc", "KEY 1x"};
  for (const char* t : bad) {
    clear_screen();
    line(t);
    int32_t i = 4;
    EXPECT_STOP(next_i4(i, "ij8zer"),
                "***** ERROR reading parameter file : Error reading *.par file: value for \"ij8zer\"");
    EXPECT_EQ(i, 4) << t;
  }
  clear_screen();
  line("KEY 0.1.2");
  double r = 0;
  EXPECT_STOP(next_r8(r, "htau"), "value for \"htau\"");
}

TEST_F(Values, MissingValueStopsOnlyWhenRequired) {
  line("KEY");
  int32_t i = 0;
  EXPECT_STOP(next_i4(i, "nsnp"), "Error *.par file: no value for \"nsnp\" - line too short");
  EXPECT_NE(screen_text().find("Current line: KEY\n"), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find("no value for \"nsnp\""), std::string::npos);

  line("KEY");
  double r = 0.25;
  // The last argument makes the value optional. A number then keeps what it held, while a word is
  // set to blanks over its full width, as the next check shows.
  next_r8(r, "wood_eigpc", false);
  EXPECT_EQ(r, 0.25);
  std::string c = "ABCDE";
  line("KEY");
  next_ch(c, 5, "how_poly", true, false);
  EXPECT_EQ(c, "     ");
  // Nothing was found, so the position ends up beyond the 90 columns of the line.
  EXPECT_GT(ppline.i2, 90);

  // the line reader keeps a token that reaches column 90: it is read
  line(std::string(86, 'K') + " 123");
  ppline.i2 = 86;
  i = 7;
  next_i4(i, "mrhs", false);
  EXPECT_EQ(i, 123);
  EXPECT_EQ(ppline.i2, 90);
}

TEST_F(Values, CodeWordsCutThenUpperCased) {
  const struct {
    const char* text;
    int n;
    bool upper;
    const char* want;
  } cases[] = {{"KEY freq", 4, true, "FREQ"},
               {"KEY frequencies", 4, true, "FREQ"},
               {"KEY mixedCase", 7, true, "MIXEDCA"},
               {"KEY ab", 5, false, "ab   "},
               {"KEY ab", 5, true, "AB   "}};
  // The word is cut to n characters, or padded with blanks up to n, and only then upper-cased if
  // asked.
  for (const auto& c : cases) {
    line(c.text);
    std::string v;
    next_ch(v, c.n, "how_center", c.upper);
    EXPECT_EQ(v, c.want) << c.text;
  }
  // a longer variable keeps what lies beyond the first n characters
  line("KEY xy");
  int32_t i = 0;
  double r = 0;
  std::string v = "123456";
  // With n = 3 the token "xy" becomes "XY " and replaces "123", and "456" stays.
  get_nextvar("CH", ppline.i1, ppline.i2, i, 3, 3, r, v, true, "abc", true);
  EXPECT_EQ(v, "XY 456");
}

TEST_F(Values, OtherTypeCodesOnlyPassOverTheToken) {
  line("KEY 2.5x 9");
  int32_t i = 1;
  double r = 2;
  std::string c = "keep";
  // Type codes are matched exactly, so "Ch" is not "CH". An unknown code still moves to the token
  // in columns 5 to 8 but changes no variable and prints nothing.
  for (const char* t : {"xx", "Ch", "i8"}) {
    // Back to the key for each code, or the second pass would land on the 9.
    ppline.i1 = 1;
    ppline.i2 = 3;
    get_nextvar(t, ppline.i1, ppline.i2, i, 4, 4, r, c, true, "name", true);
    EXPECT_EQ(ppline.i1, 5);
    EXPECT_EQ(ppline.i2, 8);
  }
  EXPECT_EQ(i, 1);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(c, "keep");
  EXPECT_EQ(screen_text(), "");
}

TEST_F(Values, NameLengthLimitsTheNameShown) {
  line("KEY");
  int32_t i = 0;
  double r = 0;
  std::string c;
  // The 6 is the length of the name to show, so "No. marker/SNP" appears as "No. ma".
  EXPECT_STOP(get_nextvar("i4", ppline.i1, ppline.i2, i, 1, 6, r, c, true,
                          "No. marker/SNP", true),
              "no value for \"No. ma\" - line too short");
}

}  // namespace
}  // namespace tvn
