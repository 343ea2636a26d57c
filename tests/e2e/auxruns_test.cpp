// The auxiliary run modes through the executable: sampling from the inverse
// AI matrix of a finished analysis, parameter files for subsets of traits
// with the script that runs them, and the quadratic approximation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
namespace fs = std::filesystem;

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

int lines_in(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(SampleRun, WritesTheSamplesAndTheSummary) {
  RunDir d(TVN_FIXTURES, "aux_sample");
  const RunResult r = d.run(TAVRIN_EXE, {"--sample200"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines_in(r.file("CovSamples_ALL.dat")), 200);
  const std::string sum = r.file("SumSampleAI.out");
  EXPECT_TRUE(has(sum, "Program TAVRIN: Summary sampling covariances using AI inverse")) << sum;
  EXPECT_TRUE(has(sum, " No. of samples written out     =         200\n"));
  EXPECT_TRUE(has(r.out, " \"Parameter\" scale: Means & variances over replicates\n"));
  EXPECT_NE(r.file("RandomSeeds"), " 12345 67890\n");
  EXPECT_FALSE(r.has("SumSampleAI.out.part"));
}

// Counts below 2 and all matrices on the covariance scale are refused before
// a file is written or the seeds advance.
TEST(SampleRun, RefusedBeforeAnyFile) {
  for (const auto& [arg, message] : std::vector<std::pair<std::string, std::string>>{
           {"--sample1", " Run option \"--sample1\": the number of samples must be at least 2\n"},
           {"--sample0", " Run option \"--sample0\": the number of samples must be at least 2\n"},
           {"--sample-5", " Run option \"--sample-5\": the number of samples must be at least 2\n"},
           {"--samplecov100", " --sample on the COVARIANCE scale: all matrices not implemented\n"}}) {
    RunDir d(TVN_FIXTURES, "aux_sample");
    const RunResult r = d.run(TAVRIN_EXE, {arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_TRUE(has(r.out, message)) << arg << "\n" << r.out;
    EXPECT_EQ(r.file("RandomSeeds"), " 12345 67890\n") << arg;
    EXPECT_FALSE(r.has("CovSamples_ALL.dat")) << arg;
    EXPECT_FALSE(r.has("SumSampleAI.out")) << arg;
  }
}

// The script runs with bash, through its own interpreter line: every pair
// whose file exists goes to "tavrin" (here a stub first on the path), the
// missing ones are reported.
TEST(SubsetRun, ScriptRunsEveryExistingPair) {
  RunDir d(TVN_FIXTURES, "aux_subset");
  const RunResult r = d.run(TAVRIN_EXE, {"--subset"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, " -- Check them carefully - this option  does NOT work 100\\%!\n"));
  EXPECT_EQ(d.run("/bin/bash", {"-n", "run_bivar.sh"}).status, 0);
  fs::remove(d.path() / "biv_02+03.par");
  fs::create_directory(d.path() / "stub");
  d.write("stub/tavrin", "#!/bin/sh\necho \"$1\" >> called.txt\n");
  fs::permissions(d.path() / "stub/tavrin", fs::perms::owner_all);
  const RunResult s = d.run("/usr/bin/env", {"PATH=" + (d.path() / "stub").string() + ":/usr/bin:/bin", "./run_bivar.sh"});
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_EQ(s.file("called.txt"), "biv_01+02.par\nbiv_01+03.par\nbiv_01+04.par\nbiv_02+04.par\nbiv_03+04.par\n");
  EXPECT_TRUE(has(s.out, "*** biv_02+03.par *** not found - skipping analysis")) << s.out;
}

// Factors far apart (their squares beyond a double), large or small: the
// vertex and the standard error of log L = -50 (x / k - 0.4)^2 at k 0.1,
// k 0.3 and k 0.8 are 0.4 k and 0.1 |k|, numbers that read back.
TEST(QuappRun, FactorsOfAnySizeGiveTheVertexOfTheirParabola) {
  for (const double k : {1e160, -1e200, 1e7, 1e-7}) {
    SCOPED_TRACE(k);
    RunDir d(TVN_FIXTURES, "aux_sample");
    std::ostringstream p;
    p.precision(17);
    for (const double x : {0.1, 0.3, 0.8}) p << ' ' << k * x << ' ' << -50 * (x - 0.4) * (x - 0.4) << '\n';
    d.write("LogL4Quapprox.dat", p.str());
    const RunResult r = d.run(TAVRIN_EXE, {"--quapp"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string t = r.file("last_qapprox");
    std::istringstream in(t);
    double v = 0, se = 0;
    std::string word, rest;
    ASSERT_TRUE(in >> v >> se >> word) << t;
    EXPECT_FALSE(in >> rest) << t;
    EXPECT_EQ(word, "quapprox");
    EXPECT_NEAR(v, 0.4 * k, 1e-5 * std::abs(0.4 * k)) << t;
    EXPECT_NEAR(se, 0.1 * std::abs(k), 1e-5 * 0.1 * std::abs(k)) << t;
    EXPECT_TRUE(r.has("tvnnew.par"));
  }
}

TEST(QuappRun, WritesTheNewValue) {
  RunDir d(TVN_FIXTURES, "aux_sample");
  const RunResult r = d.run(TAVRIN_EXE, {"--quapp"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.file("last_qapprox"), "     0.40000     0.14142  quapprox\n");
  EXPECT_TRUE(r.has("tvnnew.par"));
}

}  // namespace
