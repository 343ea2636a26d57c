// Runs whose information matrix is singular or whose estimate lies at a
// bound: a random batch effect confounded with the fixed batch effect (the
// likelihood does not depend on its variance) and a batch variance whose
// maximum lies at zero. Both end normally; the summary names the parameter
// without information, gives "n/a" for the sampling errors of it and of the
// functions of it, and marks the estimate at its bound; the other estimates
// are those of the dense REML.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "support/textnums.h"

namespace {

using namespace tvn::test;

// Data lines "y batch [code]": the records by batch, each with its third
// column (0 when there is none).
struct rec_t {
  double y;
  int code;
};
std::map<int, std::vector<rec_t>> batches(const std::string& data) {
  std::map<int, std::vector<rec_t>> b;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<double> v = numbers_of_text(line);
    if (v.size() >= 2) b[static_cast<int>(v[1])].push_back({v[0], v.size() >= 3 ? static_cast<int>(v[2]) : 0});
  }
  return b;
}

// The line of the summary that begins with the text (leading blanks kept).
std::string line_of(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

// The dense REML (batch random; sex fixed, or the mean alone) at the
// estimates: the residual variance is at its maximum given the batch
// variance, and the likelihood falls with the batch variance.
void expect_residual_at_maximum(const std::map<int, std::vector<rec_t>>& b, bool sex, const std::vector<double>& est) {
  int n = 0;
  for (const auto& [k, ys] : b) n += static_cast<int>(ys.size());
  dense_model m;
  m.q = 1;
  dense_effect e;
  e.t = 1;
  e.a = Dense(static_cast<int>(b.size()), static_cast<int>(b.size()));
  e.z = Dense(n, static_cast<int>(b.size()));
  m.x = Dense(n, sex ? 2 : 1);
  int row = 0, col = 0;
  for (const auto& [k, ys] : b) {
    e.a(col + 1, col + 1) = 1;
    for (const rec_t& x : ys) {
      m.y.push_back(x.y);
      m.subject.push_back(row + 1);
      m.trait.push_back(1);
      m.x(row + 1, sex ? x.code : 1) = 1;
      e.z(row + 1, col + 1) = 1;
      ++row;
    }
    ++col;
  }
  m.effects.push_back(e);
  const dense_reml_t at = dense_reml(m, unflat(m, est));
  ASSERT_TRUE(at.valid);
  EXPECT_NEAR(at.devl1[0], 0.0, 1e-4 * std::fabs(at.devl1[1]) + 1e-6);
  EXPECT_LT(at.devl1[1], 0.0);
}

TEST(Information, ConfoundedVarianceIsNamedAndHasNoSamplingError) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "info_confounded", {"--threads1", "--aireml30,0.00000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string sum = r.file("SumEstimates.out");
  const std::vector<std::string> warning = {
      "WARNING : Matrix of sampling variances not of full rank",
      "          -> the AI matrix carries no information on the parameter(s):",
      "                2   CHOL A 1 1",
      "          -> their sampling errors and those of functions of them are \"n/a\""};
  for (const std::string& text : {r.out, sum, r.log()}) expect_in_order(text, warning);
  // the parameter, its variance and every function of it
  EXPECT_NE(line_of(sum, "   2   CHOL A 1 1").find("n/a"), std::string::npos) << sum;
  const std::string comp = line_of(sum, "   2  COVS A 1 1");
  EXPECT_EQ(numbers_of_text(comp.substr(20)).size(), 2u) << comp;  // value and ratio
  EXPECT_NE(comp.find("n/a"), std::string::npos) << comp;
  EXPECT_NE(line_of(sum, "   3  COVS T 1 1").find("n/a"), std::string::npos) << sum;
  // no sampling error of zero anywhere
  EXPECT_EQ(sum.find(" 0.00000    "), std::string::npos) << sum;
  // the residual variance: the pooled variance within batches, with a sampling error
  double ss = 0;
  int n = 0, nb = 0;
  for (const auto& [b, ys] : batches(r.file("data.dat"))) {
    double m = 0;
    for (const rec_t& x : ys) m += x.y / static_cast<double>(ys.size());
    for (const rec_t& x : ys) ss += (x.y - m) * (x.y - m);
    n += static_cast<int>(ys.size());
    ++nb;
  }
  const std::vector<double> res = numbers_of_text(line_of(sum, "   1  COVS Z 1 1").substr(20));
  ASSERT_GE(res.size(), 2u) << sum;
  EXPECT_NEAR(res[0], ss / (n - nb), 1e-5 * res[0]);
  EXPECT_GT(res[1], 0);
}

TEST(Information, VarianceAtItsBoundIsMarked) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "info_boundary", {"--threads1", "--aireml30,0.0000000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string sum = r.file("SumEstimates.out");
  const std::string par = line_of(sum, "   2   CHOL A 1 1"), comp = line_of(sum, "   2  COVS A 1 1");
  for (const std::string& l : {par, comp}) {
    EXPECT_NE(l.find("at bound"), std::string::npos) << sum;
    EXPECT_NE(l.find("n/a"), std::string::npos) << sum;
  }
  EXPECT_EQ(line_of(sum, "   1  COVS Z 1 1").find("n/a  "), std::string::npos);
  // the bound: the variance 0, not the floor of the parameterisation
  const auto b = batches(r.file("data.dat"));
  const std::vector<double> est = best_point(r);
  ASSERT_EQ(est.size(), 2u);
  EXPECT_EQ(est[1], 0.0);
  // the dense REML at the estimates (sex fixed, batch random): the residual
  // variance is its maximum given the bound, where the likelihood falls with
  // the batch variance
  expect_residual_at_maximum(b, true, est);
}

// Without any fixed effect the trait mean is fitted: the likelihood is REML's
// with the mean as the one fixed effect, not that of records centred on a
// mean that takes no degree of freedom.
TEST(Information, WithoutFixedEffectsTheMeanIsFitted) {
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, "info_boundary");
  std::string par = file_text(d->path() / "tavrin.par");
  const size_t at = par.find("  FIX sex\n");
  ASSERT_NE(at, std::string::npos);
  par.erase(at, std::string("  FIX sex\n").size());
  d->write("tavrin.par", par);
  const RunResult r = d->run(TAVRIN_EXE, {"--threads1", "--aireml30,0.0000000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Trait y has no fixed effects: its mean is fitted"), std::string::npos) << r.out;
  const std::vector<double> est = best_point(r);
  ASSERT_EQ(est.size(), 2u);
  expect_residual_at_maximum(batches(r.file("data.dat")), false, est);
}

}  // namespace
