// The input of the invert-only run: the header line, the order and the
// summary of the input pass, the element lines refused, and the names of
// the result files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runmodes/inv_fixture.h"
#include "runmodes/inverse_only.h"

namespace tvn::test {
namespace {

// The tests give the run small matrix files as literal text and check what it makes of them, on
// the screen and in the files it leaves. Two parts call plain functions with no run at all: the
// judging of a first line and the building of result names. The rest go through the InvTest
// fixture, in the order write the input, run, then look at the status, the screen text and the
// result files. Accepted input must end with status 0 and refused input with status 1. Tables of
// cases drive the first-line and refusal tests, so a new case there is one more entry.
struct FirstLineCase {
  const char* label;
  std::string line;
  first_line_t kind;
};

// A line is data when its first number is whole and positive and no HLAMBDA comes early enough.
// The padded cases fix that limit: after "2" and 21 blanks the word starts at column 23 and still
// makes a header; one blank more and the line counts as data.
const FirstLineCase kFirstLines[] = {
    {"comment", "# inverse of A", first_line_t::header},
    {"log determinant and DENSE", "-12.5 DENSE", first_line_t::header},
    {"element line", "3 3 4.0", first_line_t::data},
    {"zero first", "0 1 1.0", first_line_t::header},
    {"whole but not quite", "2.0000001 1 1", first_line_t::header},
    {"HLAMBDA after a count", "2 HLAMBDA 0.95", first_line_t::header},
    {"HLAMBDA at column 23", "2" + std::string(21, ' ') + "HLAMBDA", first_line_t::header},
    {"HLAMBDA at column 24", "2" + std::string(22, ' ') + "HLAMBDA", first_line_t::data},
    {"HLAMBDA beyond 34 characters", "2 " + std::string(40, ' ') + "HLAMBDA", first_line_t::data},
    {"words", "row col value", first_line_t::unreadable},
    {"empty", "", first_line_t::unreadable},
};

// Needs no files and no run, hence the bare googletest base instead of InvTest.
class FirstLine : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLine, IsJudgedByItsFirst34Characters) {
  EXPECT_EQ(classify_first_line(GetParam().line), GetParam().kind) << GetParam().line;
}

// The labels become test names, so they must stay distinct: googletest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Inversion, FirstLine, ::testing::ValuesIn(kFirstLines),
                         named_by([](const FirstLineCase& c) { return c.label; }));

using InputPass = InvTest;

// A header line is skipped by every reading; an element line first is read
// as data; the summary shows which.
TEST_F(InputPass, HeaderSkippedAndFirstElementLineRead) {
  write_file("h.dat", "# diagonal\n1 1 2.0\n2 2 4.0\n");
  ASSERT_EQ(run({"--invert", "h.dat"}), 0) << screen_text();
  EXPECT_TRUE(shown(inv::f4("   Skip (single) \"header\" line", true))) << screen_text();
  // matrix_of leaves zero where the file has no line, so this holds whether or not the zero
  // off-diagonal element is written.
  EXPECT_TRUE(same_matrix(matrix_of("h.dat.inv", 2), Dense{{0.5, 0}, {0, 0.25}}));

  restart();
  // Row 3 comes first on purpose: were this line taken for a header, only two elements would be
  // read and the order would drop to 2.
  write_file("d.dat", "3 3 4.0\n1 1 2.0\n2 2 5.0\n");
  for (const char* opt : {"--invert", "--invspa"}) {
    // The input written before the loop must outlast this call, as both runs read it.
    restart();
    ASSERT_EQ(run({opt, "d.dat"}), 0) << opt << screen_text();
    EXPECT_TRUE(shown(inv::f2("   No. of elements read  ", 3))) << screen_text();
    EXPECT_TRUE(shown(inv::f4("   Skip (single) \"header\" line", false)));
    const auto d = rows_of("d.dat.diainv");
    ASSERT_EQ(d.size(), 3u);
    // The result is in row order although the input is not: entry 2, counted from 0, is row 3 with
    // 1 / 4.
    EXPECT_DOUBLE_EQ(d[2][1], 0.25) << opt;
  }
}

// The order is the largest index of either column; a matrix whose largest
// row and column differ is only warned about.
TEST_F(InputPass, NotSquareIsAWarningAndTheOrderTheLargestIndex) {
  // Row 3 has an off-diagonal element but no diagonal one, which makes the matrix indefinite
  // (determinant -0.5). A Cholesky option would stop on it, so the run uses the pivoting one.
  write_file("ns.dat", "1 1 2.0\n2 1 1.0\n2 2 2.0\n3 2 0.5\n");
  ASSERT_EQ(run({"--invdjv", "ns.dat"}), 0) << screen_text();
  EXPECT_TRUE(shown(inv::f2("   Max. row no. found    ", 3)));
  EXPECT_TRUE(shown(inv::f2("   Max. column no. found ", 2)));
  EXPECT_TRUE(shown(" Warning: matrix not SQUARE??"));
  EXPECT_EQ(rows_of("ns.dat.diainv").size(), 3u);
}

// The diagonal elements of every second row of a matrix of order n: the
// order its indices give is the most its n / 2 element lines can fill.
std::string every_second_diagonal(int n) {
  std::string t;
  // For n = 4 this gives elements (2,2) and (4,4): two lines, which can fill at most 4 rows. n
  // must be even, or the largest index is n - 1.
  for (int i = 2; i <= n; i += 2) t += std::to_string(i) + " " + std::to_string(i) + " 1\n";
  return t;
}

// With an empty file text no "m.dat" is written. Each string in shown has to appear somewhere on
// the screen.
struct RefusalCase {
  const char* label;
  std::vector<std::string> args;
  std::string file;  // content of "m.dat"
  std::vector<std::string> shown;
};

const std::string kRepeat = "1 1 4\n2 1 2\n2 2 3\n1 2 2\n";
// Defined ahead of kRefusals, which copies both constants during start-up.
const std::vector<std::string> kRepeatLines = {
    "INVERSION: element (2,1) is given more than once in file \"m.dat\"", "... at lines 2 and 4"};

// An element line touches at most two rows, so 3 lines allow order 6 and row 7 is refused; a
// header counts in line numbers but not among element lines. Order 65536 is the smallest whose
// packed triangle, 65536 * 65537 / 2 = 2147516416 elements, exceeds 2147483647. The diverging
// sampler needs its 2000 rounds: with off-diagonal 2 and diagonal 1 the values grow about fourfold
// a round until they overflow. The singular matrix leaves a second pivot of 1 - 1 * 1 = 0, hence
// error code 2.
const RefusalCase kRefusals[] = {
    {"repeat full", {"--invert", "m.dat"}, kRepeat, kRepeatLines},
    {"repeat packed", {"--invlapf", "m.dat"}, kRepeat, kRepeatLines},
    {"repeat rfp", {"--invlapp", "m.dat"}, kRepeat, kRepeatLines},
    {"repeat djv", {"--invdjv", "m.dat"}, kRepeat, kRepeatLines},
    {"repeat eig", {"--inveig", "m.dat"}, kRepeat, kRepeatLines},
    {"repeat sparse", {"--invspa", "m.dat"}, kRepeat, kRepeatLines},
    {"repeat sparse by columns", {"--invspa", "m.dat", "--old"}, kRepeat, kRepeatLines},
    {"repeat gibbs", {"--invspappx100,10,1", "m.dat"}, kRepeat, kRepeatLines},
    {"repeat diagonal",
     {"--invspa", "m.dat"},
     "1 1 4\n2 2 3\n1 1 4\n",
     {"INVERSION: element (1,1) is given more than once", "... at lines 1 and 3"}},
    {"index 0", {"--invert", "m.dat"}, "1 1 4\n0 1 2\n2 2 3\n",
     {"INVERSION: index below 1 in file \"m.dat\"", "... at line 2: row 0, column 1"}},
    {"index 0 sparse", {"--invspa", "m.dat"}, "1 1 4\n2 -1 2\n2 2 3\n",
     {"INVERSION: index below 1 in file \"m.dat\""}},
    {"unreadable first line", {"--invert", "m.dat"}, "row col value\n1 1 4\n",
     {"INVERSION: first line of file \"m.dat\" is neither a header line"}},
    {"value missing", {"--invert", "m.dat"}, "1 1 4\n2 2\n",
     {"ERROR - Reading from file: \"m.dat\"", "line 2 is not an element line"}},
    {"no elements", {"--invspa", "m.dat"}, "# nothing\n", {"INVERSION: no element lines in file \"m.dat\""}},
    {"missing file", {"--invert", "none.dat"}, "", {"INVERSE - Failed to open input file: \"none.dat\""}},
    {"gibbs without a diagonal", {"--invspappx100,10,1", "m.dat"}, "1 1 4\n2 1 1\n3 3 1\n",
     {"approx diags of sparse inverse: no diagonal element in row           2"}},
    {"gibbs burn-in not below the rounds", {"--invspappx100,100,1", "m.dat"}, "1 1 4\n2 2 1\n",
     {"approx diags of sparse inverse: these settings keep no sample"}},
    {"gibbs thinning beyond a chain", {"--invspappx100,10,200", "m.dat"}, "1 1 4\n2 2 1\n",
     {"approx diags of sparse inverse: these settings keep no sample"}},
    {"gibbs small diagonal", {"--invspappx100,10,1", "m.dat"}, "1 1 4\n2 2 1e-9\n",
     {"approx diags of sparse inverse: matrix diag is            2"}},
    {"gibbs diverging", {"--invspappx2000,100,10", "m.dat"}, "1 1 1\n2 1 2\n2 2 1\n",
     {"approx diags of sparse inverse: estimate for row", "is not finite"}},
    {"packed beyond 32 bits", {"--invlapf", "m.dat"}, every_second_diagonal(65536),
     {"Allocate vector: INTEGER*4 adressing limit exceeded", "... no. in current matrix                 ="}},
    {"order beyond what the elements fill", {"--invspa", "m.dat"}, "1 1 4\n2 2 3\n7 7 1\n",
     {"INVERSION: line 3 of file \"m.dat\" gives row 7, column 7: a matrix of order 7",
      "... the 3 element lines of the file fill at most 6 of its rows"}},
    {"order beyond what the elements fill, dense", {"--invert", "m.dat"}, "# header\n1 1 4\n2147483647 1 4.0\n",
     {"INVERSION: line 3 of file \"m.dat\" gives row 2147483647, column 1: a matrix of order 2147483647",
      "... the 2 element lines of the file fill at most 4 of its rows: the others would have no element"}},
    {"hdiag over its input", {"--hdiag", "H.hdiags"}, "", {"INVERSION: result file \"H.hdiags\" would overwrite"}},
    {"hchol over its input", {"--hchol", "./L.chlsky"}, "", {"INVERSION: result file \"./L.chlsky\" would overwrite"}},
    {"lap singular", {"--invert", "m.dat"}, "1 1 1\n2 1 1\n2 2 1\n",
     {"\"FACTOR\": Routine DPOTRF returned error code    2",
      "... (coefficient) matrix must be positive definite"}},
    {"lap singular packed", {"--invlapf", "m.dat"}, "1 1 1\n2 1 1\n2 2 1\n",
     {"\"FACTOR\": Routine DPPTRF returned error code    2"}},
    {"sparse not positive definite by columns", {"--invspa", "m.dat", "--old"}, "1 1 1\n2 1 2\n2 2 1\n",
     {"***** ERROR in sparse matrix factorisation", "matrix is not positive definite !!!"}},
    {"sparse not positive definite by supernodes", {"--invspa", "m.dat"}, "1 1 1\n2 1 2\n2 2 1\n",
     {"switching to scheme avoiding use of", "matrix is not positive definite !!!"}},
};

using Refused = CaseTest<InvTest, RefusalCase>;

TEST_P(Refused, StopsWithItsMessage) {
  const auto& c = GetParam();
  if (!c.file.empty()) write_file("m.dat", c.file);
  // Written for every case: the two overwrite cases read them as input, and their result name
  // comes out equal to the input name.
  for (const char* n : {"H.hdiags", "L.chlsky"}) write_file(n, "1 1 2\n");
  // run gives -1 if the run returns without an exit, so 1 proves a deliberate stop.
  EXPECT_EQ(run(c.args), 1) << screen_text();
  for (const auto& s : c.shown) EXPECT_TRUE(shown(s)) << "missing: " << s << "\n" << screen_text();
  EXPECT_EQ(read_file("H.hdiags"), "1 1 2\n");  // inputs never overwritten
  EXPECT_EQ(read_file("L.chlsky"), "1 1 2\n");
}

INSTANTIATE_TEST_SUITE_P(Inversion, Refused, ::testing::ValuesIn(kRefusals),
                         named_by([](const RefusalCase& c) { return c.label; }));

// Result names: the input name whole with a suffix, or beside it with the
// extension of the file's own name replaced.
TEST(InversionNames, NeverCutAndTheDotOfTheFilesOwnName) {
  const std::string longname = "a_matrix_file_name_of_more_than_thirty_six_characters.gin";
  EXPECT_EQ(inv_result_name(longname, ".diainv"), longname + ".diainv");
  EXPECT_EQ(inv_sibling_name(longname, "hdiags"),
            "a_matrix_file_name_of_more_than_thirty_six_characters.hdiags");
  EXPECT_EQ(inv_sibling_name("./m.gin", "hdiags"), "./m.hdiags");
  // The dot in the directory "run.1" must not count, or the result would land outside that
  // directory as "../run.chlsky".
  EXPECT_EQ(inv_sibling_name("../run.1/m", "chlsky"), "../run.1/m.chlsky");
  EXPECT_EQ(inv_sibling_name("Hinv.v2.gin", "codes"), "Hinv.v2.codes");
  // A name that is only a dot and an extension has nothing to keep before the dot, so the new
  // extension is appended.
  EXPECT_EQ(inv_sibling_name("dir/.gin", "hdiags"), "dir/.gin.hdiags");
  EXPECT_EQ(inv_sibling_name("matrix", "chlsky"), "matrix.chlsky");
}

}  // namespace
}  // namespace tvn::test
