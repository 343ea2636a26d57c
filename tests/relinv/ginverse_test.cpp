// General inverses: text and binary files give one matrix, header keywords
// of every file, faulty files, codes files, the file that serves an effect.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <functional>

#include "relinv/gin_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using namespace gint;

// A 5 x 5 inverse with 10 of its 15 lower-triangle elements given.
const std::vector<Elem> five = {{1, 1, 4.0}, {1, 2, -1.0}, {2, 2, 4.0}, {2, 3, -1.0}, {3, 3, 4.0},
                                {1, 4, 0.5}, {3, 4, -1.0}, {4, 4, 4.0}, {4, 5, -1.0}, {5, 5, 4.25}};
// Running number i has the i-th ID. They ascend because a codes file with descending IDs is
// refused, and they differ from 1 to 5 so that a fall-back to the running order would show.
const std::vector<int32_t> five_ids = {11, 23, 37, 41, 59};

// Calls the general-inverse phase directly, without the driver around it, so a test sets up the
// effects and writes their files first and then reads the results from the global structures, the
// screen text and the returned summary.
class GinTest : public TvnTest {
 protected:
  // Runs the general-inverse phase with "SumPedigree.out" open on unit 9;
  // returns that file's text.
  std::string run_phase() {
    unit_open(9, filenames.sumpedfile, false);
    gen_ginverses();
    // Closed before the file is read back, so that the text returned holds everything the phase
    // wrote.
    unit_close(9);
    return read_file("SumPedigree.out");
  }
};

// One matrix goes through the text reader and the binary reader, and everything a later stage
// takes from either must agree: elements, codes, determinant, count and reports.
TEST_F(GinTest, TextWithCodesAndBinaryGiveOneMatrix) {
  struct Result {
    Dense m;
    std::string screen, sumped;
    std::vector<int32_t> codes;
    double det;
    int32_t nn;
  };
  auto run = [&](bool binary) {
    restart();  // the two runs are compared below
    // Both forms are removed because a text file left by the first run would take precedence over
    // the binary file of the second.
    std::filesystem::remove("animal.gin");
    std::filesystem::remove("animal.BIN");
    setup_effects({"animal"}, {"GIN"}, 5);
    options.gin_incore = true;
    if (binary) write_gin_bin("animal", -3.5, five);
    else write_gin_text("animal", "  -3.5", five);
    write_codes("animal", five_ids);
    Result r;
    r.sumped = run_phase();
    r.screen = screen_text();
    r.m = incore_gin(1, 5);
    for (int i = 1; i <= 5; ++i) r.codes.push_back(levels.rn_codes(i, 1));
    r.det = geninverse.detginv(1);
    r.nn = geninverse.nnginv(1);
    // With 10 of 15 elements and no DENSE keyword the copy goes to a sparse slot, which is also
    // where incore_gin looks when the effect has no dense one.
    EXPECT_EQ(geninverse.ginno_spa(1), 1);
    EXPECT_EQ(geninverse.bin45, binary);
    return r;
  };
  const Result t = run(false), b = run(true);
  // Exact comparison is right: the values are copied, not computed, and each of them is a binary
  // fraction that survives the trip through text.
  EXPECT_EQ(t.m, from_elements(five, 5));
  EXPECT_EQ(t.m, b.m);
  EXPECT_EQ(t.codes, five_ids);
  EXPECT_EQ(b.codes, five_ids);
  // the header holds the log determinant of the inverse; the effect keeps
  // that of the matrix itself
  EXPECT_EQ(t.det, 3.5);
  EXPECT_EQ(b.det, 3.5);
  EXPECT_EQ(t.nn, 10);
  EXPECT_EQ(b.nn, 10);
  for (const Result* r : {&t, &b}) {
    // The denseness refers to the lower triangle with its diagonal: 10 of 5 * 6 / 2 = 15 elements,
    // or 66.6667 %.
    EXPECT_NE(r->screen.find(" Denseness of matrix                               =  66.6667    %"),
              std::string::npos)
        << r->screen;
    EXPECT_NE(r->screen.find(" Have read                                         =            5"
                             " codes from file \"animal.codes\""),
              std::string::npos)
        << r->screen;
    EXPECT_NE(r->screen.find("No. of records                                    =           10"),
              std::string::npos);
    EXPECT_NE(r->sumped.find(" No. of elements in GIN inverse =          10"), std::string::npos)
        << r->sumped;
    EXPECT_NE(r->sumped.find(" Log determinant                =       3.500"), std::string::npos);
    EXPECT_NE(r->sumped.find(" Stored in-core as \"sparse\"     =    66.7%"), std::string::npos);
  }
}

// Neither the order of the rows nor that of the elements within them may matter. Row 5 begins the
// list and returns near its end, row 4 comes in three separate pieces, and in row 2 the diagonal
// stands before the off-diagonal element.
TEST_F(GinTest, RowsInAnyOrderAndSplitRunsLoadTheSameSparseMatrix) {
  setup_effects({"animal"}, {"GIN"}, 5);
  options.gin_incore = true;
  std::vector<Elem> shuffled = {{4, 5, -1.0}, {1, 1, 4.0}, {3, 4, -1.0}, {2, 2, 4.0},  {1, 2, -1.0},
                                {1, 4, 0.5},  {3, 3, 4.0}, {2, 3, -1.0}, {5, 5, 4.25}, {4, 4, 4.0}};
  write_gin_text("animal", "0", shuffled);
  // The single element 9.0 makes a wrong choice of file visible, as it fits neither the order nor
  // the values expected.
  write_gin_bin("animal", 0, {{1, 1, 9.0}});  // the text file takes precedence
  run_phase();
  EXPECT_EQ(incore_gin(1, 5), from_elements(five, 5));
  EXPECT_NE(screen_text().find("file used    : \"animal.gin\""), std::string::npos);
  EXPECT_NE(screen_text().find("file ignored : \"animal.BIN\""), std::string::npos);
  EXPECT_EQ(levels.rn_codes(3, 1), 3);  // no codes file: running order
  EXPECT_NE(screen_text().find("Assume \"running order\" of 1 to"), std::string::npos);
}

TEST_F(GinTest, HeaderKeywordsOfEveryEffectsFileApply) {
  setup_effects({"first", "second"}, {"GIN", "GIN"}, 5);
  // The keyword is in lower case here and in upper case in the next file; both must be recognised.
  write_gin_text("first", "-1.0 dense", five);
  write_gin_text("second", "-2.0  DENSE  METAFOUNDER 1 0.350 HLAMBDA 0.7", five);
  run_phase();
  EXPECT_EQ(geninverse.ginno_den(1), 1);
  EXPECT_EQ(geninverse.ginno_den(2), 2);  // the keyword of the second file counts too
  // The in-core option is not set in this test: the keyword DENSE by itself brings the matrix into
  // core.
  EXPECT_EQ(incore_gin(2, 5), from_elements(five, 5));
  EXPECT_TRUE(options.metafounder);
  // The two numbers after METAFOUNDER are the count, kept per effect, and the gamma value, kept
  // once for the run.
  EXPECT_EQ(pedigreelist.nnmf(2), 1);
  EXPECT_EQ(pedigreelist.mf_gamma1, 0.35);
  EXPECT_EQ(hhinverse.hlambda, 0.7);
  EXPECT_EQ(geninverse.detginv(2), 2.0);
}

// The first (sparse) inverse stays on file; the dense second and every later
// one are held in core; in iterative solving none is.
class FirstDenseInverse : public CaseTest<GinTest, bool> {};

// Effects are handled in order, and the first inverse found dense changes the treatment of those
// after it but not of those before. Effect c has the same sparse elements as effect a, so the
// difference between them comes from b alone.
TEST_P(FirstDenseInverse, SwitchesLaterOnesInCore) {
  std::vector<Elem> full;
  // Fills the whole lower triangle, 15 of 15 elements, which is reported as 100.0 % and stored
  // dense without a keyword.
  for (int j = 1; j <= 5; ++j)
    for (int i = 1; i <= j; ++i) full.push_back({i, j, i == j ? 5.0 : 0.5});
  const bool iterative = GetParam();
  options.solvitonly = iterative;
  setup_effects({"a", "b", "c"}, {"GIN", "GIN", "GIN"}, 5);
  write_gin_text("a", "0", five);
  write_gin_text("b", "0", full);
  write_gin_text("c", "0", five);
  const std::string sum = run_phase();
  EXPECT_FALSE(geninverse.gincore(1));
  EXPECT_EQ(static_cast<bool>(geninverse.gincore(2)), !iterative);
  EXPECT_EQ(static_cast<bool>(geninverse.gincore(3)), !iterative);
  // The switch is made in the option itself, which is why it carries over to the third effect.
  EXPECT_EQ(options.gin_incore, !iterative);
  if (!iterative) {
    EXPECT_EQ(geninverse.ginno_den(2), 1);
    // Dense and sparse slots are numbered separately and not by effect: effect 2 has dense slot 1
    // and effect 3 has sparse slot 1.
    EXPECT_EQ(geninverse.ginno_spa(3), 1);
    EXPECT_EQ(incore_gin(2, 5), from_elements(full, 5));
    EXPECT_EQ(incore_gin(3, 5), from_elements(five, 5));
    EXPECT_NE(sum.find(" Stored in-core as \"dense\"      =   100.0%"), std::string::npos) << sum;
  } else {
    EXPECT_FALSE(geninverse.ggincore.allocated());
  }
}

INSTANTIATE_TEST_SUITE_P(Gin, FirstDenseInverse, ::testing::Bool(),
                         named_by([](bool it) { return std::string(it ? "iterative" : "direct"); }));

// The token "12" ends the scan for keywords, so the DENSE after it has no effect and the matrix
// stays on file.
TEST_F(GinTest, HeaderScanStopsAtAShortToken) {
  setup_effects({"animal"}, {"GIN"}, 5);
  write_gin_text("animal", "-1.0 12 DENSE", five);
  run_phase();  // not in core: nothing is loaded
  EXPECT_FALSE(geninverse.gincore(1));
  EXPECT_FALSE(options.gin_incore);
}

TEST_F(GinTest, DenseBlockBesideABinaryFile) {
  // non-genotyped rows 1, 2 in the file; levels 3..5 in the block, "LOWER"
  setup_effects({"animal"}, {"GIN"}, 5);
  options.gin_incore = true;
  // The file must not hold elements between two levels of the block. It gives the rows of levels 1
  // and 2 and the links (2,3) and (1,4) from them into the block.
  write_gin_bin("animal", 0.0, {{1, 1, 4.0}, {1, 2, -1.0}, {2, 2, 4.0}, {2, 3, -1.0}, {1, 4, 0.5}});
  write_gin_block("animal", "LOWER", {3, 4, 5}, {{4.0}, {-1.0, 4.0}, {0.0, -1.0, 4.25}});
  run_phase();
  // The 5 elements of the file and the 6 of a lower triangle of order 3 make 11. That is one more
  // than the list "five" has, because the block stores the zero between levels 3 and 5 explicitly.
  EXPECT_EQ(geninverse.nnginv(1), 11);
  EXPECT_EQ(incore_gin(1, 5), from_elements(five, 5));
}

// A full genomic inverse of order 3 beside the file of the effect.
void write_full_grm() {
  // A valid file of the effect is present as well, so that the tests show which of the two is
  // taken.
  write_gin_text("animal", "0", five);
  RecWriter w("FullGRMInv.BIN");
  w.put(-0.75, int32_t{3}, 0.01);
  // Each row starts at its diagonal, so the records hold 3, 2 and 1 values; the second one gives
  // (2,2) = 3.0 and (2,3) = -0.125.
  w.put(std::vector<double>{2.0, -0.5, 0.25});
  w.put(std::vector<double>{3.0, -0.125});
  w.put(std::vector<double>{4.0});
  w.close();
}

TEST_F(GinTest, FullGenomicInverseIsNamed) {
  setup_effects({"animal"}, {"GIN"}, 3);
  write_full_grm();
  run_phase();
  const std::string s = screen_text();
  EXPECT_NE(s.find("file used    : \"FullGRMInv.BIN\""), std::string::npos) << s;
  EXPECT_NE(s.find("file ignored : \"animal.gin\""), std::string::npos);
  EXPECT_NE(log_text().find("file used    : \"FullGRMInv.BIN\""), std::string::npos);
  EXPECT_EQ(geninverse.detginv(1), -0.75);  // of G + epsilon I itself
  // All elements of the upper triangle count: 3 * 4 / 2 = 6.
  EXPECT_EQ(geninverse.nnginv(1), 6);
  EXPECT_EQ(hhinverse.hepsil, 0.01);
  Dense m = incore_gin(1, 3);
  EXPECT_EQ(m(1, 3), 0.25);
  EXPECT_EQ(m(2, 2), 3.0);
  // Read from below the diagonal although the file gives the element as (2,3), which checks the
  // symmetric copy.
  EXPECT_EQ(m(3, 2), -0.125);
}

// A stale file of lower order than the levels in the data.
TEST_F(GinTest, FullGenomicInverseMustCoverTheLevels) {
  // Four levels against the order 3 of the file.
  setup_effects({"animal"}, {"GIN"}, 4);
  write_full_grm();
  EXPECT_STOP(run_phase(), "Found more levels of RE in data than in GIN^{-1}");
}

// A binary general inverse written as the H-inverse run writes it: record
// 1 of the header items and the digest of the elements.
void write_digested(const std::string& file, const std::vector<double>& head, const std::vector<Elem>& el) {
  RecWriter w(file, RecWriter::Mode::whole);
  w.put_digested_first(head);
  for (auto [i, j, v] : el) w.put(i, j, v);
  w.close();
}

// The last value of the file (its last 8 bytes before the closing length
// word) changed: the framing holds.
void damage_last_value(const std::string& file) {
  std::string b = read_file(file);
  // Counted from the end there are 4 bytes of length word and then the 8 of the value, so this is
  // its seventh byte. On a little-endian machine the lowest bit there turns 2.0 into 2.125: still
  // finite and positive, so that the checksum is what has to find the change.
  b[b.size() - 6] ^= 0x01;
  write_file(file, b);
}

// Faulty files and the message each one stops with.
struct FaultyFileCase {
  // One faulty set of files: "what" names the test, "make" writes the files when the test runs,
  // and "message" is the text of the stop.
  const char* what;
  std::function<void()> make;
  const char* message;
};

// The cases are written for an effect "animal" with two levels, as set up in StopsWithItsMessage.
// Apart from the fault meant, the files should be sound, or another check may stop the run first
// with a different message.
const std::vector<FaultyFileCase> kFaultyFileCases = {
    {"upper triangle",
     [] {
     // An element is given as column, row, value, so {2, 1} lies above the diagonal.
     write_gin_text("animal", "0", {{1, 1, 1.0}, {2, 1, 0.5}});
     },
     "Column no. > row no.           2           1"},
    {"no header line",
     [] {
     // The first element stands where the log determinant belongs; its three items 1 1 2.5 give it
     // away.
     write_gin_text("animal", "1 1 2.5", {{2, 2, 1.0}});
     },
     "appears to be 1st diagonal element?"},
    {"repeat in another row run",
     [] {
     // The two values of element (1, 2) differ, 0.5 and 0.1, and another element stands between
     // them, so comparing neighbours would not find the repeat.
     write_gin_text("animal", "0", {{1, 1, 2.0}, {1, 2, 0.5}, {2, 2, 2.0}, {1, 2, 0.1}});
     },
     "element given more than once - column, row =           1           2"},
    {"repeat next to itself",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {1, 1, 2.0}});
     },
     "element given more than once"},
    {"binary repeat",
     [] {
     write_gin_bin("animal", 0, {{1, 1, 2.0}, {2, 2, 2.0}, {1, 1, 3.0}});
     },
     "element given more than once - column, row =           1           1"},
    {"element also in the dense block",
     [] {
     // The file already holds the diagonal of level 2, which the block below gives again.
     write_gin_bin("animal", 0, {{1, 1, 2.0}, {2, 2, 2.0}});
     RecWriter w("animal.BIN22");
     w.put(Chars{"UPPER", 5}, true);
     w.put(int32_t{1});
     w.put(std::vector<int32_t>{2});
     w.put(5.0);
     w.close();
     },
     "and its dense block \"animal.BIN22\""},
    {"truncated binary",
     [] {
     write_gin_bin("animal", 0, {{1, 1, 2.0}, {2, 2, 2.0}});
     // Five bytes take away the closing length word of the last record and one byte of its value.
     std::filesystem::resize_file("animal.BIN", std::filesystem::file_size("animal.BIN") - 5);
     },
     "Damaged binary file \"animal.BIN\""},
    {"short binary element",
     [] {
     RecWriter w("animal.BIN");
     w.put(0.0);
     // The framing of this record is intact, but it holds only a column and a row: 8 bytes instead
     // of 16.
     w.put(int32_t{1}, int32_t{1});
     w.close();
     },
     "***** ERROR : Reading file \"animal.BIN\""},
    {"text element not a number",
     [] {
     std::ofstream o("animal.gin");
     // The count in the message is 1 because the first element was read well before the "x"; the
     // header line is not counted.
     o << "0\n1 1 2.0\n2 2 x\n";
     },
     "Records processed so far :           1"},
    {"non-positive diagonal",
     [] {
     write_gin_text("animal", "0", {{1, 1, 0.0}});
     },
     "animal GIN - Non-positive diagonal element?"},
    {"missing diagonal",
     [] {
     // Level 2 has an off-diagonal element but no diagonal one, which leaves 1 diagonal element
     // for 2 levels.
     write_gin_text("animal", "0", {{1, 1, 2.0}, {1, 2, 0.5}});
     },
     " animal GIN - no diagonal element for level           2 in file \"animal.gin\"\n"
     " ... No. of diagonal elements & no. of levels differ           1           2\n"},
    {"no file", [] {},
     "OPEN_GIN45: Input file does not seem to exist: \"animal.BIN\" or \".gin\""},
    {"binary log determinant not a number",
     [] { write_gin_bin("animal", std::nan(""), {{1, 1, 2.0}, {2, 2, 2.0}}); },
     "       record 1: the log determinant nan is not a finite number\n"},
    {"binary with its checksum, an element changed",
     [] {
     write_digested("animal.BIN", {0.0}, {{1, 1, 2.0}, {2, 2, 2.0}});
     damage_last_value("animal.BIN");
     },
     "      the file is damaged: its contents do not give the checksum it was written with"},
    {"dense block with its checksum, a value changed",
     [] {
     // Level 1 is in the file and level 2 in the block, so the two do not overlap and the altered
     // checksum is the fault that is met.
     write_gin_bin("animal", 0, {{1, 1, 2.0}});
     RecWriter w("animal.BIN22", RecWriter::Mode::whole);
     w.put_digested_first(Chars{"UPPER", 5}, true);
     w.put(int32_t{1});
     w.put(std::vector<int32_t>{2});
     w.put(5.0);
     w.close();
     damage_last_value("animal.BIN22");
     },
     " ***** ERROR : Reading file \"animal.BIN22\"\n"
     "       the file is damaged: its contents do not give the checksum it was written with"},
    {"full G-inverse with its checksum, a value changed",
     [] {
     // The text file is sound and passed over; the run has to stop on the full inverse rather than
     // fall back to it.
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     RecWriter w("FullGRMInv.BIN", RecWriter::Mode::whole);
     w.put_digested_first(-0.75, int32_t{2}, 0.01);
     w.put(std::vector<double>{2.0, -0.5});
     w.put(std::vector<double>{3.0});
     w.close();
     damage_last_value("FullGRMInv.BIN");
     },
     " ***** ERROR : Reading file \"FullGRMInv.BIN\"\n"
     "       the file is damaged: its contents do not give the checksum it was written with"},
    {"full G-inverse with a row short of a value",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     // The qualification is needed: the function without arguments defined above hides the one of
     // the fixture. Order 2 asks for 2 values, 16 bytes, in the first row, and it gets one.
     gint::write_full_grm(-0.75, 0.01, {{2.0}, {3.0}});
     },
     "       row record 1 of 2 holds 8 bytes, not the 2 values from its diagonal on"},
    {"full G-inverse with a row beyond its order",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     gint::write_full_grm(-0.75, 0.01, {{2.0, -0.5}, {3.0}});
     // The fixture takes the order in the header from the number of rows, so a surplus row has to
     // be appended afterwards.
     RecWriter w("FullGRMInv.BIN", RecWriter::Mode::append);
     w.put(std::vector<double>{3.0});
     w.close();
     },
     "       records follow row 2, the last of the order its header gives"},
    {"codes: running number twice",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     std::ofstream o("animal.codes");
     // There are two lines for two levels, so a count of the lines would pass; number 1 is there
     // twice and number 2 is missing.
     o << "1 10\n1 20\n";
     },
     "each running number 1 to           2 must be given once"},
    {"codes: one missing",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     std::ofstream o("animal.codes");
     o << "1 10\n";
     },
     "***** Error : No. of levels/codes disagree"},
    {"codes: beyond the order",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     std::ofstream o("animal.codes");
     // Again the number of lines is right, but running number 3 lies beyond the order 2 of the
     // inverse.
     o << "1 10\n3 20\n";
     },
     "Discrepancy: *.codes and *.gin file"},
    {"codes: IDs not ascending",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     std::ofstream o("animal.codes");
     o << "1 20\n2 10\n";
     },
     ": IDs should be in ascending order"},
    {"codes: not a number",
     [] {
     write_gin_text("animal", "0", {{1, 1, 2.0}, {2, 2, 2.0}});
     std::ofstream o("animal.codes");
     o << "1 10\n2 abc\n";
     },
     "***** ERROR : Reading file \"animal.codes\""},
};

using FaultyFile = CaseTest<GinTest, FaultyFileCase>;

TEST_P(FaultyFile, StopsWithItsMessage) {
  setup_effects({"animal"}, {"GIN"}, 2);
  // The files are written after the set-up and before the phase, which looks for them under the
  // name of the effect.
  GetParam().make();
  EXPECT_STOP(run_phase(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Gin, FaultyFile, ::testing::ValuesIn(kFaultyFileCases),
                         named_by([](const FaultyFileCase& c) { return std::string(c.what); }));

// Dense and sparse copies, the repeat in another row run or next to itself.
struct RepeatCase {
  // Selects the DENSE keyword in the header, and with it the loader under test.
  bool dense;
  std::vector<Elem> el;
  const char* message;
};

// The dense loader names column and row. The sparse one does so when the repeat follows directly,
// as in the third case; in the second case (3, 3) separates the two, and the message gives the row
// alone.
const std::vector<RepeatCase> kRepeatCases = {
    {true,
     {{1, 1, 2.0}, {1, 2, 0.5}, {2, 2, 2.0}, {1, 2, 0.1}, {3, 3, 1.0}, {4, 4, 1.0}},
     "element given more than once - column, row =           1           2"},
    {false,
     {{1, 1, 2.0}, {1, 2, 0.5}, {2, 2, 2.0}, {3, 3, 1.0}, {1, 2, 0.1}, {4, 4, 1.0}},
     "element given more than once in row           2"},
    {false,
     {{1, 1, 2.0}, {2, 2, 2.0}, {1, 2, 0.5}, {1, 2, 0.1}, {3, 3, 1.0}, {4, 4, 1.0}},
     "element given more than once - column, row =           1           2"},
};

using InCoreRepeat = CaseTest<GinTest, RepeatCase>;

TEST_P(InCoreRepeat, LoadingFindsRepeatsTheCheckLeftOut) {
  setup_effects({"animal"}, {"GIN"}, 4);
  options.gin_incore = true;
  // A limit of 0 is below the 6 elements of each case, so the check made while reading is left out
  // and the loading into core has to find the repeat.
  geninverse.repchk_max = 0;
  write_gin_text("animal", GetParam().dense ? "0 DENSE" : "0", GetParam().el);
  EXPECT_STOP(run_phase(), GetParam().message);
  // Without this a stop from the earlier check could pass for one from the loader, since both can
  // use the same wording.
  EXPECT_NE(screen_text().find("too many to check them for repeats here"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Gin, InCoreRepeat, ::testing::ValuesIn(kRepeatCases),
                         named_by([](const RepeatCase& c) { return std::string(c.dense ? "dense" : "sparse"); }));

// The same zero diagonal stops a normal run; with this option the message still appears, but the
// phase runs to its end.
TEST_F(GinTest, DaredevilAcceptsANonPositiveDiagonal) {
  setup_effects({"animal"}, {"GIN"}, 2);
  options.daredevil = true;
  write_gin_text("animal", "0", {{1, 1, 0.0}, {2, 2, 1.0}});
  run_phase();
  EXPECT_NE(screen_text().find("GIN - Non-positive diagonal element?"), std::string::npos);
  EXPECT_NE(screen_text().find("No. of zero elements found    "), std::string::npos);
}

TEST_F(GinTest, CodesWithTypesInSingleStepRuns) {
  setup_effects({"animal"}, {"GIN"}, 3);
  options.s1step = true;
  write_gin_text("animal", "0", {{1, 1, 1.0}, {2, 2, 1.0}, {3, 3, 1.0}});
  {
    std::ofstream o("animal.codes");
    // The third column is the type of the level, which single-step runs keep in itvec by running
    // number.
    o << "1 5 1\n2 7 2\n3 9 3\n";
  }
  run_phase();
  EXPECT_EQ(singlestep.itvec(2), 2);
  EXPECT_EQ(singlestep.itvec(3), 3);
  EXPECT_FALSE(geninverse.gincore(1));  // never in core in single-step runs
}

// An animal's proportions are the mean of its two parental sides. A known parent contributes its
// own proportions, an unknown one its group. Parents stand on earlier lines than their offspring.
TEST_F(GinTest, GroupProportionsFromParentsAndGroups) {
  setup_effects({"animal"}, {"GIN"}, 4);
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  geneticgroups.ggscale = -9;
  write_gin_text("animal", "0", {{1, 1, 1.0}, {2, 2, 1.0}, {3, 3, 1.0}, {4, 4, 1.0}});
  {
    std::ofstream o("animal.codes");  // running no., ID, type, group of sire, of dam, sire, dam
    o << "1 10 1 1 1 0 0\n2 20 1 1 2 0 0\n3 30 1 0 0 1 2\n4 40 1 0 2 3 0\n";
  }
  run_phase();
  const Mat<double>& q = geneticgroups.gprops_all;
  // The first index is the group and the second the animal, and the proportions of an animal add
  // up to 1.
  EXPECT_EQ(q(1, 1), 1.0);
  EXPECT_EQ(q(2, 1), 0.0);
  EXPECT_EQ(q(1, 2), 0.5);
  // Animal 3 has the known parents 1 and 2: (1 + 0.5) / 2 = 0.75 for group 1 and (0 + 0.5) / 2 =
  // 0.25 for group 2.
  EXPECT_EQ(q(1, 3), 0.75);
  EXPECT_EQ(q(2, 3), 0.25);
  // Animal 4 mixes both kinds, sire 3 and an unknown dam of group 2: (0.75 + 0) / 2 = 0.375 and
  // (0.25 + 1) / 2 = 0.625.
  EXPECT_EQ(q(1, 4), 0.375);
  EXPECT_EQ(q(2, 4), 0.625);
  EXPECT_TRUE(geneticgroups.upgdone);
  EXPECT_EQ(geneticgroups.maxngg1, 2);
}

}  // namespace
}  // namespace tvn::test
