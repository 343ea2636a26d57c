// The imputation's products on the team many times at 2, 4, 8 and 15
// threads: blocks of markers taken by the threads in any order, each solved
// and multiplied by one thread, must give the bytes of one thread, and the
// same bytes whatever the order in which the blocks were taken.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/linked_list.h"
#include "common/mems.h"
#include "common/singlestep.h"
#include "genomic/a22_fixture.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn::test {
namespace {

class ImputeStress : public A22Test {
 protected:
  // n animals over 6 generations, parents drawn from the generation before
  // (sires odd, dams even; a share unknown), a third of the last three generations genotyped; m
  // centred random markers.
  void setup(int n, int m, unsigned seed) {
    std::mt19937 rng(seed);
    const int per = n / 6;
    Pedigree ped;
    std::vector<int32_t> types;
    for (int i = 1; i <= n; ++i) {
      const int g = std::min((i - 1) / per, 5);
      int s = 0, d = 0;
      if (g > 0) {
        std::uniform_int_distribution<int> u((g - 1) * per / 2, g * per / 2 - 1);
        s = 2 * u(rng) + 1;
        d = 2 * u(rng) + 2;
        if (rng() % 10 == 0) s = 0;
        if (rng() % 10 == 0) d = 0;
      }
      ped.push_back({s, d});
      types.push_back(g >= 3 && rng() % 3 == 0 ? 2 : 1);
    }
    build(ped, types);
    singlestep.krndgin = 1;
    singlestep.krndpoly = -1;
    const int n2 = singlestep.nanim22;
    mems.nsnp = m;
    mems.xmm2.clear();
    mems.xmm2.alloc(n2, m);
    for (int j = 1; j <= m; ++j) {
      double sum = 0;
      for (int i = 1; i <= n2; ++i) sum += mems.xmm2(i, j) = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int i = 1; i <= n2; ++i) mems.xmm2(i, j) -= sum / n2;
    }
  }
  // Both products of the method, whole matrices (by-products included).
  std::vector<double> products(const std::string& method) const {
    const int m = mems.nsnp, n2 = singlestep.nanim22;
    Mat<double> x4(m, m), x33(n2, n2);
    x4.fill(0.0);
    x33.fill(0.0);
    impute_stats_t st;
    impute_products(method, impute_blocks_of_run(true), &hybrid_a11_factor(), 1e-10, 1e-12, x4, &x33, st);
    std::vector<double> out(x4.begin(), x4.end());
    out.insert(out.end(), x33.begin(), x33.end());
    return out;
  }
};

TEST_F(ImputeStress, EveryThreadCountGivesTheBytesOfOne) {
  // 150 markers: nine whole blocks of markers and a short one
  setup(900, 150, 5u);
  ASSERT_GT(singlestep.nanim22, 40);
  const int old = omp_get_max_threads();
  for (const std::string method : {"choles", "imppcg", "imppcs"}) {
    SCOPED_TRACE(method);
    mems.how_impute = method;
    mems.mam11_done = method != "choles";
    split_nrm(1, -1, false);
    omp_set_num_threads(1);
    const std::vector<double> one = products(method);
    for (const int threads : {2, 4, 8, 15}) {
      omp_set_num_threads(threads);
      for (int run = 0; run < 4; ++run) {
        const std::vector<double> got = products(method);
        ASSERT_EQ(got.size(), one.size());
        EXPECT_EQ(std::memcmp(got.data(), one.data(), one.size() * sizeof(double)), 0)
            << threads << " threads, run " << run;
      }
    }
    mems.mam11_done = true;
  }
  omp_set_num_threads(old);
}

}  // namespace
}  // namespace tvn::test
