// The marker-count file rewritten as a SNP-count file: one line per marker
// with one digit per animal, counts rounded to the nearest whole number,
// and read back by the SNP-count reader as the counts they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/mems.h"
#include "common/options.h"
#include "common/recfile.h"
#include "common/snp_analyses.h"
#include "snp/counts.h"
#include "snp/snp.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

// The conversion finishes by throwing tavrin_exit, even on success. convert therefore treats a
// normal return as a failure and accepts the exception only with status 0; the output file can be
// checked after it.
class Mrk2Snp : public TvnTest {
 protected:
  // The conversion of nsnp markers, which ends the run normally.
  void convert(int32_t nsnp, const std::string& marker_file = "MarkerCounts.dat") {
    options.mrk2only = options.minpar = true;
    mems.nsnp = mems.msnp = nsnp;
    filenames.hmmarkerfile = marker_file;
    try {
      convert_mrk2snp();
      ADD_FAILURE() << "the conversion returned";
    } catch (const tavrin_exit& e) {
      EXPECT_EQ(e.status, 0) << screen_text();
    }
  }
};

TEST_F(Mrk2Snp, ThreeAnimalsAndFourMarkersGiveFourLinesOfThreeDigitsReadBackAsTheCounts) {
  const std::vector<std::vector<int>> counts = {{0, 1, 2, 1}, {2, 2, 1, 0}, {1, 0, 0, 2}};
  // Input has a line per animal, output a line per marker, so the table is transposed: marker 1
  // has 0, 2 and 1 for the three animals and becomes "021".
  test::write_file("MarkerCounts.dat", "101 0 1 2 1\n102 2 2 1 0\n103 1 0 0 2\n");
  test::write_file("SNPCounts.dat", "an older count file\n");
  convert(4);
  EXPECT_EQ(test::read_file("SNPCounts.dat"), "021\n120\n210\n102\n");
  EXPECT_NE(screen_text().find(" Converted marker counts file \"MarkerCounts.dat\" to \"SNPCounts.dat\""),
            std::string::npos);
  EXPECT_NE(screen_text().find(" The file \"SNPCounts.dat\" that existed before was replaced"), std::string::npos);

  restart();
  auto& s = snp_analyses;
  s.nqtl = 1;
  check_snpcounts(s);
  allelcounts_t c;
  setup_allelcounts(c, s, 3);
  // Block k holds marker k for all animals, hence the swapped indices into counts; iqtl counts
  // subjects from 1, the vectors from 0.
  for (int k = 0; k < 4; ++k) {
    int32_t nread = 0;
    get_allelcounts(c, s, 1, nread);
    ASSERT_EQ(nread, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.iqtl(i + 1, 1), counts[static_cast<size_t>(i)][static_cast<size_t>(k)]);
    ++s.mqtl;
  }
  // A fifth read must find the end of the file, which shows that nothing follows the four lines.
  int32_t nread = 0;
  get_allelcounts(c, s, 1, nread);
  EXPECT_EQ(nread, 0);
}

TEST_F(Mrk2Snp, RealCountsAreRoundedToTheNearestDigit) {
  RecWriter w("genos.br4");
  // Each record is the animal code followed by its counts. Halves go up: 1.5 gives 2 and 0.5 gives
  // 1, while 0.49 gives 0 and 1.49 gives 1. Marker 1 is thus "21".
  w.put(int32_t{7}, std::vector<float>{1.5f, 0.49f, 2.0f});
  w.put(int32_t{9}, std::vector<float>{0.5f, 1.49f, 0.0f});
  w.close();
  convert(3, "genos.br4");
  EXPECT_EQ(test::read_file("SNPCounts.dat"), "21\n01\n20\n");
}

TEST_F(Mrk2Snp, ACountThatFitsNoDigitStopsNamingTheAnimalAndTheMarker) {
  test::write_file("MarkerCounts.dat", "101 0 1\n102 2 10\n");
  options.mrk2only = options.minpar = true;
  mems.nsnp = mems.msnp = 2;
  // Called directly, because convert would demand an exit with status 0. The value 10 would take
  // two digits and shift the line's later columns.
  EXPECT_STOP(convert_mrk2snp(), " Error in marker code? SNP no.           2   10.0");
  EXPECT_NE(screen_text().find(" animal code          102"), std::string::npos) << screen_text();
  // The valid counts read before the bad one must not leave a partial output file.
  EXPECT_FALSE(std::filesystem::exists("SNPCounts.dat"));
}

TEST_F(Mrk2Snp, NoNumberOfMarkersStops) {
  // The number of markers is left unset and no marker file is written; the complaint must be about
  // the number.
  options.mrk2only = options.minpar = true;
  EXPECT_STOP(convert_mrk2snp(), " No. of markers not specified - edit *.par file");
}

}  // namespace
}  // namespace tvn
