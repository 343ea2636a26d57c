// Simulation runs of the executable: the replicate files and their names,
// the seeds that reproduce them, the check of sample against population
// covariances, and REML estimates of simulated data against the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
namespace fs = std::filesystem;

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

std::string sim_name(int r) {
  char b[32];
  std::snprintf(b, sizeof b, "SimData%03d.dat", r);
  return b;
}

TEST(Simulation, OneFileByDefaultTwelveOnRequest) {
  for (const auto& [arg, n] : std::vector<std::pair<std::string, int>>{{"--simul", 1}, {"--simul12", 12}}) {
    RunDir d(TVN_FIXTURES, "simul_two");
    const RunResult r = d.run(TAVRIN_EXE, {arg});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int k = 1; k <= n; ++k) EXPECT_TRUE(r.has(sim_name(k))) << arg << " " << k;
    EXPECT_FALSE(r.has(sim_name(n + 1))) << arg;
    for (const auto& e : fs::directory_iterator(d.path()))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

TEST(Simulation, ReplicateCountsOutsideOneTo999AreRefused) {
  for (const char* arg : {"--simul0", "--simul1000", "--simul-3"}) {
    RunDir d(TVN_FIXTURES, "simul_two");
    const std::string seeds = RunResult{0, "", "", d.path()}.file("RandomSeeds");
    const RunResult r = d.run(TAVRIN_EXE, {arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_TRUE(has(r.out, std::string(" Run option \"") + arg +
                               "\": the number of replicates must lie between 1 and 999\n"))
        << r.out;
    EXPECT_FALSE(r.has("SimData001.dat")) << arg;
    EXPECT_EQ(r.file("RandomSeeds"), seeds) << arg;
  }
}

// Two runs from one "RandomSeeds" write the same files; the run after one of
// them starts from the seeds it left and writes others.
TEST(Simulation, EqualSeedsReproduceEveryFile) {
  RunDir a(TVN_FIXTURES, "simul_two"), b(TVN_FIXTURES, "simul_two");
  const RunResult ra = a.run(TAVRIN_EXE, {"--simul2"});
  const RunResult rb = b.run(TAVRIN_EXE, {"--simul2"});
  ASSERT_EQ(ra.status, 0) << ra.out;
  ASSERT_EQ(rb.status, 0) << rb.out;
  for (int k = 1; k <= 2; ++k) {
    EXPECT_FALSE(ra.file(sim_name(k)).empty());
    EXPECT_EQ(ra.file(sim_name(k)), rb.file(sim_name(k))) << k;
  }
  EXPECT_NE(ra.file(sim_name(1)), ra.file(sim_name(2)));
  const std::string first = ra.file(sim_name(1));
  const RunResult again = a.run(TAVRIN_EXE, {"--simul"});
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(again.file(sim_name(1)), first);
}

// The check lines "i j population sample [pairs]" of the random effect and
// of the residuals.
struct CheckLine {
  int i, j;
  double pop, sample;
  int pairs;
};
std::map<std::string, std::vector<CheckLine>> check_blocks(const std::string& out) {
  std::map<std::string, std::vector<CheckLine>> b;
  std::istringstream in(out);
  std::string line, block;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string w1, w2, w3;
    int k = 0;
    if (l >> w1 >> w2 >> w3 >> k && w1 == "Random" && w3 == "no.") {
      block = "effect" + std::to_string(k);
      continue;
    }
    if (line == " Residuals") {
      block = "residuals";
      continue;
    }
    std::istringstream v(line);
    CheckLine c{0, 0, 0, 0, 0};
    if (block.empty() || !(v >> c.i >> c.j >> c.pop >> c.sample)) {
      block.clear();
      continue;
    }
    v >> c.pairs;
    b[block].push_back(c);
  }
  return b;
}

// 200 replicates of an animal model of two traits (147 animals, 100 with two
// records of each trait, a permanent environment of each): the averaged
// sample covariances of both random effects and of the residuals of record
// pairs lie within 4 standard errors of the population values.
TEST(Simulation, SampleCovariancesAgreeWithThePopulation) {
  RunDir d(TVN_FIXTURES, "simul_two");
  const RunResult r = d.run(TAVRIN_EXE, {"--simul200"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto b = check_blocks(r.out);
  const double R = 200;
  struct Effect {
    const char* block;
    double n;  // levels; the sample covariance of a replicate divides by n - 1
    double g[3][3];
  };
  // the animals left by the pruning of the pedigree, the animals with records
  EXPECT_TRUE(has(r.out, " Random effect no.           1         147\n")) << r.out;
  EXPECT_TRUE(has(r.out, " Random effect no.           2         100\n")) << r.out;
  for (const Effect& e : {Effect{"effect1", 147, {{0, 0, 0}, {0, 2.0, 0.6}, {0, 0.6, 1.5}}},
                          Effect{"effect2", 100, {{0, 0, 0}, {0, 1.0, 0.3}, {0, 0.3, 0.8}}}}) {
    ASSERT_EQ(b[e.block].size(), 3u) << r.out;
    for (const CheckLine& c : b[e.block]) {
      const double gij = e.g[c.i][c.j];
      EXPECT_DOUBLE_EQ(c.pop, gij);
      const double se = std::sqrt(e.n * (e.g[c.i][c.i] * e.g[c.j][c.j] + gij * gij) / ((e.n - 1) * (e.n - 1) * R));
      EXPECT_NEAR(c.sample, gij, 4 * se) << e.block << " " << c.i << "," << c.j;
    }
  }
  // records 1, 2 of trait 1 and 3, 4 of trait 2; aligned records covary
  const double v[5][5] = {{0, 0, 0, 0, 0}, {0, 3, 0, 0.9, 0}, {0, 0, 3, 0, 0.9}, {0, 0.9, 0, 2, 0}, {0, 0, 0.9, 0, 2}};
  ASSERT_EQ(b["residuals"].size(), 10u) << r.out;
  for (const CheckLine& c : b["residuals"]) {
    EXPECT_EQ(c.pairs, 20000);
    EXPECT_DOUBLE_EQ(c.pop, v[c.i][c.j]);
    const double N = c.pairs;
    const double se = std::sqrt(N * (v[c.i][c.i] * v[c.j][c.j] + v[c.i][c.j] * v[c.i][c.j])) / (N - 1);
    EXPECT_NEAR(c.sample, c.pop, 4 * se) << c.i << "," << c.j;
  }
}

// "COVS" lines of "SumEstimates.out": estimate and approximate standard error.
std::vector<std::pair<double, double>> estimates_with_errors(const std::string& text) {
  std::vector<std::pair<double, double>> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    int no = 0, i = 0, j = 0;
    std::string covs, kind;
    double est = 0, se = 0;
    if (l >> no >> covs >> kind >> i >> j >> est >> se && covs == "COVS" && kind != "T") v.emplace_back(est, se);
  }
  return v;
}

// Sire families of 20 half sibs, two traits with genetic correlation 0.5:
// REML on each simulated file with the parameter file that simulated it
// gives estimates within 3 standard errors of the truth, their mean within
// 3 SE / sqrt(replicates). (bench/simul_reml.sh: 100 sires, 20 replicates.)
TEST(Simulation, RemlOfSimulatedDataFindsTheTruth) {
  constexpr int nrep = 4;
  RunDir d(TVN_FIXTURES, "simul_reml");
  const RunResult s = d.run(TAVRIN_EXE, {"--simul" + std::to_string(nrep)});
  ASSERT_EQ(s.status, 0) << s.out;
  const std::vector<double> truth = {6.0, 1.0, 4.0, 4.0, 1.0, 1.0};
  std::vector<double> sum(truth.size()), se_sum(truth.size());
  for (int k = 1; k <= nrep; ++k) {
    RunDir e(TVN_FIXTURES, "simul_reml");
    fs::copy_file(d.path() / sim_name(k), e.path() / "data.dat", fs::copy_options::overwrite_existing);
    const RunResult r = e.run(TAVRIN_EXE, {});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto est = estimates_with_errors(r.file("SumEstimates.out"));
    ASSERT_EQ(est.size(), truth.size()) << r.file("SumEstimates.out");
    for (size_t c = 0; c < truth.size(); ++c) {
      EXPECT_NEAR(est[c].first, truth[c], 3 * est[c].second) << "replicate " << k << " component " << c + 1;
      sum[c] += est[c].first;
      se_sum[c] += est[c].second;
    }
  }
  for (size_t c = 0; c < truth.size(); ++c)
    EXPECT_NEAR(sum[c] / nrep, truth[c], 3 * (se_sum[c] / nrep) / std::sqrt(nrep)) << "component " << c + 1;
}

// An "inbreed.bin" of other pedigrees of the same size is not used: the
// coefficients of this pedigree are computed afresh and the run writes the
// files it wrote with its own coefficients.
TEST(Simulation, InbreedingFileOfOtherPedigreesIsNotUsed) {
  RunDir other(TVN_FIXTURES, "simul_two");
  fs::copy_file(other.path() / "ped_other.dat", other.path() / "ped.dat", fs::copy_options::overwrite_existing);
  ASSERT_EQ(other.run(TAVRIN_EXE, {"--simul"}).status, 0);

  RunDir d(TVN_FIXTURES, "simul_two");
  const std::string seeds = RunResult{0, "", "", d.path()}.file("RandomSeeds");
  const RunResult first = d.run(TAVRIN_EXE, {"--simul"});
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string want = first.file(sim_name(1));
  d.write("RandomSeeds", seeds);
  // the same dimensions (record 1: pedigrees, animals), other coefficients
  const std::string mine = first.file("inbreed.bin"), theirs = RunResult{0, "", "", other.path()}.file("inbreed.bin");
  ASSERT_GE(mine.size(), 12u);
  EXPECT_EQ(mine.substr(0, 12), theirs.substr(0, 12));
  EXPECT_NE(mine, theirs);
  fs::copy_file(other.path() / "inbreed.bin", d.path() / "inbreed.bin", fs::copy_options::overwrite_existing);
  const RunResult again = d.run(TAVRIN_EXE, {"--simul"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(has(again.out, " NRM inverse found for RE")) << again.out;
  EXPECT_TRUE(has(again.out, " ... inbreeding coefficients are computed afresh from the pedigree")) << again.out;
  EXPECT_EQ(again.file(sim_name(1)), want);
}

// SIMULFMT: lines in the user's layout; a descriptor outside the numeric and
// spacing ones stops with the reader's message before anything is simulated.
TEST(Simulation, SimulatedLinesInTheLayoutOfSimulfmt) {
  RunDir d(TVN_FIXTURES, "simul_two");
  const std::string par = RunResult{0, "", "", d.path()}.file("tavrin.par");
  d.write("tavrin.par", par + "SPECIAL\n  SIMULFMT (i2,f10.3,3f5.0,3f9.4)\nEND\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--simul"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream in(r.file(sim_name(1)));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    ASSERT_EQ(line.size(), 2u + 10 + 15 + 27) << line;
    EXPECT_TRUE(line.substr(0, 2) == " 1" || line.substr(0, 2) == " 2") << line;
    EXPECT_EQ(line[16], '.') << line;  // the animal, F5.0
  }
  EXPECT_EQ(n, 400);

  RunDir bad(TVN_FIXTURES, "simul_two");
  bad.write("tavrin.par", par + "SPECIAL\n  SIMULFMT (l2,3f10.3)\nEND\n");
  const RunResult b = bad.run(TAVRIN_EXE, {"--simul"});
  EXPECT_EQ(b.status, 1);
  EXPECT_TRUE(has(b.out, "ERROR reading parameter file : Invalid output FORMAT for simulated data (")) << b.out;
  EXPECT_FALSE(b.has(sim_name(1)));
}

}  // namespace
