// The best-point file: exact round trip, files of other models ignored with
// their reason, the reader of a file opened by its caller, a file that cannot
// be written, the run's best point checked against the file.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "param_fixture.h"

namespace tvn::test {
namespace {

class BestPointFile : public ParamFixture {
 protected:
  // residual and one random effect of two traits, a diagonal effect of three
  void model3() {
    setup(2, {{40, 5, 30}, {20, 4, 15}, {5, 6, 7}}, {2, 2, 3}, {false, false, true});
    covs2parvec(true);
  }
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
};

TEST_F(BestPointFile, RandomPointReadBackBitForBit) {
  model3();
  std::mt19937_64 gen(20240611);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int32_t p = 1; p <= estimates.nparm; ++p) {
    const bool diag = estimates.iparnos(2, p) == estimates.iparnos(3, p);
    estimates.parbest(p) = diag ? 1.5 + u(gen) : u(gen);
  }
  estimates.xbest = -1234.0 + u(gen) / 3.0;
  writebestpoint(0, 0);
  const std::vector<double> written = model.cov.vec();
  const double xbest = estimates.xbest;
  model.cov.fill(0.0);
  estimates.covvec.fill(0.0);
  estimates.xbest = 0;
  double xl = 0;
  readbestpoint(11, &estimates.covvec(1), xl, true);
  EXPECT_EQ(model.cov.vec(), written);
  EXPECT_EQ(estimates.xbest, xbest);
  EXPECT_EQ(xl, xbest);
  EXPECT_EQ(estimates.covvec(4), model.cov(1, 1));
  EXPECT_TRUE(shown("\"BestPoint\" from previous run  successfully read"));
}

// A best point of another model changes nothing, the best log L so far
// included, and says why it is left.
TEST_F(BestPointFile, AnotherModelsFileIgnoredWithItsReason) {
  struct Case {
    const char* what;
    std::string file;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"other number of parameters", "  -50.0  8  0\n 1 2 3\n 4 5 6\n 7 8 9\n",
       "No. of parameters found    =           8"},
      {"larger residual", "  -50.0  9  0\n 1 2 3 4 5 6\n 4 5 6\n 7 8 9\n",
       "a group of values is short or holds more than its matrix"},
      {"values left over", "  -50.0  9  0\n 1 2 3\n 4 5 6\n 7 8 9\n 10 11 12\n",
       "more values than the covariance matrices of this model hold"},
      {"short file", "  -50.0  9  0\n 1 2 3\n 4 5 6\n", "a group of values is short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_records();
    options.batchrun = true;
    clear_screen();
    model3();
    ASSERT_EQ(estimates.nparm, 9);
    write_file("BestPoint", c.file);
    estimates.xbest = -77.5;
    const std::vector<double> before = model.cov.vec();
    double xl = -3.0;
    readbestpoint(11, &estimates.covvec(1), xl, true);
    EXPECT_EQ(estimates.xbest, -77.5);
    EXPECT_EQ(xl, -3.0);
    EXPECT_EQ(model.cov.vec(), before);
    EXPECT_TRUE(shown(c.reason)) << screen_text();
    EXPECT_NE(log_text().find(c.reason), std::string::npos);
  }
}

TEST_F(BestPointFile, ReaderContinuesAFileOpenedByItsCaller) {
  model3();
  write_file("PoolBestPoint", "  -88.25  9  0  0.5\n 1 0.5 2\n 3 1 4\n 5 6 7\n after the groups\n");
  std::ifstream in("PoolBestPoint");
  std::string line;
  std::getline(in, line);
  double xl = 0;
  readbestpoint(in, "PoolBestPoint", &estimates.covvec(1), xl, false);
  EXPECT_EQ(model.cov(2, 0), 0.5);
  EXPECT_EQ(model.cov(3, 1), 4.0);
  EXPECT_EQ(model.cov(3, 2), 7.0);
  EXPECT_EQ(estimates.covvec(9), 7.0);
  EXPECT_EQ(xl, -1e36);
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, " after the groups");
}

// A continuation run starts from the file: one that cannot be written stops
// the run with the reason, as a directory of its name does.
TEST_F(BestPointFile, UnwritableFileStopsWithTheReason) {
  model3();
  for (int32_t p = 1; p <= estimates.nparm; ++p) estimates.parbest(p) = estimates.parvec(p);
  filenames.bestfile = "no/such/dir/BestPoint";
  EXPECT_STOP(writebestpoint(0, 0), " File \"no/such/dir/BestPoint\" cannot be opened for writing\n"
                                    "   -> No such file or directory\n");
  clear_screen();
  filenames.bestfile = "BestPoint";
  std::filesystem::create_directory("BestPoint");
  EXPECT_STOP(writebestpoint(0, 0), "   -> Is a directory\n");
}

// The summary's best point is the one the run holds; a file that is not it
// (another run's, or none) is reported and written again from it.
TEST_F(BestPointFile, BestPointOfTheRunCheckedAgainstTheFile) {
  model3();
  for (int32_t p = 1; p <= estimates.nparm; ++p) estimates.parbest(p) = estimates.parvec(p);
  estimates.xbest = -321.5;
  writebestpoint(0, 0);
  const std::vector<double> ours = model.cov.vec();
  const std::string file = read_file("BestPoint");
  for (const char* other : {"  -50.0  9  0\n 1 2 3\n 4 5 6\n 7 8 9\n", ""}) {
    SCOPED_TRACE(other);
    clear_screen();
    if (*other) write_file("BestPoint", other);
    else std::filesystem::remove("BestPoint");
    model.cov.fill(0.0);
    estimates.covvec.fill(0.0);
    bestpoint_covs(&estimates.covvec(1));
    EXPECT_EQ(model.cov.vec(), ours);
    EXPECT_EQ(estimates.covvec(1), ours[0]);
    EXPECT_EQ(estimates.xbest, -321.5);
    EXPECT_TRUE(shown("Warning: file \"BestPoint\" does not hold the best point of this run")) << screen_text();
    EXPECT_EQ(read_file("BestPoint"), file);
  }
  // the run's own file: nothing to say
  clear_screen();
  bestpoint_covs(&estimates.covvec(1));
  EXPECT_EQ(model.cov.vec(), ours);
  EXPECT_FALSE(shown("does not hold"));
}

}  // namespace
}  // namespace tvn::test
