// Speed of the imputation of the hybrid marker model, each method beside
// CHOLMOD on the same systems in the same run:
//   - the reference: CHOLMOD's analysis and factorisation of A^11 with its
//     own settings, then its solves of A^11 X = A^12 M2 in blocks of 250
//     columns (raw cholmod_l_solve, no products), BLAS in one thread;
//   - "choles", "imppcg", "imppcs", "pardis" through impute_products, on 1
//     and on 8 threads: time in total and per marker, the iterations per
//     marker of the iterative methods, the share of the dense M2' products,
//     and the largest difference of M1' A^11 M1 from the "pardis" result.
//
//   bench_hybrid [animals genotyped markers]   (default 1000000 20000 5000)
//
// The genotyped animals are drawn from the last three of 12 generations of
// the pedigree of pedigree_gen.h; the marker counts are random 0/1/2,
// centred and scaled by 1/sqrt(m). The files are written in a fresh
// directory below /tmp and removed at the end.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_scratch.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "hybrid_gen.h"
#include "relinv/relinv.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

using namespace tvn;
using bench::now;
using Long = SuiteSparse_long;

namespace {

constexpr int ngen = 12, block = 250;
constexpr double sire_share = 0.02;

// CHOLMOD's factor of A^11 (lower triangle by rows = upper by columns) and
// its solves of the A^12 M2 blocks: seconds of analysis + factorisation and
// of the solves.
void reference(const impute_blocks_t& B, double& t_factor, double& t_solve) {
  cholmod_common c;
  cholmod_l_start(&c);
  c.final_ll = true;
  const int64_t n = B.n1, nz = B.a11.nnz();
  cholmod_sparse* A = cholmod_l_allocate_sparse(n, n, nz, 1, 1, 1, CHOLMOD_REAL, &c);
  auto* p = static_cast<Long*>(A->p);
  auto* ix = static_cast<Long*>(A->i);
  auto* x = static_cast<double*>(A->x);
  for (int64_t j = 0; j <= n; ++j) p[j] = B.a11.start[j] - 1;
  for (int64_t k = 0; k < nz; ++k) {
    ix[k] = B.a11.col[k] - 1;
    x[k] = B.a11.val[k];
  }
  double t = now();
  cholmod_factor* L = cholmod_l_analyze(A, &c);
  cholmod_l_factorize(A, L, &c);
  t_factor = now() - t;
  std::vector<double> b(static_cast<size_t>(n) * block);
  t_solve = 0;
  for (int32_t j1 = 1; j1 <= B.m; j1 += block) {
    const int32_t k = std::min(block, B.m - j1 + 1);
    csr_mult(B.a12, 1.0, B.m2 + static_cast<int64_t>(j1 - 1) * B.n2, B.n2, k, 0.0, b.data(), n);
    cholmod_dense bd{};
    bd.nrow = n;
    bd.ncol = k;
    bd.nzmax = n * k;
    bd.d = n;
    bd.x = b.data();
    bd.xtype = CHOLMOD_REAL;
    bd.dtype = CHOLMOD_DOUBLE;
    t = now();
    cholmod_dense* X = cholmod_l_solve(CHOLMOD_A, L, &bd, &c);
    t_solve += now() - t;
    cholmod_l_free_dense(&X, &c);
  }
  cholmod_l_free_factor(&L, &c);
  cholmod_l_free_sparse(&A, &c);
  cholmod_l_finish(&c);
}

double max_diff_lower(const Mat<double>& a, const Mat<double>& b, int32_t m) {
  double d = 0, s = 0;
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = j; i <= m; ++i) {
      d = std::max(d, std::abs(a(i, j) - b(i, j)));
      s = std::max(s, std::abs(b(i, j)));
    }
  return s > 0 ? d / s : d;
}

void run(int n, int ngeno, int m) {
  const bench::scratch_dir scratch("bench_hybrid");
  std::ostringstream quiet;
  set_screen(&quiet);
  std::mt19937 rng(7u + n);
  bench::generate_hybrid(n, ngen, sire_share, ngeno, m, rng);
  const int32_t n1 = singlestep.nanim11, n2 = singlestep.nanim22;
  impute_blocks_t B;
  B.n1 = n1;
  B.n2 = n2;
  B.m = m;
  B.m2 = mems.xmm2.data();
  B.a11 = csr_of(n1, n1, linked_list.ifirst, linked_list.ivcol, linked_list.zhz);
  B.a12 = csr_of(n1, n2, mems.kfirst, mems.kvcol, mems.zhza12);
  B.a21 = csr_of(n2, n1, mems.kfirst2, mems.kvcol2, mems.zhza21);
  std::printf("\nanimals %d  non-genotyped %d  genotyped %d  markers %d  nnz(A11) %lld  nnz(A12) %lld\n", n, n1, n2, m,
              static_cast<long long>(B.a11.nnz()), static_cast<long long>(B.a12.nnz()));

  Mat<double> ref4(m, m);
  for (const int threads : {1, 8}) {
    omp_set_num_threads(threads);
    double rf = 0, rs = 0;
    {
      // CHOLMOD's solves gain nothing from BLAS threads on the small
      // supernodes of a pedigree, and on a loaded machine they wait long for
      // each other: the reference runs with BLAS in one thread
      const blas_one_thread scope;
      reference(B, rf, rs);
    }
    const double ref = rf + rs;
    std::printf("threads %d: CHOLMOD analyse+factorise %.2f s, solves %.2f s (%.2f ms/marker), total %.2f s\n", threads,
                rf, rs, 1e3 * rs / m, ref);
    for (const char* method : {"pardis", "choles", "imppcg", "imppcs"}) {
      Mat<double> x4(m, m);
      x4.fill(0.0);
      impute_stats_t st;
      const double t0 = now();
      a11_factor_t fac;
      if (std::string(method) == "choles") chol_a11(B.a11, numbers.zero, fac);
      const double tf = now() - t0;
      impute_products(method, B, &fac, 1e-8, 1e-10, x4, nullptr, st);
      const double t = now() - t0;
      if (std::string(method) == "pardis" && threads == 1) ref4 = x4;
      const double share = st.t_dense / std::max(st.t_solve + st.t_dense, 1e-30);
      std::printf("  %-7s total %9.2f s  per marker %8.3f ms  ratio to CHOLMOD %6.2f", method, t, 1e3 * t / m, t / ref);
      if (std::string(method) == "choles") std::printf("  (factor %.2f s)", tf);
      if (st.iterations > 0) std::printf("  iterations/marker %6.1f  not converged %d", double(st.iterations) / m,
                                         st.nonconverged);
      std::printf("  dense share %4.1f%%  |diff| %.1e\n", 100 * share, max_diff_lower(x4, ref4, m));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int ng = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int m = argc > 3 ? std::atoi(argv[3]) : 5000;
  try {
    run(n, ng, m);
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  return 0;
}
