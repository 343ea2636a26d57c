// BLUP-only runs of the textbook example of eight animals (five calves with
// weaning gains, sex as fixed effect, variance ratio 2) from the sparse and
// the dense equations: the solution files equal a dense solve of the mixed
// model equations, and standard errors the square roots of the prediction
// error variances.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace tvn::test {
namespace {

const std::vector<int> sire = {0, 0, 0, 1, 3, 1, 4, 3}, dam = {0, 0, 0, 0, 2, 2, 5, 6};
struct Calf {
  int animal, sex;
  double y;
};
const std::vector<Calf> calves = {{4, 1, 4.5}, {5, 2, 2.9}, {6, 2, 3.9}, {7, 1, 3.5}, {8, 1, 5.0}};
constexpr double s2e = 40.0, s2a = 20.0;

// The solutions (sex 1, sex 2, animals 1..8) of the equations for the
// records centred on their mean, and the diagonal of their inverse.
void dense_blup(std::vector<double>& sol, std::vector<double>& cii, double& mean) {
  const int n = 10;
  Dense c(n, n);
  std::vector<double> rhs(n, 0.0);
  mean = 0;
  for (const auto& k : calves) mean += k.y / static_cast<double>(calves.size());
  for (const auto& k : calves) {
    const int e[2] = {k.sex - 1, 1 + k.animal};
    for (int a : e) {
      rhs[static_cast<size_t>(a)] += (k.y - mean) / s2e;
      for (int b : e) c(a + 1, b + 1) += 1 / s2e;
    }
  }
  const Dense ainv = spd_inverse(dense_nrm(sire, dam));
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) c(2 + i + 1, 2 + j + 1) += ainv(i + 1, j + 1) / s2a;
  Dense l = c;
  double ld = 0;
  ASSERT_TRUE(factorise(l, ld));
  const Dense ci = factor_inverse(l);
  sol.assign(n, 0.0);
  cii.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) sol[static_cast<size_t>(i)] += ci(i + 1, j + 1) * rhs[static_cast<size_t>(j)];
    cii[static_cast<size_t>(i)] = ci(i + 1, i + 1);
  }
}

// The lines of text s that start (after blanks) with the given words.
std::vector<std::vector<std::string>> rows(const std::string& s, size_t min_words) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::vector<std::string> words;
    std::string x;
    while (w >> x) words.push_back(x);
    if (words.size() >= min_words) out.push_back(words);
  }
  return out;
}

class BlupRun : public ::testing::TestWithParam<bool> {};

TEST_P(BlupRun, SolutionsEqualTheDenseSolve) {
  const bool dense = GetParam();
  std::unique_ptr<RunDir> d;
  std::vector<std::string> args = {"--blup", "--threads1"};
  if (dense) args.push_back("--dense");
  const RunResult r = run_fixture(d, "blup_textbook", args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos) << r.out;
  std::vector<double> sol, cii;
  double mean = 0;
  dense_blup(sol, cii, mean);

  // "Run_No. Original_ID Tr Solution St.Error ..." for animals 1..8
  int seen = 0;
  for (const auto& w : rows(r.file("RnSoln_animal.dat"), 5)) {
    if (w[0] == "Run_No.") continue;
    const int id = std::stoi(w[1]);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 8);
    ++seen;
    const size_t e = static_cast<size_t>(1 + id);
    EXPECT_NEAR(std::stod(w[3]), sol[e], 1e-7) << "animal " << id;
    EXPECT_NEAR(std::stod(w[4]), std::sqrt(cii[e]), 1e-6) << "animal " << id;
  }
  EXPECT_EQ(seen, 8) << r.file("RnSoln_animal.dat");
  // the textbook solutions of the calves, to their three decimals
  const double book[] = {0.098, -0.019, -0.041, -0.009, -0.186, 0.177, -0.249, 0.183};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(sol[static_cast<size_t>(2 + i)], book[i], 5e-4);

  // "1  sex  <code>  <level>  solution  s.error ..." for both sexes; the
  // solutions are those of the centred records (book: 4.358, 3.404)
  int levels = 0;
  for (const auto& w : rows(r.file("FixSolutions.out"), 6)) {
    if (w[0] != "1" || w[1] != "sex" || w[2] != w[3]) continue;
    const int lev = std::stoi(w[3]);
    ++levels;
    EXPECT_NEAR(std::stod(w[4]), sol[static_cast<size_t>(lev - 1)], 1e-5) << "sex " << lev;
    EXPECT_NEAR(std::stod(w[5]), std::sqrt(cii[static_cast<size_t>(lev - 1)]), 1e-5) << "sex " << lev;
  }
  EXPECT_EQ(levels, 2) << r.file("FixSolutions.out");
  EXPECT_NEAR(sol[0] + mean, 4.358, 1e-3);
  EXPECT_NEAR(sol[1] + mean, 3.404, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Storage, BlupRun, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Dense" : "Sparse"); });

// A line of 31 animals, each the son of the one before: Tier's algorithm,
// the default for the inbreeding, follows an animal's ancestors in a list
// of 2^25 places and stops on the 26th generation, naming the options that
// take such pedigrees; with "--meuwissen" the breeding values are those of
// the dense equations (no animal is inbred).
TEST(DeepPedigree, TiersAlgorithmStopsAndMeuwissenGivesTheDenseSolutions) {
  const int n = 31;
  std::vector<int> sires(n), dams(n, 0);
  std::string ped, data;
  std::vector<double> y(n);
  for (int i = 1; i <= n; ++i) {
    sires[static_cast<size_t>(i - 1)] = i - 1;
    y[static_cast<size_t>(i - 1)] = 1 + 0.1 * (i % 5);
    ped += std::to_string(i) + " " + std::to_string(i - 1) + " 0\n";
    data += std::to_string(y[static_cast<size_t>(i - 1)]) + " " + std::to_string(i) + "\n";
  }
  RunDir d;
  d.write("ped.dat", ped);
  d.write("data.dat", data);
  d.write("tavrin.par", "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal 31\nEND\nMODEL\n  RAN animal NRM\n"
                        "  TR y\nEND\nVAR residual 1\n  1.0\nVAR animal 1\n  2.0\n");
  const RunResult tier = d.run(TAVRIN_EXE, {"--blup", "--threads1"});
  EXPECT_EQ(tier.status, 1) << tier.out;
  expect_in_order(tier.out, {"Error in Tier's algorithm to calculate inbreeding coefficients?", "Animal ID =          26",
                             "Does your pedigree have (too) many generations?", "Try: Run option --meuwissen"});
  EXPECT_FALSE(tier.has("RnSoln_animal.dat"));
  const RunResult ml = d.run(TAVRIN_EXE, {"--blup", "--meuwissen", "--threads1"});
  ASSERT_EQ(ml.status, 0) << ml.out;
  // the equations of the mean and the animals: [n 1'; 1 I + A^-1 / 2]
  const Dense ai = spd_inverse(dense_nrm(sires, dams));
  Dense c(n + 1, n + 1);
  std::vector<double> rhs(static_cast<size_t>(n) + 1, 0.0);
  c(1, 1) = n;
  for (int i = 1; i <= n; ++i) {
    const double v = y[static_cast<size_t>(i - 1)];
    c(1, i + 1) = c(i + 1, 1) = 1;
    c(i + 1, i + 1) += 1;
    rhs[0] += v;
    rhs[static_cast<size_t>(i)] += v;
    for (int j = 1; j <= n; ++j) c(i + 1, j + 1) += ai(i, j) / 2.0;
  }
  const Dense ci = spd_inverse(c);
  std::istringstream in(ml.file("RnSoln_animal.dat"));
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int run = 0, id = 0, tr = 0;
    double x = 0;
    if (!(w >> run >> id >> tr >> x)) continue;
    double want = 0;
    for (int j = 1; j <= n + 1; ++j) want += ci(id + 1, j) * rhs[static_cast<size_t>(j - 1)];
    EXPECT_NEAR(x, want, 1e-7) << "animal " << id;
    ++seen;
  }
  EXPECT_EQ(seen, n);
}

}  // namespace
}  // namespace tvn::test
