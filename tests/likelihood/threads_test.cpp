// The likelihood's stages on a model of many supernodes, some wide, run with
// one and with four threads (OpenMP and BLAS): the factor, the log
// likelihood's terms, the average information and the gradient (sparse
// inverse and reverse-mode differentiation) are the same byte for byte.
#include <cstring>
#include <vector>

#include <omp.h>

#include "common/derivs.h"
#include "common/extlibs.h"
#include "common/runoptions.h"
#include "deriv_fixture.h"
#include "likelihood/avinf.h"

namespace tvn::test {
namespace {

// Two traits, records missing, herds and a covariable; an animal model on a
// pedigree of 420 animals and a litter effect.
dspec_t wide_model() {
  dspec_t s;
  s.nq = 2;
  s.covariable = true;
  s.rcov = {2.0, 0.4, 1.5};
  deff_t animal = pedigree_effect("NRM", 420, 60);
  animal.cov = {1.2, 0.3, 0.8};
  deff_t litter;
  litter.nlev = 40;
  litter.cov = {0.5, 0.1, 0.4};
  s.eff = {animal, litter};
  s.recs = records(2, 20, 420, 40, 29);
  return s;
}

struct stage_results {
  std::vector<double> dia, x, devl2, devl1;
};

class ThreadCountTest : public DerivTest {
 protected:
  // Every stage at the point with t threads.
  stage_results run(int t, bool audiff) {
    stage_results r;
    const int omp = omp_get_max_threads();
    apply_threads(t);
    options.supernode2 = audiff;
    evaluate(false, true);
    r.dia = sparse.dia.vec();
    r.x = sparse.xspars.vec();
    int32_t n = 0;
    average_info(n);
    r.devl2 = derivs.devl2.vec();
    evaluate(false, true);
    derivatives_mmm();
    r.devl1 = std::vector<double>(derivs.devl1.data(), derivs.devl1.data() + estimates.nparm);
    apply_threads(omp);
    return r;
  }
};

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST_F(ThreadCountTest, FactorAverageInformationAndGradientDoNotDependOnIt) {
  model_of(wide_model());
  evaluate(false, true);
  // several supernodes, the widest beyond the tiles of the dense kernels
  ASSERT_GT(sparse.nnode, 10);
  int32_t widest = 0;
  for (int32_t d = 1; d <= sparse.nnode; ++d) widest = std::max(widest, sparse.inode(d) - sparse.inode(d + 1));
  EXPECT_GT(widest, 100);
  for (const bool audiff : {false, true}) {
    SCOPED_TRACE(audiff ? "reverse-mode differentiation" : "sparse inverse");
    const stage_results one = run(1, audiff), four = run(4, audiff);
    EXPECT_TRUE(same_bytes(one.dia, four.dia));
    EXPECT_TRUE(same_bytes(one.x, four.x));
    EXPECT_TRUE(same_bytes(one.devl2, four.devl2));
    EXPECT_TRUE(same_bytes(one.devl1, four.devl1));
  }
}

}  // namespace
}  // namespace tvn::test
