// Line reader, tokeniser, free-format numbers, error reports and limits.
#include <sys/stat.h>

#include <sstream>

#include "parfile/parfile.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

// The line reader works on global state: ppline holds the current line and its switches, and
// set_pline_input tells it which stream to read. The fixture lends it in_, so a test first calls
// feed, then get_pline, and then examines ppline or the column searches that work on it. Columns
// count from 1 and a line is 90 wide.
class Lines : public TvnTest {
 protected:
  void feed(const std::string& text) {
    in_.str(text);
    // Replacing the text does not reset the stream's state flags. An end-of-file mark left by an
    // earlier read would make the new text look empty.
    in_.clear();
    set_pline_input(&in_);
  }
  void TearDown() override {
    // The reader holds the address of a member of this fixture, so it is detached before the
    // fixture is destroyed.
    set_pline_input(nullptr);
    TvnTest::TearDown();
  }
  // Tokens of the current line as "first..last" pairs, from column l on.
  std::string tokens(int l) {
    // next_var takes the column to search from in e and returns the next token in f and e. An end
    // past column 90 means that no token was left; that last pair is kept in the result, so
    // "91..91" closes a normal line.
    std::string s;
    int32_t f = 1;
    int32_t e = l;
    while (true) {
      next_var(f, e);
      s += std::to_string(f) + ".." + std::to_string(e) + " ";
      if (e > 90) return s;
    }
  }
  std::istringstream in_;
};

TEST_F(Lines, CommentsAndBlankLinesAreSkippedAndNotCounted) {
  feed("# note\n\n      \n#x\n");
  int32_t st = 0;
  get_pline(st);
  EXPECT_NE(st, 0);
  // nline counts delivered lines. Comments and blank lines leave it at 0, and running out of input
  // shows in the nonzero status and in skip.
  EXPECT_EQ(ppline.nline, 0);
  EXPECT_TRUE(ppline.skip);
}

TEST_F(Lines, IndentedHashIsADataLineLeftAdjustedAndCapitalised) {
  feed("   # note\n  MODEL  fix   herd\n");
  int32_t st = 0;
  get_pline(st);
  ASSERT_EQ(st, 0);
  // A comment needs its hash in column 1 of the raw line. The first three characters are put in
  // capitals after the left adjustment, here "#", a blank and "n", which gives "# Note".
  EXPECT_EQ(rtrim(ppline.pline), "# Note");
  EXPECT_EQ(ppline.pline.size(), 90u);
  get_pline(st);
  EXPECT_EQ(rtrim(ppline.pline), "MODEL  fix   herd");
  EXPECT_EQ(ppline.nline, 2);
  EXPECT_FALSE(ppline.skip);
  EXPECT_EQ(first_char(), 1);
  EXPECT_EQ(last_char(1), 5);
  // The two blanks after MODEL put "fix" in columns 8 to 10, and three more put "herd" in 14 to
  // 17.
  EXPECT_EQ(tokens(5), "8..10 14..17 91..91 ");
}

TEST_F(Lines, LineReadAheadIsDeliveredNextAsAnyLine) {
  feed("var a 1\n# note\n\n  model x\nend\n");
  int32_t st = 0;
  get_pline(st);
  EXPECT_EQ(pline_number(), 1);
  std::string ahead;
  ASSERT_TRUE(peek_pline(ahead));
  EXPECT_EQ(ahead, "model x");  // as written, left-adjusted
  // Looking ahead twice gives the same line, since peek_pline does not use it up.
  ASSERT_TRUE(peek_pline(ahead));
  EXPECT_EQ(rtrim(ppline.pline), "VAR a 1");  // the current line stays
  EXPECT_EQ(ppline.nline, 1);
  get_pline(st);
  EXPECT_EQ(rtrim(ppline.pline), "MODel x");
  // pline_number counts lines of the input, with the comment and the blank line, so "model x" is
  // number 4. It is only the second line delivered, hence nline is 2.
  EXPECT_EQ(pline_number(), 4);
  EXPECT_EQ(ppline.nline, 2);
  get_pline(st);
  EXPECT_EQ(rtrim(ppline.pline), "END");
  EXPECT_FALSE(peek_pline(ahead));
}

TEST_F(Lines, BlockModeUpperCasesOnlyEnd) {
  feed("end\nendless\nXend\nEnd\n");
  ppline.capital = false;
  // With capital off, names keep their letter case and only a leading "end" is raised, so that the
  // block end is still recognised. The test looks at three letters, not at a word: "endless"
  // becomes "ENDless", while "Xend" is left alone.
  ppline.block_mode = true;
  int32_t st = 0;
  const char* want[] = {"END", "ENDless", "Xend"};
  for (const char* w : want) {
    get_pline(st);
    EXPECT_EQ(rtrim(ppline.pline), w);
  }
  ppline.capital = true;
  get_pline(st);
  EXPECT_EQ(rtrim(ppline.pline), "END");
}

TEST_F(Lines, VerboseEchoesDeliveredLinesOnly) {
  options.verbose = true;
  feed("#c\nANALYSIS UNI\n");
  int32_t st = 0;
  get_pline(st);
  EXPECT_EQ(screen_text(), " **ANALYSIS UNI**\n");
}

// A token reaching column 90 is a token; text beyond column 90 is reported.
TEST_F(Lines, TokenAtColumn90AndDroppedText) {
  // Six letters and 80 blanks fill columns 1 to 86, which puts "abcd" in 87 to 90 and "XYZ" from
  // 91 on.
  std::string rec = "STARTV" + std::string(80, ' ') + "abcdXYZ";  // token in 87..90, XYZ beyond
  feed(rec + "\n");
  int32_t st = 0;
  get_pline(st);
  // The search starts inside STARTV and passes over the rest of that word. After the token in
  // 87..90 nothing is left to scan, so the start stays at 87 and only the end moves to 91.
  EXPECT_EQ(tokens(4), "87..90 87..91 ");
  EXPECT_NE(screen_text().find("text beyond column 90 ignored"), std::string::npos);
  EXPECT_NE(screen_text().find("Dropped : \"XYZ\""), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find("Dropped : \"XYZ\""), std::string::npos);
}

TEST_F(Lines, SmallSearches) {
  ppline.pline = padto("STARTV  file.dat", 90);
  int32_t f = 1, l = 4;
  next_var(f, l);
  EXPECT_EQ(f, 9);
  EXPECT_EQ(l, 16);
  ppline.pline = padto("FIX age(3)", 90);
  EXPECT_EQ(find_char('('), 8);
  ppline.pline = padto("((( x", 90);
  // Brackets in the first three columns, where the keyword stands, are not found; 0 means no
  // match.
  EXPECT_EQ(find_char('('), 0);
  ppline.pline = padto("ANALYSIS MUV   # two traits", 90);
  // The hash is in column 16, so the text ends at 15, with the blanks before the hash still
  // included.
  EXPECT_EQ(end_char(12), 15);
  ppline.pline = padto("ANALYSIS MUV", 90);
  EXPECT_EQ(end_char(12), 12);
  for (char c : std::string(" +-.")) EXPECT_FALSE(is_digit(c));
  EXPECT_TRUE(is_digit('0'));
  std::string s = "abcDe1";
  capitalise(s, 4);
  EXPECT_EQ(s, "ABCDe1");
  capitalise(s, 0);
  EXPECT_EQ(s, "ABCDe1");
  int p = 0, q = 0;
  find2sym("2(0.5)", 6, '(', ')', p, q);
  EXPECT_EQ(p, 2);
  EXPECT_EQ(q, 6);
  find2sym("2)", 2, '(', ')', p, q);
  // Without an opening symbol both positions are 0, although the closing one is present in column
  // 2.
  EXPECT_EQ(p, 0);
  EXPECT_EQ(q, 0);
  EXPECT_EQ(findsym("age(3)   ", 9, '('), 4);
}

TEST_F(Lines, NextDigit) {
  ppline.pline = padto("VAR a 12", 90);
  int32_t f = 1, l = 5, v = 0;
  next_digit(f, l, v);
  EXPECT_EQ(v, 12);
  const std::pair<const char*, const char*> bad[] = {
      {"VAR a -3", "Expect digit !"}, {"VAR a 3x", "Something wrong parsing line !"},
      {"VAR a", "Missing number !"}};
  for (const auto& [line, msg] : bad) {
    clear_screen();
    ppline.pline = padto(line, 90);
    // next_digit changes both columns through its arguments, so they are set again for each line.
    f = 1;
    l = 5;
    EXPECT_STOP(next_digit(f, l, v), msg);
  }
}

TEST_F(Lines, ContinuationLineAtEndOfFileStops) {
  feed("");
  // The trailing "+" promises another line, but the input is empty.
  ppline.pline = padto("FIX herd 1 +", 90);
  EXPECT_STOP(conti_line(), "***** ERROR reading parameter file : Reading continuation line failed !");
  EXPECT_NE(screen_text().find(" Current line : \"FIX herd 1 +\""), std::string::npos);
}

// A number ends at a blank, a comma or a slash, and what follows is not examined: "12 abc" gives
// 12. Blank text gives end, while a leading comma, a stray character or a value too large for the
// type gives malformed.
TEST(FreeNumbers, FirstValueOfAText) {
  int32_t i = 0;
  EXPECT_EQ(free_int("  12 abc", i), NumStatus::ok);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(free_int("3,4", i), NumStatus::ok);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(free_int("-7/", i), NumStatus::ok);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(free_int("   ", i), NumStatus::end);
  for (const char* bad : {"3x", "1.5", "x", ",4", "99999999999", "+"})
    EXPECT_EQ(free_int(bad, i), NumStatus::malformed) << bad;
  double d = 0;
  // The exponent letter may be "d": 1.5d-2 is 0.015.
  EXPECT_EQ(free_real("1.5d-2", d), NumStatus::ok);
  EXPECT_DOUBLE_EQ(d, 0.015);
  EXPECT_EQ(free_real(".5", d), NumStatus::ok);
  EXPECT_DOUBLE_EQ(d, 0.5);
  EXPECT_EQ(free_real("-3", d), NumStatus::ok);
  EXPECT_DOUBLE_EQ(d, -3.0);
  // "inf", "nan" and "0x10" are refused here although strtod would take them, and "1e999" is an
  // error and not infinity.
  for (const char* bad : {"1.2.3", "inf", "nan", "0x10", "1e", "e5", "-", "1e999"})
    EXPECT_EQ(free_real(bad, d), NumStatus::malformed) << bad;
  int32_t two[2] = {0, 0};
  EXPECT_EQ(free_ints(" 2, 1", two, 2), NumStatus::ok);
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 1);
  EXPECT_EQ(free_ints(" 2 x", two, 2), NumStatus::malformed);
  // One value where two are wanted gives end, which keeps a short list apart from a bad one.
  EXPECT_EQ(free_ints(" 2", two, 2), NumStatus::end);
}

class Reports : public TvnTest {};

TEST_F(Reports, ParseErrorQuotesTheLineUnlessSwitchedOff) {
  ppline.pline = padto("PEDS  ped.dat", 90);
  EXPECT_STOP(rdpar_err("Pedigree file already given"),
              " ***** ERROR reading parameter file : Pedigree file already given\n"
              " Current line : \"PEDS  ped.dat\"\n");
  EXPECT_NE(log_text().find(" Current line : \"PEDS  ped.dat\""), std::string::npos);
  clear_screen();
  errorlines.print_curline = false;
  // With the quote switched off, the text after the message follows at once, with no "Current
  // line" between.
  EXPECT_STOP(rdpar_err("Missing covariance matrix"),
              " ***** ERROR reading parameter file : Missing covariance matrix\n Programmed");
}

TEST_F(Reports, LongParseErrorPutsLineAndDescriptionFromColumn52) {
  ppline.pline = padto("FIXVAR", 90);
  EXPECT_STOP(rrdpar_err("something odd"), "***** ERROR encountered when reading parameter file ******");
  const std::string s = screen_text();
  // The label with its quote takes 16 characters, and 35 blanks bring the text to column 52. For
  // the description it is 14 and 37.
  EXPECT_NE(s.find(" Current line: \"" + std::string(35, ' ') + "FIXVAR\"\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" Description: " + std::string(37, ' ') + "something odd\n"), std::string::npos);
  // a long line still fits the 120 columns, whole
  clear_screen();
  // Starting at column 52, 80 characters would run past 120, so the padding is dropped and the
  // line follows the quote directly.
  ppline.pline = padto(std::string(80, 'x'), 90);
  EXPECT_STOP(rrdpar_err("d"), " Current line: \"" + std::string(80, 'x') + "\"\n");
}

TEST_F(Reports, MissingInputFile) {
  test::write_file(dir() / "here.dat", "1\n");
  EXPECT_TRUE(check_filex("DATA", "here.dat", "Data file"));
  EXPECT_EQ(screen_text(), "");
  EXPECT_STOP(check_filex("DATA", "gone.dat", "Data file"),
              " TAVRIN input file specified does not exist/not found\n"
              " Looking for the DATA file \"gone.dat\"\n");
  clear_screen();
  // With a nonzero subset_type a missing data file is reported and false is returned instead of a
  // stop.
  model.subset_type = 1;
  EXPECT_FALSE(check_filex("DATA", "gone.dat", "Data file"));
  EXPECT_NE(screen_text().find("Looking for the DATA file"), std::string::npos);
  // a file that is there but would never end stops the run in every case
  ASSERT_EQ(mkfifo((dir() / "pipe.dat").c_str(), 0600), 0);
  clear_screen();
  EXPECT_STOP(check_filex("DATA", "pipe.dat", "Data file"), " Data file \"pipe.dat\" is a named pipe, not a regular file\n");
  model.subset_type = 0;
  // A missing BEST file returns false even with subset_type back at 0, where a missing DATA file
  // stops.
  EXPECT_FALSE(check_filex("BEST", "BestPoint", "Best point file"));
}

class Limits : public TvnTest {};

TEST_F(Limits, OverrideSetsTheLimitAndReportsIt) {
  ppline.pline = padto("OVERRIDE MAXTRAIT 60", 90);
  // The handler expects i1 and i2 to mark the keyword, columns 1 to 8 for OVERRIDE, and reads the
  // name and value after it. They are set again before the second call.
  ppline.i1 = 1;
  ppline.i2 = 8;
  override_limit();
  EXPECT_EQ(parameters.maxnq, 60);
  EXPECT_EQ(screen_text(), padto(" Override limit: Max. no. of traits", 51) + "=" + fmt_i(60, 13) + "\n");
  EXPECT_NE(log_text().find("Override limit: Max. no. of traits"), std::string::npos);
  ppline.pline = padto("override maxeqns 20000000", 90);
  ppline.i2 = 8;
  override_limit();
  EXPECT_EQ(parameters.maxeqns, 20000000);
}

TEST_F(Limits, BadOverridesStop) {
  const std::pair<const char*, const char*> cases[] = {
      {"OVERRIDE MAXFIX", "OVERRIDE MAXFIX: new value missing or not an integer"},
      {"OVERRIDE MAXFIX 4x", "OVERRIDE MAXFIX: new value missing or not an integer"},
      {"OVERRIDE MAXFIX 0", "OVERRIDE MAXFIX: new value must be at least 1"},
      {"OVERRIDE MAXRAN -2", "OVERRIDE MAXRAN: new value must be at least 1"},
  };
  for (const auto& [line, msg] : cases) {
    clear_screen();
    ppline.pline = padto(line, 90);
    ppline.i1 = 1;
    ppline.i2 = 8;
    EXPECT_STOP(override_limit(), msg);
  }
  // The rejected values have left the limit at its default of 29.
  EXPECT_EQ(parameters.maxfix, 29);
  clear_screen();
  // A name cut to five letters is not recognised, whereas MAXTRA is accepted as well as MAXTRAIT.
  ppline.pline = padto("OVERRIDE MAXFI 40", 90);
  ppline.i2 = 8;
  EXPECT_STOP(override_limit(),
              padto(" Override limit: \"variable name\" not recognised ", 51) + "MAXFI\n OVERRIDE MAXFI 40\n");
}

}  // namespace
}  // namespace tvn
