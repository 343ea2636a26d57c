// Speed of the imputation of the hybrid marker model, each method beside
// CHOLMOD on the same systems in the same run, for each bench pedigree:
//   - the reference: CHOLMOD's analysis and factorisation of A^11 with its
//     own settings, then its solves of A^11 X = A^12 M2 in blocks of 250
//     columns (raw cholmod_l_solve, no products), BLAS in one thread; with
//     the fill of its factor, nnz(L) / nnz(A^11) (lower triangles);
//   - the methods ("choles", "pardis", "imppcg", "imppcs") through
//     impute_products, on 1 and on 8 threads: time in total and per marker,
//     the ratio to the reference, the fill of the "choles" factor, the
//     iterations per marker of the iterative methods, the share of the
//     dense M2' products, and the largest difference of M1' A^11 M1 from
//     the result of the first method of the list.
// A factor of A^11 beyond 2 GB (as CHOLMOD's analysis counts it) is not
// made: its fill is printed and the reference and the direct methods
// ("choles", "pardis") are left out.
//
//   bench_hybrid [animals genotyped markers] [--shares s,..] [--methods m,..]
//                [--threads t,..]        (default 1000000 20000 5000)
//
// The pedigrees are those of pedigree_gen.h over 12 generations, one for
// each share of the males that are sires (default 0.02: few sires with many
// offspring, and 1: all males), the genotyped animals drawn from the last
// three generations; the marker counts are random 0/1/2, centred and
// scaled by 1/sqrt(m). The files are written in a fresh directory below
// /tmp and removed at the end.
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
// Factors of A^11 beyond this many bytes are not made: the direct methods
// and the reference are left out, the fill of CHOLMOD's analysis printed.
constexpr double max_factor_bytes = 2e9;

// CHOLMOD's factor of A^11 (lower triangle by rows = upper by columns) and
// its solves of the A^12 M2 blocks: seconds of analysis + factorisation and
// of the solves, nnz(L) (the diagonal included) into lnz; false, after the
// analysis alone, when the factor would need more than max_factor_bytes.
bool reference(const impute_blocks_t& B, double& t_factor, double& t_solve, double& lnz) {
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
  lnz = c.lnz;
  const bool made = 8 * lnz <= max_factor_bytes;
  if (made) cholmod_l_factorize(A, L, &c);
  t_factor = now() - t;
  if (!made) {
    cholmod_l_free_factor(&L, &c);
    cholmod_l_free_sparse(&A, &c);
    cholmod_l_finish(&c);
    return false;
  }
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
  return true;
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

struct bench_options {
  int n = 1000000, ngeno = 20000, m = 5000;
  std::vector<double> shares{0.02, 1.0};
  std::vector<std::string> methods{"choles", "pardis", "imppcg", "imppcs"};
  std::vector<int> threads{1, 8};
};

void run(const bench_options& o, double sire_share) {
  const int n = o.n, ngeno = o.ngeno, m = o.m;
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
  std::printf("\npedigree: sires the first %g of the males  animals %d  non-genotyped %d  genotyped %d  markers %d  "
              "nnz(A11) %lld  nnz(A12) %lld\n",
              sire_share, n, n1, n2, m, static_cast<long long>(B.a11.nnz()), static_cast<long long>(B.a12.nnz()));

  Mat<double> ref4(m, m);
  bool have_ref4 = false;
  for (const int threads : o.threads) {
    omp_set_num_threads(threads);
    double rf = 0, rs = 0, lnz = 0;
    bool direct = false;
    {
      // CHOLMOD's solves gain nothing from BLAS threads on the small
      // supernodes of a pedigree, and on a loaded machine they wait long for
      // each other: the reference runs with BLAS in one thread
      const blas_one_thread scope;
      direct = reference(B, rf, rs, lnz);
    }
    const double ref = rf + rs, fill = lnz / std::max<double>(1, B.a11.nnz());
    if (direct)
      std::printf("threads %d: CHOLMOD analyse+factorise %.2f s, solves %.2f s (%.2f ms/marker), total %.2f s;"
                  " fill nnz(L)/nnz(A11) %.2f (nnz(L) %.0f)\n",
                  threads, rf, rs, 1e3 * rs / m, ref, fill, lnz);
    else
      std::printf("threads %d: CHOLMOD's factor of fill nnz(L)/nnz(A11) %.1f (nnz(L) %.0f, %.1f GB) not made:"
                  " no direct reference, the direct methods left out\n",
                  threads, fill, lnz, 8e-9 * lnz);
    for (const std::string& method : o.methods) {
      if (!direct && (method == "choles" || method == "pardis")) continue;
      Mat<double> x4(m, m);
      x4.fill(0.0);
      impute_stats_t st;
      const double t0 = now();
      a11_factor_t fac;
      if (method == "choles") chol_a11(B.a11, numbers.zero, fac);
      const double tf = now() - t0;
      impute_products(method, B, &fac, 1e-8, 1e-10, x4, nullptr, st);
      const double t = now() - t0;
      if (!have_ref4) {
        ref4 = x4;
        have_ref4 = true;
      }
      const double share = st.t_dense / std::max(st.t_solve + st.t_dense, 1e-30);
      std::printf("  %-7s total %9.2f s  per marker %8.3f ms", method.c_str(), t, 1e3 * t / m);
      if (direct) std::printf("  ratio to CHOLMOD %6.2f", t / ref);
      if (method == "choles")
        std::printf("  (factor %.2f s, fill nnz(L)/nnz(A11) %.2f)", tf,
                    double(fac.f.maxlnz + fac.n) / std::max<double>(1, B.a11.nnz()));
      if (st.iterations > 0) std::printf("  iterations/marker %6.1f  not converged %d", double(st.iterations) / m,
                                         st.nonconverged);
      std::printf("  dense share %4.1f%%  |diff| %.1e\n", 100 * share, max_diff_lower(x4, ref4, m));
    }
  }
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> v;
  std::stringstream in(s);
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty()) v.push_back(w);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && (a == "--methods" || a == "--threads" || a == "--shares")) {
      const std::vector<std::string> v = split(argv[++i]);
      if (a == "--methods") o.methods = v;
      if (a == "--threads") {
        o.threads.clear();
        for (const std::string& w : v) o.threads.push_back(std::atoi(w.c_str()));
      }
      if (a == "--shares") {
        o.shares.clear();
        for (const std::string& w : v) o.shares.push_back(std::atof(w.c_str()));
      }
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() > 0) o.n = std::atoi(pos[0].c_str());
  if (pos.size() > 1) o.ngeno = std::atoi(pos[1].c_str());
  if (pos.size() > 2) o.m = std::atoi(pos[2].c_str());
  try {
    for (const double share : o.shares) run(o, share);
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  return 0;
}
