// The relationship part of the linked-list equations: a penalised B-spline
// effect with an "NRM" effect against the relationship part the REML build
// adds into a full compressed pattern (a parameter file cannot declare the
// spline's coefficients as a random effect yet, so the model is set up by
// hand), and the genetic-group levels of an NRM inverse, marked by a
// negative diagonal record, with the covariance matrix among the groups.
#include <numeric>

#include "common/randasfix.h"
#include "common/ssplines.h"
#include "recode/recode.h"
#include "solvers/solvers.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

class LinkedPeds : public MmeBuildTest {
 protected:
  // Both passes of the relationship part into a fresh store of n rows.
  static void both_passes(int32_t n) {
    auto& L = px_lnklst;
    L = px_lnklst_t{};
    L.jfirst.alloc(n + 1);
    L.lmxcol = 1 << 20;
    L.zdia.alloc(n);
    llmmm_peds_muv(false, true);
    sort_lnklst(L, n);
    shrink_lnklst(L);
    L.zhz.alloc(std::max<int64_t>(L.nrczhz, 1));
    llmmm_peds_muv(true, true);
  }
  static double element(int32_t i, int32_t j) {
    if (i == j) return px_lnklst.zdia(i);
    const int64_t p = lnkloc(i, j, true, px_lnklst);
    return p > 0 ? px_lnklst.zhz(p) : 0.0;
  }
};

TEST_F(LinkedPeds, SplineAndNrmEqualTheCompressedBuild) {
  // effect 1: spline 3 ("DD2") of covariable 1 fitted for traits 1 and 2,
  // its coefficients at equations 2..4 and 6..8; effect 2: "NRM", two
  // coefficients, four levels at equations 9..16
  const Dense S2 = {{2.0, 0.5}, {0.5, 3.0}}, S3 = {{1.0, -0.3}, {-0.3, 0.5}};
  const Dense K = {{1.0, -2.0, 1.0}, {-2.0, 4.0, -2.0}, {1.0, -2.0, 1.0}};
  const Dense Ainv = {{2.0, -1.0, 0.0, 0.5}, {-1.0, 3.0, -1.0, 0.0}, {0.0, -1.0, 2.5, -0.5}, {0.5, 0.0, -0.5, 1.5}};
  numbers.krand = 2;
  numbers.mfit = 2;
  auto& m = model;
  m.krfit.alloc_b(Bounds{0, 2});
  m.krfit.fill(2);
  m.kovrnd.alloc(2);
  m.kovrnd(1) = "DD2";
  m.kovrnd(2) = "NRM";
  m.diagonal.alloc_b(Bounds{0, 2});
  m.krandom.alloc_b(Bounds{0, 2});
  m.semiprnd.alloc(2);
  m.semiprnd(1) = true;
  m.semipno.alloc(2);
  m.semipno(1) = 3;
  effect_arrays(2);
  effect_levels(1, 1, 0);
  effect_levels(2, 4, 8);
  randomvars.sigs.alloc(2, 2, 2);
  sigma_inverse(1, gauss_jordan_inverse(S2));
  sigma_inverse(2, gauss_jordan_inverse(S3));
  spline_three(K);
  std::vector<int32_t> ids(16);
  std::iota(ids.begin(), ids.end(), 1);
  equations(ids);
  write_nrm_file(2, Ainv);

  full_pattern(sparse, numbers.nsrow);
  sparse.dia.fill(0.0);
  sparse.xspars.fill(0.0);
  mmm_peds_muv();

  both_passes(16);
  const auto& L = px_lnklst;
  EXPECT_EQ(randomvars.detl(1), 1.75);
  int64_t nonzero = 0;
  for (int32_t i = 1; i <= 16; ++i) {
    EXPECT_NEAR(L.zdia(i), sparse.dia(i), 1e-14) << i;
    for (int32_t j = 1; j < i; ++j) {
      const double want = stored(sparse, i, j);
      EXPECT_NEAR(element(i, j), want, 1e-14) << i << "," << j;
      nonzero += want != 0.0;
    }
  }
  EXPECT_EQ(L.nrczhz, nonzero);  // no position without a value: the spline's zeros do not enter
}

TEST_F(LinkedPeds, GroupLevelsTakeTheGroupCovarianceMatrix) {
  // an "NRM" effect of two coefficients and four levels; level 1 is a
  // genetic group: its diagonal record is negative
  const Dense S3 = {{1.0, -0.3}, {-0.3, 0.5}}, Sg = {{4.0, 1.0}, {1.0, 3.0}};
  const Dense Ainv = {{-1.0, -0.5, 0.0, -0.5}, {-0.5, 2.0, -1.0, 0.0}, {0.0, -1.0, 2.5, -0.5}, {-0.5, 0.0, -0.5, 1.5}};
  numbers.krand = 1;
  numbers.mfit = 2;
  model.krfit.alloc_b(Bounds{0, 1});
  model.krfit.fill(2);
  model.kovrnd.alloc(1);
  model.kovrnd(1) = "NRM";
  model.diagonal.alloc_b(Bounds{0, 1});
  effect_arrays(1);
  effect_levels(1, 4, 0);
  randomvars.sigs.alloc(2, 2, 1);
  sigma_inverse(1, S3);
  auto& r = randasfix;
  r.ggmatrix = true;
  r.ggrand = 1;
  r.ggfit = 2;
  r.siggg.alloc(2, 2);
  r.llziggg.alloc(2, 2);
  const Dense G = gauss_jordan_inverse(Sg);
  for (int32_t i = 1; i <= 2; ++i)
    for (int32_t j = 1; j <= 2; ++j) {
      r.siggg(i, j) = G(i, j);
      r.llziggg(i, j) = true;
    }
  std::vector<int32_t> ids(8);
  std::iota(ids.begin(), ids.end(), 1);
  equations(ids);
  write_nrm_file(1, Ainv);
  both_passes(8);
  // Ainv (x) S3 but for the group's own block, which is the inverse of Sg
  Dense want = Ainv;
  want(1, 1) = 0.0;
  hand_kron(want, gauss_jordan_inverse(S3), 0, 2);
  for (int32_t t = 1; t <= 2; ++t)
    for (int32_t s = 1; s <= 2; ++s) hand(t, s) += G(t, s);
  for (int32_t i = 1; i <= 8; ++i)
    for (int32_t j = 1; j <= i; ++j) EXPECT_NEAR(element(i, j), hand(i, j), 1e-14) << i << "," << j;
}

}  // namespace
}  // namespace tvn::test
