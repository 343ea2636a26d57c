// Speed of A22 and its inverse without forming A, each beside a reference on
// the same input in the same run:
//   - calc_a22 beside n backward and forward sweeps of the whole pedigree in
//     a bare loop (its memory-bound floor; the same threads, a work vector
//     per thread);
//   - aa22inv_indirect in blocks of 250 columns, and in one block where it
//     fits, beside CHOLMOD's analysis and factorisation of A^11 and its
//     solves of the A^12 columns (blocks: full solves of 250 columns and the
//     products with A^21 in a bare loop; one block: the forward substitution
//     and one dsyrk), each timed alone;
//   - proc_a22x per vector beside one CHOLMOD solve and the three sparse
//     products in bare loops.
//
//   bench_a22 [animals ...]      (default 100000 1000000)
//
// 10000 genotyped animals drawn from the last three of 12 generations of the
// pedigree of pedigree_gen.h, the sires of each generation 2 % of its
// animals. The thread count is OMP_NUM_THREADS. The files are written in a
// fresh directory below /tmp and removed at the end.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_scratch.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/hhinverse.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/my_pardiso.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree_gen.h"
#include "relinv/relinv.h"
#include "relinv/relinv.h"

using namespace tvn;
using bench::now;
using Long = SuiteSparse_long;

namespace {

constexpr int ngen = 12, ngeno = 10000, block = 250;
constexpr double sire_share = 0.02;  // of the animals of a generation: its sires

// The floor of Colleau's method: for every genotyped animal one sweep
// backwards and one forwards over the whole pedigree, no tests.
double colleau_floor(const bench::generated_pedigree& p, const std::vector<int32_t>& geno) {
  const int n = static_cast<int>(p.sire.size()) - 1;
  std::vector<double> d(n + 1, 1.0);
  load_nrmdiag();
  for (int i = 1; i <= n; ++i) d[i] = 1.0 / nnrminverse.nrmdiag(i);
  nnrminverse.nrmdiag.clear();
  const int32_t* s = p.sire.data();
  const int32_t* m = p.dam.data();
  double total = 0;
  const double t0 = now();
#pragma omp parallel reduction(+ : total)
  {
    std::vector<double> w(n + 1, 0.0), v(n + 1, 0.0);
#pragma omp for schedule(dynamic, 4)
    for (size_t g = 0; g < geno.size(); ++g) {
      w[geno[g]] = 1.0;
      for (int k = n; k >= 1; --k) {
        const double x = 0.5 * w[k];
        w[s[k]] += x;
        w[m[k]] += x;
      }
      v[0] = 0;
      for (int k = 1; k <= n; ++k) {
        const double x = w[k] * d[k] + v[s[k]] + v[m[k]];
        w[k] = 0;
        v[k] = 0.5 * x;
      }
      w[0] = 0;
      total += v[geno[g]];
    }
  }
  const double t = now() - t0;
  if (total == 12345.678) std::printf("-");
  return t;
}

// Largest |A22 x_j - e_j| over sampled columns j of x.
double identity_error(const Mat<double>& a22, const Mat<double>& x) {
  const int64_t n = a22.extent(1);
  double e = 0;
  for (int64_t j = 1; j <= n; j += std::max<int64_t>(1, n / 20))
    for (int64_t i = 1; i <= n; ++i) {
      double s = 0;
      for (int64_t k = 1; k <= n; ++k) s += a22(i, k) * x(k, j);
      e = std::max(e, std::abs(s - (i == j ? 1.0 : 0.0)));
    }
  return e;
}

// The compressed rows of a block, 0-based, as the bare loops read them.
struct rows_t {
  int64_t nrows = 0;
  const int64_t* st;
  const int32_t* col;
  const double* val;
};
rows_t rows_of(int64_t nrows, const Vec<int64_t>& st, const Vec<int32_t>& col, const Vec<double>& val) {
  return {nrows, st.data(), col.data(), val.data()};
}
// y = a x (bare loop); sym: a holds the lower triangle of a symmetric matrix.
void bare_mult(const rows_t& a, const double* x, double* y, bool sym) {
  for (int64_t i = 0; i < a.nrows; ++i) y[i] = 0;
  for (int64_t i = 0; i < a.nrows; ++i) {
    double s = 0;
    for (int64_t p = a.st[i] - 1; p < a.st[i + 1] - 1; ++p) {
      const int32_t c = a.col[p] - 1;
      s += a.val[p] * x[c];
      if (sym && c != i) y[c] += a.val[p] * x[i];
    }
    y[i] += s;
  }
}
// Y = a X for ncol columns (bare loop, column by column).
void bare_mult_cols(const rows_t& a, const double* x, int64_t ldx, int64_t ncol, double* y, int64_t ldy) {
  for (int64_t j = 0; j < ncol; ++j) bare_mult(a, x + j * ldx, y + j * ldy, false);
}

// Seconds of f, run once with the library's threads and once with BLAS in one
// thread: the faster of the two (small supernodes gain nothing from threads,
// and on a loaded machine they wait long for each other). one: the faster
// was the single thread.
template <class F>
double best_of(F&& f, bool* one = nullptr) {
  double t = now();
  f();
  const double many = now() - t;
  double single = 0;
  {
    const blas_one_thread scope;
    t = now();
    f();
    single = now() - t;
  }
  if (one) *one = single < many;
  return std::min(many, single);
}

// Seconds of f, with BLAS in one thread when single.
template <class F>
double timed(F&& f, bool single) {
  std::optional<blas_one_thread> scope;
  if (single) scope.emplace();
  const double t = now();
  f();
  return now() - t;
}

struct reference_t {
  cholmod_common c;
  cholmod_factor* L = nullptr;
  cholmod_sparse* A = nullptr;
  double analysis = 0, factorisation = 0;
};

// CHOLMOD's analysis and factorisation of A^11 in linked_list (upper
// triangle by rows = lower by columns), with CHOLMOD's own settings.
void reference_factor(reference_t& r, int64_t n) {
  cholmod_l_start(&r.c);
  r.c.final_ll = true;
  const linked_list_t& l = linked_list;
  const int64_t nz = l.ifirst(n + 1) - 1;
  r.A = cholmod_l_allocate_sparse(n, n, nz, 1, 1, -1, CHOLMOD_REAL, &r.c);
  auto* p = static_cast<Long*>(r.A->p);
  auto* ix = static_cast<Long*>(r.A->i);
  auto* x = static_cast<double*>(r.A->x);
  for (int64_t j = 0; j <= n; ++j) p[j] = l.ifirst(j + 1) - 1;
  for (int64_t k = 0; k < nz; ++k) {
    ix[k] = l.ivcol(k + 1) - 1;
    x[k] = l.zhz(k + 1);
  }
  r.analysis = best_of([&] {
    cholmod_l_free_factor(&r.L, &r.c);
    r.L = cholmod_l_analyze(r.A, &r.c);
  });
  r.factorisation = best_of([&] { cholmod_l_factorize(r.A, r.L, &r.c); });
}

// Columns f..e (from 1) of A^12 into the dense block b (n11 rows).
void scatter(int64_t n11, int32_t f, int32_t e, std::vector<double>& b) {
  const mems_t& mm = mems;
  std::fill(b.begin(), b.begin() + n11 * (e - f + 1), 0.0);
  for (int64_t k = 1; k <= n11; ++k)
    for (int64_t q = mm.kfirst(k); q < mm.kfirst(k + 1); ++q) {
      const int32_t j = mm.kvcol(q);
      if (j >= f && j <= e) b[static_cast<size_t>((k - 1) + (j - f) * n11)] = mm.zhza12(q);
    }
}

cholmod_dense dense_view(double* x, int64_t n, int64_t ncol) {
  cholmod_dense d{};
  d.nrow = n;
  d.ncol = ncol;
  d.nzmax = n * ncol;
  d.d = n;
  d.x = x;
  d.xtype = CHOLMOD_REAL;
  d.dtype = CHOLMOD_DOUBLE;
  return d;
}

void run(int n) {
  const bench::scratch_dir scratch("bench_a22");
  const bench::generated_pedigree ped = bench::fresh_nrm_records(n, ngen, 20240601u + n, sire_share);
  std::ostringstream quiet;
  set_screen(&quiet);
  double t = now();
  gen_inverses();
  const double t_nrm = now() - t;
  // genotyped animals in the last three generations
  std::mt19937 rng(7u + n);
  const std::vector<int32_t> cand = bench::pick_genotyped(ped, n, ngen, ngeno, rng);
  const int32_t n22 = singlestep.nanim22;
  std::printf("\nanimals %d  genotyped %d  threads %d  (NRM inverse %.1f s)\n", n, n22, omp_get_max_threads(),
              t_nrm);

  // ---- Colleau
  t = now();
  calc_a22(0);
  const double t_col = now() - t;
  const double t_floor = colleau_floor(ped, cand);
  std::printf("calc_a22            %9.2f s   floor (2n sweeps)           %9.2f s   ratio %.2f\n", t_col, t_floor,
              t_col / t_floor);
  const Mat<double> a22 = hhinverse.a22;
  hhinverse.a22.clear();

  // ---- the Schur complement in blocks of 250
  hhinverse.mrhs_par = block;
  my_pardiso.par_nrhs = block;
  t = now();
  aa22inv_indirect();
  const double t_blocks = now() - t;
  const int32_t n11 = hhinverse.nanim11r;
  const double e_blocks = identity_error(a22, hhinverse.a22inv);
  const int64_t one_bytes = static_cast<int64_t>(n11) * n22 * 8;
  const bool fits = available_memory() > 2 * one_bytes + (int64_t{4} << 30);
  double t_one = 0, e_one = 0;
  if (fits) {
    hhinverse.mrhs_par = 0;
    t = now();
    aa22inv_indirect();
    t_one = now() - t;
    e_one = identity_error(a22, hhinverse.a22inv);
  }
  hhinverse.a22inv.clear();

  // ---- the references: CHOLMOD and BLAS, each timed alone
  t = now();
  count_related();
  count_aainv(1, -1, n);
  get_aa11(1, -1, n11, "UPP");
  get_aa12(1, -1, n, n11);
  get_aa21(1, -1, n);
  const double t_load = now() - t;
  reference_t ref;
  reference_factor(ref, n11);
  const rows_t a21 = rows_of(n22, mems.kfirst2, mems.kvcol2, mems.zhza21);
  std::vector<double> b, c;
  cholmod_dense *X = nullptr, *Y = nullptr, *E = nullptr, *T = nullptr;
  double t_solves = 0, t_prods = 0;
  {
    b.assign(static_cast<size_t>(n11) * block, 0.0);
    c.assign(static_cast<size_t>(n22) * block, 0.0);
    bool single = false;
    for (int32_t f = 1; f <= n22; f += block) {
      const int32_t e = std::min(f + block - 1, n22), w = e - f + 1;
      scatter(n11, f, e, b);
      cholmod_dense B = dense_view(b.data(), n11, w);
      auto solve = [&] { cholmod_l_solve2(CHOLMOD_A, ref.L, &B, nullptr, &X, nullptr, &Y, &E, &ref.c); };
      // the threads of the faster for all blocks
      t_solves += f == 1 ? best_of(solve, &single) : timed(solve, single);
      t = now();
      bare_mult_cols(a21, static_cast<double*>(X->x), n11, w, c.data(), n22);
      t_prods += now() - t;
    }
  }
  const double ref_blocks = ref.analysis + ref.factorisation + t_solves + t_prods;
  std::printf("A^11: order %d  factor %s (%.0f elements)  loading of the blocks %.2f s\n", n11,
              ref.L->is_super ? "supernodal" : "simplicial", ref.c.lnz, t_load);
  std::printf("aa22inv_indirect %3d %9.2f s   CHOLMOD %.2f+%.2f+%.2f, A21 X %.2f = %9.2f s   ratio %.2f"
              "   |A22 X - I| %.1e\n",
              block, t_blocks, ref.analysis, ref.factorisation, t_solves, t_prods, ref_blocks, t_blocks / ref_blocks,
              e_blocks);
  if (fits) {
    // the forward substitution of every column (in chunks of 1000, into W) and one dsyrk
    std::vector<double> W;
    W.assign(static_cast<size_t>(n11) * n22, 0.0);
    double t_fwd = 0;
    const int32_t chunk = 1000;
    b.assign(static_cast<size_t>(n11) * chunk, 0.0);
    bool single = false;
    for (int32_t f = 1; f <= n22; f += chunk) {
      const int32_t e = std::min(f + chunk - 1, n22), w = e - f + 1;
      scatter(n11, f, e, b);
      cholmod_dense B = dense_view(b.data(), n11, w);
      cholmod_dense Wv = dense_view(W.data() + static_cast<size_t>(f - 1) * n11, n11, w);
      cholmod_dense* out = &Wv;
      auto fwd = [&] {
        cholmod_l_solve2(CHOLMOD_P, ref.L, &B, nullptr, &T, nullptr, &Y, &E, &ref.c);
        cholmod_l_solve2(CHOLMOD_L, ref.L, T, nullptr, &out, nullptr, &Y, &E, &ref.c);
      };
      t_fwd += f == 1 ? best_of(fwd, &single) : timed(fwd, single);
    }
    b.clear();
    b.shrink_to_fit();
    c.assign(static_cast<size_t>(n22) * n22, 0.0);
    const int nn = n22, kk = n11;
    const double minus = -1, zero = 0;
    t = now();
    dsyrk_("L", "T", &nn, &kk, &minus, W.data(), &kk, &zero, c.data(), &nn, 1, 1);
    const double t_syrk = now() - t;
    const double ref_one = ref.analysis + ref.factorisation + t_fwd + t_syrk;
    std::printf("aa22inv_indirect one %9.2f s   CHOLMOD %.2f+%.2f+%.2f, dsyrk %.2f = %9.2f s   ratio %.2f"
                "   |A22 X - I| %.1e\n",
                t_one, ref.analysis, ref.factorisation, t_fwd, t_syrk, ref_one, t_one / ref_one, e_one);
  } else {
    std::printf("aa22inv_indirect one: %.1f GB of right-hand sides do not fit\n", one_bytes / 1e9);
  }
  c.clear();
  c.shrink_to_fit();

  // ---- the operator, per vector
  t = now();
  setup_a22indirect();
  const double t_setup = now() - t;
  const int nv = 20;
  std::vector<double> x(n22), t1(n11), t2(n22);
  double t_op = 0, e_op = 0;
  for (int v = 0; v < nv; ++v) {
    const int32_t j = 1 + v * (n22 / nv);
    for (int32_t i = 1; i <= n22; ++i) x[i - 1] = a22(i, j);
    t = now();
    proc_a22x(false, 0, x);
    t_op += now() - t;
    for (int32_t i = 1; i <= n22; ++i) e_op = std::max(e_op, std::abs(x[i - 1] - (i == j ? 1.0 : 0.0)));
  }
  const rows_t a12 = rows_of(n11, mems.kfirst, mems.kvcol, mems.zhza12);
  const rows_t a22l = rows_of(n22, mems.kfirst3, mems.kvcol3, mems.zhza22);
  const rows_t a21b = rows_of(n22, mems.kfirst2, mems.kvcol2, mems.zhza21);
  double t_ref = 0;
  const blas_one_thread one_rhs;  // one right-hand side: CHOLMOD in one thread
  for (int v = 0; v < nv; ++v) {
    const int32_t j = 1 + v * (n22 / nv);
    for (int32_t i = 1; i <= n22; ++i) x[i - 1] = a22(i, j);
    t = now();
    bare_mult(a12, x.data(), t1.data(), false);
    cholmod_dense B = dense_view(t1.data(), n11, 1);
    cholmod_l_solve2(CHOLMOD_A, ref.L, &B, nullptr, &X, nullptr, &Y, &E, &ref.c);
    bare_mult(a22l, x.data(), t2.data(), true);
    bare_mult(a21b, static_cast<double*>(X->x), x.data(), false);
    for (int32_t i = 0; i < n22; ++i) x[i] = t2[i] - x[i];
    t_ref += now() - t;
  }
  std::printf("proc_a22x         %9.2f ms   CHOLMOD solve + 3 products   %9.2f ms   ratio %.2f   |x - e_j| %.1e"
              "   (set-up %.2f s)\n",
              1e3 * t_op / nv, 1e3 * t_ref / nv, t_op / t_ref, e_op, t_setup);
  std::fflush(stdout);

  cholmod_l_free_dense(&X, &ref.c);
  cholmod_l_free_dense(&Y, &ref.c);
  cholmod_l_free_dense(&E, &ref.c);
  cholmod_l_free_dense(&T, &ref.c);
  cholmod_l_free_factor(&ref.L, &ref.c);
  cholmod_l_free_sparse(&ref.A, &ref.c);
  cholmod_l_finish(&ref.c);
  set_screen(nullptr);
  unit_close_all();
  reset_records();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  try {
    for (int n : sizes) run(n);
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  return 0;
}
