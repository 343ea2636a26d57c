// Covariance matrices from the model's components and the phenotypic
// matrix summed trait by trait, with the coefficients of the phenotypic
// covariances as functions of the components.
#include <algorithm>

#include "estsum_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

struct PhenCase {
  const char* label;
  int32_t nq;
  std::vector<int32_t> orders;              // per matrix, residual first
  std::vector<std::vector<double>> cov;     // model.cov per matrix
  std::vector<std::vector<int32_t>> rows;   // traits of the rows of each random effect
  int32_t sigam = 0;                        // joint matrix of two effects, rows of the first
  int32_t peq = 0, nq_repeats = 0;          // effect within the residual
  bool diag0 = false;                       // diagonal residual
  int32_t spline = 0;                       // effect carrying spline coefficients
  std::vector<double> phen;                 // expected, upper triangle by rows
};

class Matrices : public EstSum {
 protected:
  void load(const PhenCase& c) {
    const int32_t kr = static_cast<int32_t>(c.orders.size()) - 1;
    numbers.nq = c.nq;
    numbers.krand = kr;
    numbers.mfit = *std::max_element(c.orders.begin(), c.orders.end());
    numbers.nq_repeats = c.nq_repeats;
    model.anal_type = c.nq > 1 ? 2 : 1;
    model.kkfit.alloc_b(Bounds{0, kr});
    model.diagonal.alloc_b(Bounds{0, kr});
    model.cov.alloc_b(Bounds{1, 40}, Bounds{0, kr});
    model.kqrun.alloc_b(Bounds{1, 2 * numbers.mfit}, Bounds{0, kr + 2});
    model.ksigam.alloc(kr + 2);
    model.nnq.alloc(std::max(kr, 1));
    model.nnq2.alloc(std::max(kr, 1));
    model.semiprnd.alloc(std::max(kr, 1));
    model.diagonal(0) = c.diag0;
    int32_t nsigs = 0;
    for (int32_t k = 0; k <= kr; ++k) {
      const int32_t n = c.orders[k];
      model.kkfit(k) = n;
      for (size_t p = 0; p < c.cov[k].size(); ++p) model.cov(static_cast<int64_t>(p) + 1, k) = c.cov[k][p];
      for (int32_t i = 1; i <= n; ++i) model.kqrun(i, k) = k == 0 ? i : c.rows[k - 1][i - 1];
      nsigs += k == 0 && c.diag0 ? n : c.peq > 0 && k == c.peq ? 0 : n * (n + 1) / 2;
    }
    if (c.peq > 0) {
      residualvars.peq_model = true;
      residualvars.krndpeq = c.peq;
      for (int32_t i = 1; i <= c.nq_repeats; ++i) nsigs += c.orders[c.peq] - i + 1;
    }
    if (c.sigam > 0) {
      model.ksigam(1) = true;
      model.nnq(1) = c.sigam;
      model.nnq2(1) = c.orders[1] - c.sigam;
    }
    if (c.spline > 0) model.semiprnd(c.spline) = true;
    estimates.nsigs = nsigs;
    estimates.nsigz = nsigs + numbers.mfit * (numbers.mfit + 1) / 2;
    estimates.covvec.alloc(estimates.nsigz);
  }
};

class PhenMatrix : public CaseTest<Matrices, PhenCase> {};

TEST_P(PhenMatrix, SummedTraitByTrait) {
  const PhenCase& c = GetParam();
  load(c);
  const int32_t m = numbers.mfit, kr = numbers.krand;
  Array<double, 3> sig;
  sig.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr});
  Mat<double> phen(m, m);
  covvec2sig(sig);
  // the residual of a diagonal matrix has no covariances; an effect within
  // the residual none on the rows of traits without repeated records
  for (int32_t i = 1; i <= c.orders[0]; ++i)
    for (int32_t j = 1; j <= c.orders[0]; ++j)
      if (c.diag0 && i != j) {
        EXPECT_EQ(sig(i, j, 0), 0.0);
      }
  if (c.peq > 0) {
    for (int32_t i = c.nq_repeats + 1; i <= c.orders[c.peq]; ++i)
      for (int32_t j = i; j <= c.orders[c.peq]; ++j) EXPECT_EQ(sig(i, j, c.peq), 0.0) << i << j;
  }
  bool ok = false;
  calc_phenvars(sig, ok, phen);
  ASSERT_TRUE(ok);
  size_t p = 0;
  for (int32_t i = 1; i <= c.nq; ++i)
    for (int32_t j = i; j <= c.nq; ++j) {
      EXPECT_DOUBLE_EQ(phen(i, j), c.phen[p]) << i << j;
      EXPECT_DOUBLE_EQ(phen(j, i), c.phen[p]) << j << i;
      EXPECT_DOUBLE_EQ(estimates.covvec(estimates.nsigs + static_cast<int32_t>(p) + 1), c.phen[p]);
      ++p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhenMatrix,
    ::testing::Values(
        PhenCase{"no random effects", 2, {2}, {{4, 1, 3}}, {}, 0, 0, 0, false, 0, {4, 1, 3}},
        PhenCase{"diagonal residual of order 3", 3, {3, 1}, {{1, 2, 3}, {0.5}}, {{2}}, 0, 0, 0, true, 0,
                 {1, 0, 0, 2.5, 0, 3}},
        PhenCase{"effect of traits 1 and 3", 3, {3, 2}, {{10, 1, 2, 20, 3, 30}, {4, 0.5, 6}}, {{1, 3}}, 0, 0, 0,
                 false, 0, {14, 1, 2.5, 20, 3, 36}},
        // rows of traits without repeated records take no part
        PhenCase{"effect within the residual", 3, {3, 3}, {{10, 1, 2, 20, 3, 30}, {4, 0.4, 0.3, 5, 0.2, 6}},
                 {{1, 2, 3}}, 0, 1, 2, false, 0, {14, 1.4, 2.3, 25, 3.2, 30}},
        // direct and maternal effects of one trait: var(A) + var(M) + cov(A, M)
        PhenCase{"direct-maternal, one trait", 1, {1, 2}, {{10}, {4, 1, 2}}, {{1, 1}}, 1, 0, 0, false, 0, {17}},
        // a joint matrix whose order equals the number of traits is still
        // one trait's two effects
        PhenCase{"direct-maternal of trait 1 of 2", 2, {2, 2}, {{10, 1, 20}, {4, 1, 2}}, {{1, 1}}, 1, 0, 0, false,
                 0, {17, 1, 20}},
        // between traits half of each cross-covariance
        PhenCase{"direct-maternal, two traits", 2, {2, 4},
                 {{10, 1, 20}, {4, 0.5, 1, 0.2, 5, 0.3, 1.5, 2, 0.4, 3}}, {{1, 2, 1, 2}}, 2, 0, 0, false, 0,
                 {10 + 4 + 1 + 2, 1 + 0.5 + 0.4 + 0.5 * (0.2 + 0.3), 20 + 5 + 1.5 + 3}},
        PhenCase{"spline coefficients left out", 1, {1, 1, 1}, {{10}, {4}, {7}}, {{1}, {1}}, 0, 0, 0, false, 2,
                 {14}}),
    named_by([](const PhenCase& c) { return c.label; }));

// The phenotypic covariances as functions of the components: two traits
// and a joint matrix of order 4 (direct effects rows 1, 2, maternal 3, 4).
TEST_F(Matrices, PhenotypicCoefficients) {
  load(PhenCase{"", 2, {2, 4}, {{10, 1, 20}, {}}, {{1, 2, 1, 2}}, 2, 0, 0, false, 0, {}});
  const int32_t z = estimates.nsigz, kr = numbers.krand, m = numbers.mfit;
  Mat<double> linfun(z, z);
  derivs.cov2vec.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr + 1});
  set_lin_funcs(linfun);
  const component_index idx;
  auto pos = [&](int32_t i, int32_t j) { return idx.position(1, i, j); };
  const int32_t p11 = phen_position(1, 1), p12 = phen_position(1, 2), p22 = phen_position(2, 2);
  EXPECT_EQ(derivs.cov2vec(2, 1, kr + 1), p12);
  EXPECT_EQ(derivs.cov2vec(4, 1, 1), pos(1, 4));
  EXPECT_EQ(linfun(p12, pos(1, 4)), 0.5);
  EXPECT_EQ(linfun(p12, pos(2, 3)), 0.5);
  EXPECT_EQ(linfun(p12, pos(1, 2)), 1.0);
  EXPECT_EQ(linfun(p12, pos(3, 4)), 1.0);
  EXPECT_EQ(linfun(p12, pos(1, 3)), 0.0);
  EXPECT_EQ(linfun(p11, pos(1, 3)), 1.0);
  EXPECT_EQ(linfun(p11, pos(1, 1)), 1.0);
  EXPECT_EQ(linfun(p11, pos(3, 3)), 1.0);
  EXPECT_EQ(linfun(p22, pos(2, 4)), 1.0);
  EXPECT_EQ(linfun(p11, idx.position(0, 1, 1)), 1.0);
  // positions between the phenotypic covariances and the sums are not used
  for (int32_t x = p22 + 1; x <= z; ++x)
    for (int32_t c = 1; c <= z; ++c) EXPECT_EQ(linfun(x, c), 0.0);
}

}  // namespace
}  // namespace tvn::test
