// The iterate line on the screen, the record of "Iterates" with its
// decimals by the size of the values, and the table of old and new values.
#include <string>
#include <vector>

#include "common/records.h"
#include "estimation/iterlog.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

// Each test calls the printing routine with hand-picked numbers and compares fixed-width text, so
// a changed column width or decimal rule shows up as a string mismatch. The routine reads its
// labels and several columns from global records, which the tests set before the call.
class IterLogTest : public test::TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    start_clocks();
    options.emalgorithm = false;
    // These values come back in the expected record of RecordLayout: alpha as 1.0000, tau as
    // 0.50000 and ncall as 17.
    aireml_terms.alpha = 1;
    aireml_terms.tau = 0.5;
    likelihoods.ncall = 17;
  }
  // the last record of "Iterates"
  std::string record() {
    const std::string t = test::read_file("Iterates");
    // The search starts at size - 2 to step over the newline that ends the file. For "a\nb\n"
    // (size 4) it finds index 1, so the result starts at 2 with length 4 - 2 - 1 = 1, giving "b".
    // With a single record nothing is found and the start is 0.
    const size_t e = t.rfind('\n', t.size() - 2);
    return t.substr(e == std::string::npos ? 0 : e + 1, t.size() - (e == std::string::npos ? 0 : e + 1) - 1);
  }
};

TEST_F(IterLogTest, RecordLayout) {
  // The change column is the first log L minus the second: -1234.5678 + 1240 = 5.4322, written as
  // 5.432 in the record and 5.4322 on the screen.
  print_iterate(3, -1234.5678, -1240.0, 12.3456, 0.0123, -2.5, times.tt0, 0);
  const std::string want = " AI    3     -1234.568     5.432    12.35   0.012300   -2.500  1.0000      0      0   17 0.50000     2";
  // The record is padded with blanks to 120 characters, hence 121 bytes with its newline in the
  // size check below.
  EXPECT_EQ(record(), want + std::string(120 - want.size(), ' '));
  EXPECT_EQ(rtrim(errorlines.errl(1)), want);
  EXPECT_NE(screen_text().find(" *** AI iterate     3  log L =  -1234.56780      D =   5.4322      0.12300E-01  Time        0        0"), std::string::npos)
      << screen_text();
  // appended, never truncated
  print_iterate(4, -1234.0, -1234.5678, 1, 1, 1, times.tt0, 0);
  EXPECT_EQ(test::read_file("Iterates").size(), 2 * 121u);
}

TEST_F(IterLogTest, DecimalsBySizeOfValues) {
  struct Row {
    double change, gnorm, pnorm, prox;
    int32_t ncall;
    const char *fchange, *fnorm, *fpnorm, *fprox;
  } rows[] = {
      {0, 0, 0, 0, 1, "  0.000000", "   0.0000", "   0.000000", "   0.0000"},   // iterate 0
      {1000, 1000, 1000, 1000, 1, "    1000.0", "   1000.0", "   1000.000", "   1000.0"},
      {1234.4, 2000, 2000, -1500, 1, "     1234.", "    2000.", "    2000.00", "   -1500."},
      {-2, 50, 50, 50, 1, " -2.000000", "    50.00", "    50.0000", "    50.00"},
      {0.05, 5, 5, 5, 1, "   0.05000", "    5.000", "    5.00000", "    5.000"},
      {0.1, 0.5, 0.5, -0.5, 10000, "   0.10000", "   0.5000", "   0.500000", "-0.500000"},  // 0.1 not above 0.1 single
      {0.5, 0.5, 0.5, -0.5, 1, "    0.5000", "   0.5000", "   0.500000", "  -0.5000"},
  };
  for (const Row& r : rows) {
    likelihoods.ncall = r.ncall;
    // The first log L is built from the wanted change, so the difference is exact only to
    // rounding: -99.9 + 100 falls just below 0.1.
    print_iterate(1, -100 + r.change, -100, r.gnorm, r.pnorm, r.prox, times.tt0, 0);
    const std::string l = record();
    // The offsets follow the record's widths: type 3, number 5 and log L 14 make 22, then fields
    // of 10, 9, 11 and 9. The change is graded by its signed value, so -2 gets six decimals, while
    // -1500 in the last field is graded by magnitude and gets none.
    EXPECT_EQ(l.substr(22, 10), r.fchange) << r.change;
    EXPECT_EQ(l.substr(32, 9), r.fnorm) << r.gnorm;
    EXPECT_EQ(l.substr(41, 11), r.fpnorm) << r.pnorm;
    // This field also depends on ncall: -0.5 has six decimals at 10000 calls but four at 1.
    EXPECT_EQ(l.substr(52, 9), r.fprox) << r.prox;
  }
}

TEST_F(IterLogTest, LabelsTerseAndDerivativeFree) {
  struct Row {
    bool em, px, ai;
    const char *screen, *type;
  } rows[] = {
      {true, true, true, " *** PX round  ", " PX"},
      {true, false, true, " *** EM round  ", " EM"},
      {false, false, true, " *** AI iterate", " AI"},
  };
  for (const Row& r : rows) {
    // The label is compared from position 0, so output of the previous row has to go first.
    clear_screen();
    options.emalgorithm = r.em;
    options.pxem = r.px;
    options.aireml = r.ai;
    // The aireml flag is on in every row, so the first two show that the EM flag takes precedence
    // over it.
    print_iterate(2, -10, -11, 1, 1, 1, times.tt0, 0);
    EXPECT_EQ(screen_text().substr(0, 15), r.screen);
    EXPECT_EQ(record().substr(0, 3), r.type);
  }
  // derivative-free: type, number, log L and change only; terse: no screen line
  clear_screen();
  options.emalgorithm = options.aireml = false;
  options.terse = true;
  // The 9s stand in for the norms and must not appear in the record; the change is -100 + 100.5 =
  // 0.5.
  print_iterate(-2, -100, -100.5, 9, 9, 9, times.tt0, 0);
  EXPECT_EQ(screen_text(), "");
  EXPECT_EQ(rtrim(record()), " DF   -2      -100.000    0.5000");
}

TEST_F(IterLogTest, TableOfOldAndNewValues) {
  estimates.parnames.alloc(3);
  estimates.parnames(1) = "CHOL Z 1 1";
  estimates.parnames(2) = "CHOL A 1 1";
  estimates.parlogs.alloc(3);
  estimates.parlogs(2) = true;
  fixparameters.fixcovparm.alloc(3);
  fixparameters.fixcovparm(1) = true;
  Vec<double> a(3), b(3);
  // Parameter 1 is fixed and has equal values, yet it must still be listed, marked constant.
  a(1) = b(1) = 2;
  a(2) = 0.5;
  b(2) = 0.25;
  print_estimates(a, b);
  EXPECT_EQ(screen_text(), "");  // verbose only
  options.verbose = true;
  print_estimates(a, b);
  const std::string s = screen_text();
  EXPECT_NE(s.find("   1   CHOL Z 1 1       Old =    2.000000     New =    2.000000           constant"), std::string::npos) << s;
  EXPECT_NE(s.find("   2   CHOL A 1 1       Old =   0.5000000     New =   0.2500000      log          \n"), std::string::npos) << s;
  EXPECT_EQ(s.find("   3 "), std::string::npos);  // both values zero
}

}  // namespace
}  // namespace tvn
