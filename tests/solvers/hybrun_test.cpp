// Runs of the hybrid marker model in process (its run option is behind the
// developer switch, so the test sets the fields the option sets): an
// impute-only run, a later run reusing its files, a run that ignores the
// genotypes, and the stops on options and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/mems.h"
#include "common/options.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "solvers/solvers.h"
#include "support/frontend.h"
#include "support/solvit_models.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// Ten animals, five of them genotyped (type 2), records on seven, six
// markers.
model_files hybrid_files(const std::string& special) {
  const std::string ped =
      "101 0 0 1\n102 0 0 2\n103 0 0 1\n104 101 102 2\n105 101 102 1\n"
      "106 103 104 2\n107 105 104 2\n108 106 107 1\n109 108 102 2\n110 106 0 1\n";
  const std::string data = "4.5 104 1\n2.9 105 2\n3.9 106 2\n3.5 107 1\n5.0 108 1\n4.1 109 2\n3.3 110 1\n";
  const std::string mrk =
      "102 0 1 2 1 0 2\n104 1 1 1 2 0 1\n106 2 0 1 1 1 0\n107 1 2 0 1 2 1\n109 0 1 2 2 1 1\n";
  const std::string par = "ANALYSIS UNI\nPEDS ped.dat\nMRK markers.dat\nDATA data.dat\n  wwg\n  animal\n  sex 2\nEND\n"
                          "MODEL\n  FIX sex\n  RAN animal NRM\n  TR wwg\nEND\nVAR residual 1\n  40.0\nVAR animal 1\n"
                          "  20.0\nSPECIAL\n" +
                          special + "END\n";
  return {{"tavrin.par", par}, {"ped.dat", ped}, {"data.dat", data}, {"markers.dat", mrk}};
}

class HybridRun : public TvnTest {
 protected:
  // The set-up of a hybrid run up to the relationship inverses; extra: run
  // options beside the single-step one.
  void start(const std::string& special, std::vector<std::string> extra = {}) {
    restart();
    for (const auto& [name, text] : hybrid_files(special)) write_file(dir() / name, text);
    command_args = {"--s1step", "--threads2"};
    command_args.insert(command_args.end(), extra.begin(), extra.end());
    start_clocks();
    runoptions();
    command_args.clear();
    options.batchrun = true;
    // what the hybrid run option sets behind the developer switch
    options.s1step = false;
    options.s5step = true;
    singlestep.how_precond = "diagonals";
    solveits.c_conver = 1e-8;
    solveits.d_conver = 1e-10;
    set_up_to_inverses();
  }
  // bits4shm to its end: the status.
  int run() {
    try {
      bits4shm();
    } catch (const tavrin_exit& e) {
      return e.status;
    }
    ADD_FAILURE() << "the run did not end";
    return -1;
  }
};

const char* markers = "  S1STEP MARKER animal 6\n";

TEST_F(HybridRun, ImputeOnlyWritesBothFilesAndALaterRunReusesThem) {
  start(markers, {"--impute"});
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_TRUE(std::filesystem::exists("M1A11M1imputed.BIN"));
  EXPECT_NE(screen_text().find("Begin imputation"), std::string::npos);
  EXPECT_NE(screen_text().find("End imputation"), std::string::npos);
  EXPECT_NE(log_text().find("Total time used"), std::string::npos);
  EXPECT_EQ(mems.neqmark, mems.kkmark + 6);
  Mat<double> first = mems.xmm4;
  // a run on the same data reads the file and goes on to the assembly
  start(markers);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(screen_text().find("begin impute_m11"), std::string::npos) << screen_text();
  EXPECT_NE(screen_text().find("M1A11M1 sucessfully read from"), std::string::npos);
  EXPECT_NE(screen_text().find("TAVRIN is work in progress"), std::string::npos);
  for (int j = 1; j <= 6; ++j)
    for (int i = j; i <= 6; ++i) EXPECT_EQ(mems.xmm4(i, j), first(i, j));
  // an impute-only run does not overwrite the file
  clear_screen();
  EXPECT_STOP(start(markers, {"--impute"}), "will not overwrite: delete or rename");
}

TEST_F(HybridRun, IgnoringTheGenotypesReachesTheAssemblyWithoutMarkers) {
  start(std::string(markers) + "  S1STEP NOGENOS\n");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(screen_text().find("Option set: Ignoring all marker information -> BV model"), std::string::npos);
  EXPECT_NE(screen_text().find("Hybrid model chosen but no genotyped animals"), std::string::npos);
  EXPECT_NE(screen_text().find("TAVRIN is work in progress"), std::string::npos);
  EXPECT_EQ(singlestep.nanim22, 0);
  EXPECT_EQ(mems.nsnp, 0);
  EXPECT_EQ(mems.neqmark, mems.kkmark);
  EXPECT_EQ(mems.kkmark, mems.kkmrk0 + 10);
  EXPECT_FALSE(std::filesystem::exists("M1A11M1imputed.BIN"));
  EXPECT_FALSE(mems.xmm2.allocated());
}

TEST_F(HybridRun, OptionAndFileErrorsStopWithAMessage) {
  // (the pedigree's type column is read only with the marker effect named)
  start(markers);
  singlestep.krndmark = -1;
  EXPECT_STOP(bits4shm(), "Hybrid model chosen but effect no specified");
  start(markers);
  mems.nsnp = -1;
  clear_screen();
  EXPECT_STOP(bits4shm(), "Number of markers to be used not specified");
  start(markers, {"--hdf5"});
  clear_screen();
  EXPECT_STOP(bits4shm(), "option \"--hdf5\" not available");
  start(markers);
  mems.how_impute = "xyzxyz";
  clear_screen();
  EXPECT_STOP(bits4shm(), "invalid impute");
}

}  // namespace
}  // namespace tvn::test
