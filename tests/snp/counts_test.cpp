// The SNP-count input: which file is taken in which form, the blocks read
// from each form with names read or generated and the monomorphic flag,
// and the stops on a group that is not complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/recfile.h"
#include "common/snp_analyses.h"
#include "snp/counts.h"
#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

// One block as the tests compare it: the counts of all subjects for group 1, then those for group
// 2, and so on. With 3 subjects and 2 groups, the count of subject 1 in group 2 is counts[3].
struct block_t {
  std::string name, flag;
  std::vector<double> counts;  // group by group
};

// Drives the reader as a whole: a test writes an input file, read_all picks and reads it to its
// end, and the test compares the collected blocks. The reader's settings and results pass through
// the global snp_analyses, so read_all sets nqtl, qtlname and mqtl anew on each call.
class SnpCounts : public TvnTest {
 protected:
  // Every block of the file check_snpcounts finds, for n subjects and nqtl groups.
  std::vector<block_t> read_all(int32_t n, int32_t nqtl, bool names = false) {
    auto& s = snp_analyses;
    s.nqtl = nqtl;
    s.qtlname = names;
    s.mqtl = first_mqtl;
    // The search must come before the setup, because it records in s which file was found and
    // whether it is binary or real.
    check_snpcounts(s);
    setup_allelcounts(counts, s, n);
    std::vector<block_t> out;
    for (;;) {
      // The end of the file shows as nread still 0 after the call. Any other value has to be the
      // full number of groups, since a partly filled block must stop the run instead.
      int32_t nread = 0;
      get_allelcounts(counts, s, nqtl, nread);
      if (nread == 0) break;
      EXPECT_EQ(nread, nqtl);
      block_t b{counts.name, counts.flag, {}};
      // The counts sit in rqtl for a real file and in iqtl for the other forms. Both are indexed
      // from 1, subject first and group second.
      for (int32_t m = 1; m <= nqtl; ++m)
        for (int32_t i = 1; i <= n; ++i) b.counts.push_back(s.qtlreal ? s.rqtl(i, m) : s.iqtl(i, m));
      out.push_back(b);
      // The caller advances the block number, not the reader. Generated names are built from it as
      // mqtl + 1, so without this step the third block would not be called SNPeffect3.
      ++s.mqtl;
    }
    return out;
  }
  // A record file of byte records.
  static void byte_records(const std::string& name, const std::vector<std::vector<int8_t>>& recs) {
    RecWriter w(name);
    // The length of a record is its number of bytes, one per subject. The cast keeps the bit
    // pattern, so a negative count such as -1 reaches the file unchanged.
    for (const auto& r : recs) w.put(Chars{std::string_view(reinterpret_cast<const char*>(r.data()), r.size()), r.size()});
    w.close();
  }
  allelcounts_t counts;
  // Number of blocks taken as already done before the first one is read; a test raises it to reach
  // large generated names.
  int32_t first_mqtl = 0;
};

// ---------------------------------------------------------------- the file
struct search_case {
  const char* label;
  std::vector<const char*> present;
  const char* found;
  bool bin, real;
};

class SnpCountFile : public test::CaseTest<SnpCounts, search_case> {};

TEST_P(SnpCountFile, FirstFormInSearchOrderIsTaken) {
  const search_case& c = GetParam();
  // Binary names get the same short text, which does no harm here because only the chosen name and
  // the two form flags are checked and no block is read.
  for (const char* f : c.present) test::write_file(f, "0\n");
  auto& s = snp_analyses;
  check_snpcounts(s);
  EXPECT_EQ(s.freqfile, c.found);
  EXPECT_EQ(s.qtlbin, c.bin);
  EXPECT_EQ(s.qtlreal, c.real);
}

// A row with two files pins down the order of that pair: the one named in found must win over the
// other. So QTLAllels.dat, though an old name, still goes before the real form SNPCountsR.dat.
const search_case search_cases[] = {
    {"text", {"SNPCounts.dat", "QTLAllels.dat"}, "SNPCounts.dat", false, false},
    {"old text name", {"QTLAllels.dat", "SNPCountsR.dat"}, "QTLAllels.dat", false, false},
    {"text before real", {"SNPCounts.dat", "SNPCountsR.dat"}, "SNPCounts.dat", false, false},
    {"BIN before BI1", {"SNPCounts.BIN", "SNPCounts.BI1"}, "SNPCounts.BIN", true, false},
    {"binary BI1", {"SNPCounts.BI1", "QTLAllelsR.dat"}, "SNPCounts.BI1", true, false},
    {"real", {"SNPCountsR.dat", "QTLAllelsR.dat"}, "SNPCountsR.dat", false, true},
    {"old real name", {"QTLAllelsR.dat"}, "QTLAllelsR.dat", false, true},
};
INSTANTIATE_TEST_SUITE_P(Forms, SnpCountFile, ::testing::ValuesIn(search_cases),
                         test::named_by([](const search_case& c) { return c.label; }));

TEST_F(SnpCounts, NoFileInAnyFormStopsNamingThemAll) {
  // A near miss in the extension must not be accepted as an input file.
  test::write_file("SNPCounts.txt", "0\n");
  EXPECT_STOP(check_snpcounts(snp_analyses), " Need input file \"SNPCounts.dat/QTLAllels.dat\"");
  EXPECT_NE(screen_text().find("or \"SNPCountsR.dat/QTLAllelsR.dat\""), std::string::npos);
  EXPECT_NE(screen_text().find("- none seems to exist in the working directory!"), std::string::npos);
}

// ---------------------------------------------------------------- blocks
TEST_F(SnpCounts, TextBlocksWithGeneratedNamesAndTheMonomorphicFlag) {
  // The blank after 1001 and the empty lines at the end must be ignored: three blocks come out,
  // not an error or a fourth block. Only the second line has one value for all subjects, so it
  // alone gets the flag, with that value 2 in it.
  test::write_file("SNPCounts.dat", "0120\n2222\n1001 \n\n\n");
  const std::vector<block_t> b = read_all(4, 1);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].name, "SNPeffect1");
  EXPECT_EQ(b[0].counts, (std::vector<double>{0, 1, 2, 0}));
  EXPECT_EQ(b[0].flag, std::string(14, ' '));
  EXPECT_EQ(b[1].flag, "all counts =  2");
  EXPECT_NE(screen_text().find(" All allele counts are the same!"), std::string::npos);
  EXPECT_EQ(b[2].name, "SNPeffect3");
  EXPECT_EQ(b[2].counts, (std::vector<double>{1, 0, 0, 1}));
}

TEST_F(SnpCounts, GeneratedNamesCarryTheWholeNumber) {
  test::write_file("SNPCounts.dat", "01\n10\n");
  // The first name uses 99999999 + 1 = 100000000, which has nine digits, so a name field sized for
  // eight would cut or spoil it.
  first_mqtl = 99999999;
  const std::vector<block_t> b = read_all(2, 1);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].name, "SNPeffect100000000");
  EXPECT_EQ(b[1].name, "SNPeffect100000001");
}

TEST_F(SnpCounts, NamesReadFromTheFileWithTwoGroupsEach) {
  // Each block takes three lines here: the name, then one line per group. In the second block both
  // groups are constant, 1 and then 0, but there is one flag per block, so the later value stands.
  test::write_file("SNPCounts.dat", "rs123\n012\n210\nAX-123456789-ABCDEFGHIJ\n111\n000\n");
  const std::vector<block_t> b = read_all(3, 2, true);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].name, "rs123");
  EXPECT_EQ(b[0].counts, (std::vector<double>{0, 1, 2, 2, 1, 0}));
  EXPECT_EQ(b[1].name, "AX-123456789-ABCDEFG");  // its first 20 characters
  EXPECT_EQ(b[1].flag, "all counts =  0");  // the group found last
}

TEST_F(SnpCounts, BinaryRecordsOfSignedBytes) {
  byte_records("SNPCounts.BI1", {{0, 1, 2}, {2, 2, 1}});
  const std::vector<block_t> b = read_all(3, 1);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].counts, (std::vector<double>{2, 2, 1}));
}

TEST_F(SnpCounts, RealCountsRunOverLinesAndAreNeverFlagged) {
  // A real group is filled by number of values, not by line: 0.5 and 1.25 from the first line, 2
  // and 0 from the second, where the comma separates values. The second block is constant at 1 and
  // its flag must still stay blank.
  test::write_file("SNPCountsR.dat", "0.5 1.25\n2,0\n1 1 1 1\n");
  const std::vector<block_t> b = read_all(4, 1);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].counts, (std::vector<double>{0.5, 1.25, 2, 0}));
  EXPECT_EQ(b[1].flag, std::string(14, ' '));
}

// ---------------------------------------------------------------- stops
struct stop_case {
  const char* label;
  const char* file;
  // The whole content of the input file, always for 3 subjects.
  std::string text;
  int32_t nqtl;
  bool names;
  // Text expected in the stop message; a fragment is enough, as several rows show.
  const char* message;
};

class SnpCountStop : public test::CaseTest<SnpCounts, stop_case> {};

TEST_P(SnpCountStop, IncompleteOrDamagedGroupsStopNamingTheSnp) {
  const stop_case& c = GetParam();
  test::write_file(c.file, c.text);
  EXPECT_STOP(read_all(3, c.nqtl, c.names), c.message);
  EXPECT_NE(screen_text().find(" Error reading SNP allel counts for "), std::string::npos) << screen_text();
}

const stop_case stop_cases[] = {
    {"short line", "SNPCounts.dat", "012\n01\n", 1, false,
     "line 2 of \"SNPCounts.dat\" holds 2 characters where the 3 subjects need one digit each"},
    {"long line", "SNPCounts.dat", "0120\n", 1, false, "holds 4 characters where the 3 subjects"},
    {"blank inside a line", "SNPCounts.dat", "0 1\n", 1, false, "column 2 holds \" \" where a digit is expected"},
    // a digit that is no allele count would enter the analysis as a covariable value
    {"a count of 3", "SNPCounts.dat", "012\n032\n", 1, false,
     "line 2 of \"SNPCounts.dat\": column 2 holds \"3\" where an allele count 0, 1 or 2 is expected"},
    {"a count of 9", "SNPCounts.dat", "902\n", 1, false, "column 1 holds \"9\" where an allele count 0, 1 or 2"},
    {"end inside a block", "SNPCounts.dat", "012\n120\n201\n", 2, false,
     "the file \"SNPCounts.dat\" ends inside the block of this SNP"},
    {"end after a name", "SNPCounts.dat", "rs1\n012\nrs2\n", 1, true, "ends inside the block"},
    {"real group short", "SNPCountsR.dat", "1.0 2.0\n", 1, false, "ends after 2 of the 3 counts"},
    {"real group long", "SNPCountsR.dat", "1 2 0 1\n", 1, false, "holds more than the 3 counts"},
    {"real value bad", "SNPCountsR.dat", "1 x 0\n", 1, false, "\"x\" is not a count"},
};
INSTANTIATE_TEST_SUITE_P(Groups, SnpCountStop, ::testing::ValuesIn(stop_cases),
                         test::named_by([](const stop_case& c) { return c.label; }));

TEST_F(SnpCounts, BinaryRecordOfAnotherLengthStops) {
  // The first record is complete, so the stop has to name record 2.
  byte_records("SNPCounts.BIN", {{0, 1, 2}, {2, 1}});
  EXPECT_STOP(read_all(3, 1), "record 2 of \"SNPCounts.BIN\" holds 2 bytes where the 3 subjects need one each");
}

TEST_F(SnpCounts, BinaryCountOutsideZeroToTwoStops) {
  // The values lie just outside each end of the range; -1 also shows that bytes are read as
  // signed, since unsigned reading would report 255. std::to_string takes the byte as an integer
  // and so gives "3", not the character with code 3.
  for (const int8_t bad : {int8_t{3}, int8_t{-1}}) {
    byte_records("SNPCounts.BIN", {{0, 1, 2}, {2, bad, 1}});
    EXPECT_STOP(read_all(3, 1), "record 2 of \"SNPCounts.BIN\": byte 2 holds " + std::to_string(bad) +
                                    " where an allele count 0, 1 or 2 is expected");
  }
}

}  // namespace
}  // namespace tvn
