// Validation runs: the log likelihood of the data at the estimates of every
// block of "PenBestPoints.dat", and the stops for blocks that cannot be read
// whole or do not fit the model.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bend_fixture.h"

namespace tvn::test {
namespace {

class Validation : public BendFixture {
 protected:
  void two_traits() { make_model(2, {30, 10, 20}, {70, 15, 50}, {60, 10, 60}, {20, 5, 30}, 76); }
  // a series of factors 5 and 10, then a fresh start for the validation
  void series() {
    two_traits();
    penalty("COVARM", {5, 10});
    write_file("PenTargetMatrix", " 80 25\n 65\n");
    run_series();
    fresh.clear();
    evals.clear();
    options.validateonly = true;
  }
  void validate() {
    try {
      validation();
      FAIL() << "no end of run";
    } catch (const tavrin_exit& e) {
      ASSERT_EQ(e.status, 0) << screen_text();
    }
  }
  std::vector<std::vector<double>> results() const {
    std::vector<std::vector<double>> r;
    for (const std::string& l : lines_of(read_file("ValidateLogLike.dat"))) r.push_back(numbers_of(l));
    return r;
  }
};

TEST_F(Validation, SameDataGivesTheUnpenalisedLogLOfEachBlock) {
  series();
  const std::vector<double> best = numbers_of(read_file("PenBestPoints.dat"));
  ASSERT_EQ(best.size(), 20u);
  validate();
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_NEAR(fresh[0], best[2], 1e-6);
  EXPECT_NEAR(fresh[1], best[12], 1e-6);
  // no penalty in any evaluation of the run
  ASSERT_EQ(evals.size(), 2u);
  for (const eval_t& e : evals) EXPECT_TRUE(e.iopt == -2 && !e.penalize && e.ptune == 0);
  const auto r = results();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0][0], 1);
  EXPECT_EQ(r[1][0], 2);
  EXPECT_EQ(r[1][1], 10);
  EXPECT_NEAR(r[1][2], fresh[1], 1e-4);
  EXPECT_NEAR(r[1][3], best[11], 1e-4);
  EXPECT_NEAR(r[1][4], best[12], 1e-4);
  EXPECT_EQ(lines_of(read_file("ValidateLogLike.dat"))[0].size(), 4u + 10 + 3 * 20);
}

TEST_F(Validation, BlocksOfTwoRunsNumberedOnAndRunsAppended) {
  series();
  const std::string one = read_file("PenBestPoints.dat");
  write_file("PenBestPoints.dat", one + one);
  validate();
  validate();
  const auto r = results();
  ASSERT_EQ(r.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i][0], i + 1);
    EXPECT_EQ(r[4 + i][0], i + 1);
  }
  EXPECT_EQ(r[2][2], r[0][2]);
}

TEST_F(Validation, EmptyFileWritesNothing) {
  two_traits();
  write_file("PenBestPoints.dat", "\n");
  validate();
  EXPECT_FALSE(std::filesystem::exists("ValidateLogLike.dat"));
}

TEST_F(Validation, UnreadableBlocksStop) {
  struct Case {
    const char* what;
    int cut;            // lines cut from the end of the file of one series
    const char* extra;  // appended to it
    const char* msg;
  };
  const Case cases[] = {
      {"truncated block", 1, "", "Validation run: Error reding cov. matrices"},
      {"block of a one-trait model", 0, " 5 -10 -9 0.5\n 70\n 30\n", "Validation run: Error reding cov. matrices"},
      {"first record not of a block", 0, " 5 -10 -9\n", "its first record does not hold"},
      {"not a number", 0, " 5 -10 x 0.5\n", "its first record does not hold"},
  };
  series();
  const std::vector<std::string> one = lines_of(read_file("PenBestPoints.dat"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    for (size_t i = 0; i + c.cut < one.size(); ++i) text += one[i] + '\n';
    write_file("PenBestPoints.dat", text + c.extra);
    std::filesystem::remove("ValidateLogLike.dat");
    clear_screen();
    EXPECT_STOP(validation(), c.msg);
    // the block and its factor are named; the lines of the blocks before stay
    EXPECT_NE(screen_text().find("Error reading block           " + std::string(c.cut ? "2" : "3")), std::string::npos);
    if (std::string(c.msg).find("cov.") != std::string::npos) {
      EXPECT_NE(screen_text().find("Tuning factor no.           " + std::string(c.cut ? "2" : "3")), std::string::npos);
      // the reader of the matrices names the file it reads
      EXPECT_NE(screen_text().find("Encountered some sort of error in reading \"PenBestPoints.dat\""),
                std::string::npos) << screen_text();
    }
    EXPECT_EQ(screen_text().find("\"BestPoint\""), std::string::npos) << screen_text();
    EXPECT_EQ(results().size(), c.cut ? 1u : 2u);
  }
  std::filesystem::remove("PenBestPoints.dat");
  EXPECT_STOP(validation(), "Validation run: Error opening \"PenBestPoints.dat\"");
}

}  // namespace
}  // namespace tvn::test
