// The relationship part of the linked-list equations with a penalised
// B-spline effect and an "NRM" effect, against the relationship part the
// REML build adds into a full compressed pattern. (A parameter file cannot
// declare the spline's coefficients as a random effect yet, so the model is
// set up by hand.)
#include <numeric>

#include "common/ssplines.h"
#include "recode/covbases.h"
#include "solvers/solvers.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

class SplinePart : public MmeBuildTest {};

TEST_F(SplinePart, LinkedListPartEqualsTheCompressedBuild) {
  // effect 1: spline 3 ("DD2") of covariable 1 fitted for traits 1 and 2,
  // its coefficients at equations 2..4 and 6..8; effect 2: "NRM", two
  // coefficients, four levels at equations 9..16
  const dmat S2 = {{2.0, 0.5}, {0.5, 3.0}}, S3 = {{1.0, -0.3}, {-0.3, 0.5}};
  const dmat K = {{1.0, -2.0, 1.0}, {-2.0, 4.0, -2.0}, {1.0, -2.0, 1.0}};
  const dmat Ainv = {{2.0, -1.0, 0.0, 0.5}, {-1.0, 3.0, -1.0, 0.0}, {0.0, -1.0, 2.5, -0.5}, {0.5, 0.0, -0.5, 1.5}};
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
  sigma_inverse(1, dense_inverse(S2));
  sigma_inverse(2, dense_inverse(S3));
  spline_three(K);
  std::vector<int32_t> ids(16);
  std::iota(ids.begin(), ids.end(), 1);
  equations(ids);
  write_nrm_file(2, Ainv);

  full_pattern(sparse, numbers.nsrow);
  sparse.dia.fill(0.0);
  sparse.xspars.fill(0.0);
  mmm_peds_muv();

  auto& L = px_lnklst;
  L = px_lnklst_t{};
  L.jfirst.alloc(17);
  L.lmxcol = 1 << 20;
  L.zdia.alloc(16);
  llmmm_peds_muv(false, true);
  sort_lnklst(L, 16);
  shrink_lnklst(L);
  L.zhz.alloc(std::max<int64_t>(L.nrczhz, 1));
  llmmm_peds_muv(true, true);
  EXPECT_EQ(randomvars.detl(1), 1.75);
  int64_t nonzero = 0;
  for (int32_t i = 1; i <= 16; ++i) {
    EXPECT_NEAR(L.zdia(i), sparse.dia(i), 1e-14) << i;
    for (int32_t j = 1; j < i; ++j) {
      const int64_t p = lnkloc(i, j, true, L);
      const double want = stored(sparse, i, j);
      EXPECT_NEAR(p > 0 ? L.zhz(p) : 0.0, want, 1e-14) << i << "," << j;
      nonzero += want != 0.0;
    }
  }
  EXPECT_EQ(L.nrczhz, nonzero);  // no position without a value: the spline's zeros do not enter
}

}  // namespace
}  // namespace tvn::test
