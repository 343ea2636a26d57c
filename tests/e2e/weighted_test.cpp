// Residuals weighted by record ("WEIGHT w RESI": the residual variance of a
// record times its weight): AI-REML with a tight criterion ends at the dense
// REML optimum of the weighted animal model, the default search within its
// criterion of it, for weights all 1, spread from 0.3 to 3, and in two
// classes, and both say they converged; weights in another unit take the
// start and give the estimates in the matching unit.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace tvn::test {
namespace {

constexpr int kAnimals = 260, kFirstRecorded = 41, kHerds = 3;

struct WeightCase {
  const char* name;
  std::function<double(xorshift&, int)> weight;  // of the record of animal a
};

struct Weighted {
  GenPedigree ped{kAnimals};
  std::vector<GenRecord> recs;
  std::vector<double> w;
  explicit Weighted(const WeightCase& c) {
    const auto u = ped.values(cholesky(Dense::from_upper(1, {6.0})));
    xorshift g(0x853C49E6748FEA9BULL);
    for (int a = kFirstRecorded; a <= kAnimals; ++a) {
      const double wa = c.weight(g, a);
      const int herd = 1 + a % kHerds;
      recs.push_back({a, 1, herd, 20.0 + herd + u[a - 1][0] + std::sqrt(1.5 * wa) * ped.gauss()});
      w.push_back(wa);
    }
  }
  std::string data() const {
    std::ostringstream s;
    s.precision(12);
    for (size_t i = 0; i < recs.size(); ++i) s << recs[i].y << ' ' << recs[i].animal << ' ' << recs[i].herd << ' ' << w[i] << '\n';
    return s.str();
  }
  static std::string par() {
    return "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd " + std::to_string(kHerds) +
           "\n  w\nEND\nMODEL\n  FIX herd\n  RAN animal NRM\n  TR y\nEND\n"
           "VAR residual 1\n  3.0\nVAR animal 1\n  2.0\nSPECIAL\n  WEIGHT w RESI\nEND\n";
  }
  dense_model dense() const {
    dense_model m = dense_of(ped, recs, 1, kHerds);
    m.rweight = w;
    return m;
  }
};

class WeightedRun : public ::testing::TestWithParam<WeightCase> {};

TEST_P(WeightedRun, EndsAtTheDenseOptimumOfTheWeightedModel) {
  const Weighted data(GetParam());
  const dense_model m = data.dense();
  std::vector<double> theta = {3.0, 2.0};
  double m2 = 0;
  theta = dense_optimum(m, full_rank(2), theta, m2);
  for (const std::string search : {"", "--aireml100,1e-12"}) {
    SCOPED_TRACE(search.empty() ? "default search" : search);
    std::unique_ptr<RunDir> d;
    const RunResult r = run_search(d, data.ped.file(), data.data(), Weighted::par(), search);
    if (search.empty()) expect_default_convergence(r, m2);
    else expect_dense_optimum(r, m, theta, m2, {"Z 1 1", "A 1 1"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Weights, WeightedRun,
    ::testing::Values(WeightCase{"AllOne", [](xorshift&, int) { return 1.0; }},
                      WeightCase{"Spread", [](xorshift& g, int) { return 0.3 + 2.7 * g.uni(); }},
                      WeightCase{"TwoClasses", [](xorshift&, int a) { return a % 3 == 0 ? 2.5 : 0.4; }}),
    [](const auto& i) { return std::string(i.param.name); });

// Weights in another unit: multiplied by c they take the residual variance
// divided by c, for the same residual variance of every record. The start
// of the residual is checked against the raw variance over the mean weight,
// so the equivalent start is taken at every scale without a word; each run
// ends at the dense optimum of its weighted model: the residual estimate of
// the first unit over c, the animal's the same, log L the same.
TEST(WeightedRun, WeightsInAnotherUnitTakeTheEquivalentStart) {
  const WeightCase spread{"Spread", [](xorshift& g, int) { return 0.3 + 2.7 * g.uni(); }};
  std::vector<double> base;
  double base_m2 = 0;
  for (const double c : {1.0, 0.01, 100.0}) {
    SCOPED_TRACE("weights x " + std::to_string(c));
    Weighted data(spread);
    for (double& w : data.w) w *= c;
    const dense_model m = data.dense();
    double m2 = 0;
    const std::vector<double> theta = dense_optimum(m, full_rank(2), {3.0 / c, 2.0}, m2);
    std::ostringstream start;
    start.precision(17);
    start << "VAR residual 1\n  " << 3.0 / c << "\n";
    std::string par = Weighted::par();
    par.replace(par.find("VAR residual 1\n  3.0\n"), 21, start.str());
    std::unique_ptr<RunDir> d;
    const RunResult r = run_search(d, data.ped.file(), data.data(), par, "--aireml100,1e-12");
    EXPECT_EQ(r.out.find("Starting value for variance component"), std::string::npos) << r.out;
    expect_dense_optimum(r, m, theta, m2, {"Z 1 1", "A 1 1"});
    if (c == 1.0) {
      base = theta;
      base_m2 = m2;
      continue;
    }
    EXPECT_NEAR(m2, base_m2, 1e-9 * std::fabs(base_m2));
    EXPECT_NEAR(c * theta[0], base[0], 1e-6 * base[0]);
    EXPECT_NEAR(theta[1], base[1], 1e-6 * base[1]);
  }
}

}  // namespace
}  // namespace tvn::test
