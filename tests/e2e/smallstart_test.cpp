// Starting values far below the optimum: a batch variance started at a
// small fraction of the raw variance of 30 records in 6 batches. The
// first Newton steps on the log scale of its factor are limited, so that
// every run reaches the dense REML optimum instead of equations that
// cannot be factorised.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"

namespace tvn::test {
namespace {

const char* const kBatches =
    "6.636416308 1\n"
    "3.907563902 1\n"
    "3.578366549 1\n"
    "1.303052407 1\n"
    "3.954902506 1\n"
    "7.681260112 2\n"
    "9.948369973 2\n"
    "7.032857473 2\n"
    "7.572565029 2\n"
    "6.797626025 2\n"
    "6.498366059 3\n"
    "5.207561404 3\n"
    "5.179564216 3\n"
    "-2.924111367 3\n"
    "-3.118448559 3\n"
    "2.378084335 4\n"
    "5.240534825 4\n"
    "3.940511252 4\n"
    "6.037991779 4\n"
    "1.734116081 4\n"
    "6.767074714 5\n"
    "2.862494963 5\n"
    "11.66356532 5\n"
    "7.368157766 5\n"
    "9.73762253 5\n"
    "1.643458269 6\n"
    "3.106694373 6\n"
    "3.985908159 6\n"
    "6.718358442 6\n"
    "5.298847924 6\n";

dense_model batch_model() {
  dense_model m;
  std::istringstream in(kBatches);
  std::vector<int> batch;
  double y = 0;
  int b = 0;
  while (in >> y >> b) {
    m.y.push_back(y);
    batch.push_back(b);
  }
  const int n = static_cast<int>(m.y.size());
  m.x = Dense(n, 1);
  dense_effect e;
  e.a = Dense(6, 6);
  for (int i = 1; i <= 6; ++i) e.a(i, i) = 1;
  e.z = Dense(n, 6);
  for (int r = 1; r <= n; ++r) {
    m.x(r, 1) = 1;
    m.subject.push_back(r);
    m.trait.push_back(1);
    e.z(r, batch[static_cast<size_t>(r - 1)]) = 1;
  }
  m.effects = {e};
  return m;
}

TEST(SmallStart, BatchVarianceFromFarBelowReachesTheDenseOptimum) {
  const dense_model m = batch_model();
  std::vector<double> opt = {12.0, 3.0};
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, opt);
  ASSERT_GT(opt[1], 1.0);
  for (const char* start : {"0.02", "0.001", "0.0001"}) {
    SCOPED_TRACE(start);
    RunDir d;
    d.write("data.dat", kBatches);
    d.write("tavrin.par", std::string("ANALYSIS UNI\nDATA data.dat\n  y\n  batch 6\nEND\nMODEL\n  RAN batch IDE\n"
                                      "  TR y\nEND\nVAR residual 1\n  12.0\nVAR batch 1\n  ") + start + "\n");
    const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--aireml40,0.0000000001", "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), 2u) << r.file("BestPoint");
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(got[k], opt[k], 1e-4 * opt[k]) << "component " << k + 1;
  }
}

}  // namespace
}  // namespace tvn::test
