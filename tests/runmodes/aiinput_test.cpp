// The AI-matrix files of the sampling run read back: the log likelihood of
// the best point and the size of the model checked (in each file's order),
// both layouts, elements placed by their row and column numbers, and the
// parameterisation lines of "AvInfoParms".
#include "covariance/param.h"
#include "runmodes/sampleai.h"
#include "runmodes_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Order-6 matrices of the two-trait model: the one placed, elements 1..21.
Dense counted() {
  // An order of 6 gives 6 * 7 / 2 = 21 elements; as all differ, any two exchanged make the
  // comparison fail.
  std::vector<double> up;
  for (int e = 1; e <= 21; ++e) up.push_back(e);
  return Dense::from_upper(6, up);
}

// Fixture with the two-trait model in the shared records, whose 6 parameters and best log
// likelihood of -100 are what the files are checked against. A file with that log likelihood and
// order passes both checks, so each test alters just what it is about.
class AiInput : public RunModeTest {
 protected:
  void SetUp() override {
    RunModeTest::SetUp();
    front(kTwoTraits);
    set_nparms();
    covs2parvec_detail::alloc_1stime();
    // One entry for each of the two covariance matrices, counted from 0; read_aipars() fills them
    // from the parameterisation lines.
    estimates.para_form.alloc_b(Bounds{0, 1});
    estimates.xbest = -100.0;
  }
  // Element lines of A in the given order of the upper triangle's elements
  // (by rows when empty), row and column swapped where swap is set.
  static std::string elements(const Dense& A, bool reverse = false, bool swap = false) {
    std::vector<std::string> l;
    // i never exceeds j here, so swapped lines name the lower triangle: element 1,2 is written as
    // "2 1" with the same value.
    for (int i = 1; i <= A.rows(); ++i)
      for (int j = i; j <= A.rows(); ++j) l.push_back(swap ? ff(j, i, A(i, j)) : ff(i, j, A(i, j)));
    if (reverse) std::reverse(l.begin(), l.end());
    std::string t;
    for (const auto& s : l) t += s + "\n";
    return t;
  }
  static Dense unpacked(const std::vector<double>& a, int n) { return Dense::from_upper(n, a); }
};

TEST_F(AiInput, ElementsArePlacedByTheirRowAndColumn) {
  const Dense A = counted();
  for (const bool reverse : {false, true})
    for (const bool swap : {false, true}) {
      // The first line holds the log likelihood alone, so the order of 6 has to come from the row
      // and column numbers of the elements.
      write_file(dir() / "AvInfoCovs", ff(-100.0) + "\n" + elements(A, reverse, swap));
      std::vector<double> a;
      read_aicovs(a);
      EXPECT_EQ(unpacked(a, 6), A) << reverse << swap;
    }
  EXPECT_TRUE(shown(ff("Have read AI matrix COVARIANCES for", 6, " components")));
}

struct LoglCase {
  const char* label;
  double diff;  // log L of the file minus that of "BestPoint"
  bool ok;
};
class LoglOfFiles : public CaseTest<AiInput, LoglCase> {};

// The differences of 5e-5 and 2e-4 lie on either side of the tolerance, and both signs are tried
// because the size of the difference counts, not its direction.
TEST_P(LoglOfFiles, WithinSmallOfTheBestPoint) {
  const LoglCase& c = GetParam();
  const Dense A = counted();
  write_file(dir() / "AvInfoCovs", ff(-100.0 + c.diff) + "\n" + elements(A));
  write_file(dir() / "AvInfoParms",
             ff(-100.0 + c.diff, 6) + "\n" + elements(A) + para_lines({"Cholesky", "Cholesky"}, 2));
  std::vector<double> a;
  // A reader that accepts its file returns normally; the throw after it turns that into exit
  // status 0, to be told from the 1 of a stop.
  const int covs = run([&] {
    read_aicovs(a);
    throw tavrin_exit{0};
  });
  EXPECT_EQ(covs, c.ok ? 0 : 1);
  EXPECT_EQ(shown(" Mismatch in likelihood values!"), !c.ok);
  clear_screen();
  const int pars = run([&] {
    read_aipars(a);
    throw tavrin_exit{0};
  });
  EXPECT_EQ(pars, c.ok ? 0 : 1);
  EXPECT_EQ(shown(" SampleAI: Mismatch in likelihood values!"), !c.ok);
  if (!c.ok) {
    EXPECT_TRUE(logged("These two files must be output from the same run"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoglOfFiles,
                         ::testing::Values(LoglCase{"5e-5 above", 5e-5, true}, LoglCase{"5e-5 below", -5e-5, true},
                                           LoglCase{"2e-4 above", 2e-4, false},
                                           LoglCase{"2e-4 below", -2e-4, false}),
                         named_by([](const LoglCase& c) { return c.label; }));

// Both checks fail: the covariance file reports its log L, the parameter
// file its size.
TEST_F(AiInput, EachFileChecksInItsOwnOrder) {
  // Order 3 against 6 and log likelihood -90 against -100: either alone would stop the run, so the
  // message shown tells which check comes first.
  const Dense B = Dense::from_upper(3, {1, 2, 3, 4, 5, 6});
  write_file(dir() / "AvInfoCovs", ff(-90.0) + "\n" + elements(B));
  std::vector<double> a;
  EXPECT_EQ(run([&] { read_aicovs(a); }), 1);
  EXPECT_TRUE(shown("Mismatch in likelihood values!"));
  // The size is wrong too, but the stop on the likelihood comes before it is looked at.
  EXPECT_FALSE(shown("disagree"));
  clear_screen();
  write_file(dir() / "AvInfoParms", ff(-90.0, 3) + "\n" + elements(B) + para_lines({"Cholesky", "Cholesky"}, 2));
  EXPECT_EQ(run([&] { read_aipars(a); }), 1);
  EXPECT_TRUE(shown(" SampleAI: no. of parameters disagree!"));
  EXPECT_TRUE(shown(ff("  ... value from \"AvInfoParms\"        =", 3)));
  EXPECT_FALSE(shown("Mismatch"));
}

struct OrderCase {
  const char* label;
  std::string text;  // the whole file
  // For a file without a heading this is derived from the elements: 1,3 and 3,3 give 3, although
  // 1,2 and 2,3 are not in the file.
  int32_t n;         // the order reported
};
class OrderOfCovs : public CaseTest<AiInput, OrderCase> {};

TEST_P(OrderOfCovs, OtherThanTheModelStops) {
  const OrderCase& c = GetParam();
  // Both files have the expected log likelihood of -100, which leaves the order as the reason to
  // stop. In the case with a heading, 7 is reported although a single element follows.
  write_file(dir() / "AvInfoCovs", c.text);
  std::vector<double> a;
  EXPECT_EQ(run([&] { read_aicovs(a); }), 1);
  EXPECT_TRUE(shown(" No. of covariance components disagree!")) << screen_text();
  EXPECT_TRUE(shown(ff(" ... from \"AvInfoCovs\"         =", c.n)));
  EXPECT_TRUE(shown(ff(" ... from parameter file/model =", 6)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderOfCovs,
    ::testing::Values(OrderCase{"heading with n + 1", "# sampling\n" + ff(-100.0, 7) + "\n" + ff(1, 1, 1.0) + "\n", 7},
                      // without a heading the order is the largest row or column number
                      OrderCase{"no heading, order 3", ff(-100.0) + "\n" + ff(1, 1, 1.0) + "\n" + ff(1, 3, 0.5) +
                                                           "\n" + ff(2, 2, 1.0) + "\n" + ff(3, 3, 1.0) + "\n",
                                3}),
    named_by([](const OrderCase& c) { return c.label; }));

TEST_F(AiInput, HeadingGivesTheOrder) {
  const Dense A = counted();
  // With the heading the second line gives the order after the log likelihood; the elements follow
  // last to first, starting with 6,6.
  write_file(dir() / "AvInfoCovs", "#  Average information matrix\n" + ff(-100.0, 6) + "\n" + elements(A, true));
  std::vector<double> a;
  read_aicovs(a);
  EXPECT_EQ(unpacked(a, 6), A);
}

struct FaultCase {
  const char* label;
  // The element lines alone; the test puts the heading and a line with the right log likelihood
  // and order before them.
  std::string elements;
  std::string message;
};
class FaultyElements : public CaseTest<AiInput, FaultCase> {};

TEST_P(FaultyElements, StopNamingTheElement) {
  const FaultCase& c = GetParam();
  write_file(dir() / "AvInfoCovs", "#\n" + ff(-100.0, 6) + "\n" + c.elements);
  std::vector<double> a;
  EXPECT_EQ(run([&] { read_aicovs(a); }), 1);
  EXPECT_TRUE(shown(" Some error reading from \"AvInfoCovs\"")) << screen_text();
  EXPECT_TRUE(shown(c.message)) << screen_text();
}

// Lines of a full order-6 triangle less one element, 20 in all. The pair has to be given with the
// row not above the column, as 2,4; with 4,2 nothing would be left out.
std::string all_but(int skip_i, int skip_j) {
  std::string t;
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j)
      if (i != skip_i || j != skip_j) t += ff(i, j, 1.0) + "\n";
  return t;
}

// The repeated and the outside element each come on top of 20 others, so the number of lines is
// the right 21 and a mere count would not find the fault. The repeat is given as 2,1 and reported
// as 1,2, the same element of the symmetric matrix.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultyElements,
    ::testing::Values(FaultCase{"short: the first missing element", all_but(2, 4),
                                ff(" ... trying to read element", 2, 4, " limit=", 6)},
                      FaultCase{"given twice", ff(2, 1, 1.0) + "\n" + all_but(3, 3),
                                ff(" ... element", 1, 2, " given twice")},
                      FaultCase{"outside", ff(1, 7, 1.0) + "\n" + all_but(3, 3),
                                ff(" ... element", 1, 7, " outside the matrix, limit=", 6)}),
    named_by([](const FaultCase& c) { return c.label; }));

TEST_F(AiInput, ParameterisationLinesRead) {
  const Dense A = counted();
  // an empty line between the two lines of the matrices is passed over
  write_file(dir() / "AvInfoParms",
             ff(-100.0, 6) + "\n" + elements(A) + "  \nCholesky T  2  1\n\nOriginal F  1  2\n");
  std::vector<double> a;
  read_aipars(a);
  EXPECT_EQ(unpacked(a, 6), A);
  EXPECT_EQ(estimates.para_form(0), "Cholesky");
  EXPECT_TRUE(estimates.logdiagonals(0));
  // The numbers at the end of the line are stored in the order given, "2 1" as index 2 and then 1,
  // under the matrix number as second subscript.
  EXPECT_EQ(estimates.index(1, 0), 2);
  EXPECT_EQ(estimates.index(2, 0), 1);
  EXPECT_EQ(estimates.para_form(1), "Original");
  EXPECT_FALSE(estimates.logdiagonals(1));
  EXPECT_TRUE(shown(ff("Have read AI matrix PARAMETERS for", 6, " components")));
}

TEST_F(AiInput, MissingParameterisationGivesTheHint) {
  // Either nothing follows the elements, or there is a line for the first matrix and none for the
  // second; both must end in the same hint.
  for (const std::string& after : {std::string(), std::string("  \nCholesky F  1  2\n")}) {
    clear_screen();
    write_file(dir() / "AvInfoParms", ff(-100.0, 6) + "\n" + elements(counted()) + after);
    std::vector<double> a;
    EXPECT_EQ(run([&] { read_aipars(a); }), 1);
    EXPECT_TRUE(shown(" Error reading add. information for --sample from\"AvInfoParms\"")) << screen_text();
    EXPECT_TRUE(shown("  ... try running one more iterate: -c --aireml1"));
  }
}

TEST_F(AiInput, MissingFileNamed) {
  std::vector<double> a;
  EXPECT_EQ(run([&] { read_aicovs(a); }), 1);
  EXPECT_TRUE(shown("\"AvInfoCovs\" cannot be opened for reading")) << screen_text();
}

}  // namespace
}  // namespace tvn::test
