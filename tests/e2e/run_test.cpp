// End-to-end runs of the tavrin executable in a fresh directory: the
// information listings and a run whose options come from all three sources.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

class TavrinRun : public ::testing::Test {
 protected:
  // Runs tavrin with the given arguments in a fresh directory, a copy of the
  // fixture when one is named; the log is read into log.
  RunResult run(const std::vector<std::string>& args, const std::string& fixture = "") {
    dir_ = std::make_unique<RunDir>(TVN_FIXTURES, fixture);
    RunResult r = dir_->run(TAVRIN_EXE, args);
    log = r.log();
    return r;
  }

  static bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  // The lines of the normal end in the log.
  void expect_normal_end(const RunResult& r) const {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(log, " Date ")) << log;
    EXPECT_TRUE(has(log, "\"TAVRIN\" started ")) << log;
    EXPECT_TRUE(has(log, " Total time used (secs): CPU =")) << log;
    EXPECT_TRUE(has(log, "  System =")) << log;
    EXPECT_TRUE(has(log, " Machine used = ")) << log;
    EXPECT_TRUE(has(log, " \"TAVRIN\" has finished !")) << log;
    EXPECT_TRUE(has(r.out, " \"TAVRIN\" has finished !")) << r.out;
    EXPECT_EQ(r.err, "");
  }

  // The end of a listing run: on the screen (with the lines of a run's end
  // or without), with nothing written.
  void expect_listing_end(const RunResult& r, bool end_lines = true) const {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(has(r.out, " Total time used (secs): CPU ="), end_lines) << r.out;
    EXPECT_EQ(has(r.out, " \"TAVRIN\" has finished !"), end_lines) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.has("TAVRIN.log"));
    EXPECT_FALSE(r.has("TAVRIN.lock"));
  }

  std::unique_ptr<RunDir> dir_;
  std::string log;
};

TEST_F(TavrinRun, HelpListsTheRunOptionsAndEndsNormally) {
  const RunResult r = run({"--help"});
  expect_listing_end(r, false);
  EXPECT_TRUE(has(r.out, "*******************  Run time options recognised by TAVRIN  *******************\n"));
  EXPECT_TRUE(has(r.out, " Usage: tavrin [run options] [parameter file]\n"));
  EXPECT_TRUE(has(r.out, " --airemlN,X       Use AI-REML algorithm (N: most iterates, X: convergence criterion)\n"));
  EXPECT_TRUE(has(r.out, " --zeroN           Choose operational zero (10^-N)\n"));
  EXPECT_TRUE(has(r.out, "\n" + std::string(72, '*') + "\n"));
  EXPECT_FALSE(has(log, "Use AI-REML algorithm"));  // the listing goes to the screen only
}

TEST_F(TavrinRun, LimitListsTheCompiledLimitsAndEndsNormally) {
  const RunResult r = run({"--limit"});
  expect_listing_end(r);
  EXPECT_TRUE(has(r.out, " *********  Hard-coded program limits for \"TAVRIN\"     ***********\n"));
  EXPECT_TRUE(has(r.out,
                  " Maximum number of equations in MMM                  =             8999999    MAXEQNS\n"));
  EXPECT_TRUE(has(r.out, " *********************** TAVRIN version 03-11-2023 ****************\n"));
  EXPECT_FALSE(has(log, "Hard-coded"));
}

// Options from "RunOptions", the RUNOP line and the command line; the run
// reads the parameter file and stops at the check of the starting values
// (a residual variance over 5 times the raw variance).
TEST_F(TavrinRun, OptionsFromAllSourcesThenStopAtTheStartingValueCheck) {
  const RunResult r = run({"--threads2", "job"}, "runopts");
  EXPECT_EQ(r.status, 1) << r.out;

  // the log: start line, echo, thread count
  EXPECT_EQ(log.rfind(" Date ", 0), 0u) << log;
  EXPECT_TRUE(has(log, "\"TAVRIN\" started "));
  EXPECT_TRUE(has(log, " **************** Run options specified ***************************"));
  EXPECT_TRUE(has(log, " Read from \"RunOptions\" :              -v"));
  EXPECT_TRUE(has(log, " Read from parameter file : --batch"));
  EXPECT_TRUE(has(log, " Read from command line   : --threads2"));
  EXPECT_TRUE(has(log, " Read from command line   : job"));
  EXPECT_TRUE(has(log, "Max. no. of threads requested           2"));
  const std::string tline = " TAVRIN 03-11-2023 Maximum no. of threads to be used set to           2";
  EXPECT_TRUE(has(r.out, tline + "\n")) << r.out;
  EXPECT_TRUE(has(log, tline));
  // verbose (from "RunOptions"): the supernodal notice
  EXPECT_TRUE(has(r.out, " TAVRIN now uses \"supernodal\" sparse matrix calculations\n"));

  // the stop
  EXPECT_TRUE(has(r.out, " Value exceeds 5 times raw value - I cowardly refuse!\n"));
  EXPECT_TRUE(has(log, " Value exceeds 5 times raw value - I cowardly refuse!"));
  EXPECT_TRUE(has(r.out, " Programmed (error) stop for \"TAVRIN\" encountered\n"));
  EXPECT_TRUE(has(log, "Programmed (error) stop for \"TAVRIN\" encountered"));
  EXPECT_EQ(r.err, " Exit TAVRIN\n");
  EXPECT_FALSE(has(log, "has finished"));
}

TEST_F(TavrinRun, RefusedOptionStopsWithStatusOne) {
  const RunResult r = run({"--invrev", "matrix.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "Option \"REV\" no longer available - superceeded!"));
  EXPECT_TRUE(has(log, "Option \"REV\" no longer available - superceeded!"));
  EXPECT_EQ(r.err, " Exit TAVRIN\n");
}

// The runs made with the executable under the sanitizers in CI
// (scripts/sanitize.sh, tests/e2e/sanitized_runs.txt): each ends normally
// (exit status 0, nothing on the error output), so that the list keeps to
// runs that work.
TEST_F(TavrinRun, TheSanitizedRunsEndNormally) {
  std::istringstream list(tvn::test::file_text(std::string(TVN_FIXTURES) + "/../sanitized_runs.txt"));
  std::string line;
  int runs = 0;
  while (std::getline(list, line)) {
    std::istringstream words(line);
    std::string fixture, a;
    if (!(words >> fixture) || fixture[0] == '#') continue;
    std::vector<std::string> args;
    while (words >> a) args.push_back(a);
    SCOPED_TRACE(line);
    expect_normal_end(run(args, fixture));
    ++runs;
  }
  EXPECT_EQ(runs, 5);
}

}  // namespace
