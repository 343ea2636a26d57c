// Speed of one iterate of the hybrid marker model beside one of ssGBLUP on
// the same animals in the same run:
//   - the hybrid product s5mult_zhz_t and its split as it times itself:
//     the pass over rows 1..k (stored rows, A^11, A^12, Z31), the M2
//     products with block 33, M1' A^11 M1;
//   - the reference: the single-step product s1mult_zhz of the explicit
//     single-step solver on the breeding-value equations of the same model
//     (the NRM inverse in the sparse rows, G^-1 - A22^-1 as the dense block
//     of the genotyped animals), and the same with its stored rows in
//     parallel and its dense block in threaded BLAS: the better of the two;
//   - the M2 products beside dgemv of the same shapes, M1'A11M1 beside
//     dsymv, BLAS on as many threads;
//   - 1 and 8 threads (the products must be bitwise the same), the memory
//     of both sets of equations.
// The values of the dense blocks (G^-1 - A22^-1 and M1' A^11 M1) are random
// symmetric here: only their sizes matter for the time.
//   - the genetic-group terms in each form of Q91 beside the dense form's
//     two dgemv on the same Q91.
//
// Iterates to convergence ("converge"): one generated model as the hybrid
// equations (with a polygenic effect) and as ssGBLUP, both solved from zero
// to the same limit by PCG with the diagonal preconditioner, 1 and 8
// threads; see converge().
//
// With "--deflate chunk": the solve by conjugate gradients (diagonal
// preconditioner, limits of the run mode) undeflated and deflated by
// subdomains (the herds, the non-genotyped animals, markers in chunks of
// chunk): iterates of each and the time ratio deflated (set-up included) /
// undeflated, with the solutions' largest difference.
//
//   bench_hybsolve [animals genotyped markers] [--deflate chunk]
//                                                          (default 1000000 20000 5000)
//   bench_hybsolve converge [animals genotyped markers]   (default 100000 4000 1000)
//
// The pedigree is that of pedigree_gen.h; every animal has one record, in
// one of 100 herds (the fixed effect), the genotyped animals drawn from the
// last three of 12 generations; in the speed case marker counts random
// 0/1/2, centred and scaled by 1/sqrt(m).
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_scratch.h"
#include "common/blasthreads.h"
#include "common/deflated.h"
#include "common/extlibs.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/px_lnklst.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "hybrid_gen.h"
#include "relinv/relinv.h"
#include "hybrid/hybrid.h"
#include "solvers/solvers.h"

using namespace tvn;
using bench::now;

namespace {

constexpr int ngen = 12, nherd = 100, reps = 7;
constexpr double sire_share = 0.02;

// Lower-triangle rows (without the diagonal) of a store of n equations from
// the element lists by row; the diagonal d.
void fill_store(px_lnklst_t& L, int32_t n, const std::vector<std::vector<std::pair<int32_t, double>>>& rows,
                const std::vector<double>& d) {
  int64_t nz = 0;
  for (const auto& r : rows) nz += static_cast<int64_t>(r.size());
  L = px_lnklst_t{};
  L.jfirst.alloc(n + int64_t{1});
  L.jvcol.alloc(std::max<int64_t>(nz, 1));
  L.zhz.alloc(std::max<int64_t>(nz, 1));
  L.zdia.alloc(n);
  int64_t p = 1;
  for (int32_t i = 1; i <= n; ++i) {
    L.jfirst(i) = p;
    auto r = rows[static_cast<size_t>(i - 1)];
    std::sort(r.begin(), r.end());
    for (const auto& [c, v] : r) {
      L.jvcol(p) = c;
      L.zhz(p++) = v;
    }
    L.zdia(i) = d[static_cast<size_t>(i - 1)];
  }
  L.jfirst(n + 1) = p;
  L.nrczhz = p - 1;
}

// The hybrid equations of one trait: k0 equations in block 1, n1
// non-genotyped and n2 genotyped animals, m markers, the stored rows.
hybrid_eqs_t one_trait(int32_t k0, int32_t n1, int32_t n2, int32_t m, const px_lnklst_t& store) {
  hybrid_eqs_t E;
  E.k0 = k0;
  E.k = k0 + n1;
  E.n = E.k + m;
  E.n1 = n1;
  E.n2 = n2;
  E.m = m;
  E.store = &store;
  return E;
}

// The best time of reps calls after one warm-up; then() after each new best.
template <class F, class G = void (*)()>
double timed(F&& f, G&& then = [] {}) {
  f();
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double t0 = now();
    f();
    const double t = now() - t0;
    if (t < best) {
      best = t;
      then();
    }
  }
  return best;
}

// The solve of K x = b undeflated and deflated in chunks of nchunk markers,
// with the true M1' A^11 M1 (imputed first, not timed) so that K is
// positive definite.
void deflated_solve(hybrid_eqs_t& E, int32_t nchunk) {
  const int32_t n = E.n, nbv = E.k + E.q * E.n2;
  Mat<double> m4(E.m, E.m);
  {
    const impute_blocks_t B{.a11 = E.a11, .a12 = E.a12, .a21 = E.a21, .m2 = E.m2, .n1 = E.n1, .n2 = E.n2, .m = E.m};
    impute_stats_t st;
    impute_products("imppcs", B, nullptr, 1e-10, 1e-12, m4, nullptr, st);
  }
  const double* m4_random = E.m4;
  E.m4 = m4.data();
  // b = K x for x random (a vector of the coarse space would be solved by
  // the deflation alone)
  std::vector<double> b(static_cast<size_t>(n)), xr(static_cast<size_t>(n)), dinv(b.size()), x0(b.size()),
      x1(b.size());
  std::mt19937 rng(11u);
  std::normal_distribution<double> g(0.0, 1.0);
  for (double& v : xr) v = g(rng);
  s5mult_zhz_t(E, 0, 0, 0, nbv, xr.data(), b.data());
  s5pcg_precond_xx(E, b.data(), dinv.data());
  solveits_t s;
  s.c_conver = 1e-8;
  s.d_conver = 1e-10;
  s.prniter = 0;
  s.pcg_reset = 50;
  double t0 = now();
  s5pcg_blox(E, b.data(), x0.data(), dinv.data(), s);
  const double t_plain = now() - t0;
  const int32_t it_plain = s.iter;
  deflated_t coarse;
  s5_deflation_t D;
  D.n = n;
  D.k = E.k;
  D.m = E.m;
  D.q = E.q;
  D.kkfix = E.k0;
  D.knrm1 = E.k0 + 1;
  D.knrm2 = E.k;
  D.nchunk_nrm = E.k - E.k0;
  D.nchunk = nchunk;
  D.coarse = &coarse;
  t0 = now();
  s5deflate_layout(D);
  deflate_setscs(E, nbv, D);
  const double t_setup = now() - t0;
  t0 = now();
  s5pcg_blox(E, b.data(), x1.data(), dinv.data(), s, &D);
  const double t_defl = now() - t0;
  double diff = 0;
  for (int32_t i = 0; i < n; ++i) diff = std::max(diff, std::fabs(x1[static_cast<size_t>(i)] - x0[static_cast<size_t>(i)]));
  std::printf("deflation, marker chunks of %d: %d subdomains; iterates undeflated %d, deflated %d (ratio %.3f)\n",
              nchunk, coarse.nsubdom, it_plain, s.iter, static_cast<double>(s.iter) / it_plain);
  std::printf("  time deflated (set-up + iterates) / undeflated %.3f, iterates alone %.3f (set-up %.0f %% of it);"
              " largest difference of the solutions %.2e\n",
              (t_setup + t_defl) / t_plain, t_defl / t_plain, 100 * t_setup / (t_setup + t_defl), diff);
  E.m4 = m4_random;
}

void run(int n, int ngeno, int m, int nchunk) {
  const bench::scratch_dir scratch("bench_hybsolve");
  std::ostringstream quiet;
  set_screen(&quiet);
  std::mt19937 rng(7u + n);
  bench::generate_hybrid(n, ngen, sire_share, ngeno, m, rng);
  const int32_t n1 = singlestep.nanim11, n2 = singlestep.nanim22;
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<int32_t> herd(static_cast<size_t>(n) + 1);
  std::uniform_int_distribution<int> h(1, nherd);
  for (int a = 1; a <= n; ++a) herd[static_cast<size_t>(a)] = h(rng);

  const double rss0 = bench::rss_mb("VmRSS:") - 8.0 * n2 * m / 1048576;  // M2 counts for the hybrid
  // the hybrid equations: herds, then the non-genotyped animals; the
  // genotyped rows (herd column, unit diagonal) as blocks 13 and 33
  const int32_t k0 = nherd, K = k0 + n1;
  std::vector<std::vector<std::pair<int32_t, double>>> rows(static_cast<size_t>(K));
  std::vector<double> d(static_cast<size_t>(K), 0.0);
  std::vector<int64_t> l13{1}, l31(static_cast<size_t>(k0) + 1, 1), m33{1};
  std::vector<int32_t> c13, c31, c33;
  std::vector<double> v13, v31, v33;
  std::vector<std::vector<int32_t>> by_herd(static_cast<size_t>(k0));
  for (int a = 1; a <= n; ++a) {
    const int32_t hh = herd[static_cast<size_t>(a)], k = singlestep.ieqkk(a);
    d[static_cast<size_t>(hh - 1)] += 1.0;
    if (singlestep.itvec(a) == 1) {
      rows[static_cast<size_t>(k0 + k - 1)].push_back({hh, 1.0});
      d[static_cast<size_t>(k0 + k - 1)] += 1.0;
    } else {
      by_herd[static_cast<size_t>(hh - 1)].push_back(k);
    }
  }
  {
    std::vector<int32_t> hof(static_cast<size_t>(n2) + 1);
    for (int a = 1; a <= n; ++a)
      if (singlestep.itvec(a) != 1) hof[static_cast<size_t>(singlestep.ieqkk(a))] = herd[static_cast<size_t>(a)];
    for (int32_t k = 1; k <= n2; ++k) {
      c13.push_back(hof[static_cast<size_t>(k)]);
      v13.push_back(1.0);
      l13.push_back(static_cast<int64_t>(c13.size()) + 1);
      c33.push_back(k);
      v33.push_back(1.0);
      m33.push_back(static_cast<int64_t>(c33.size()) + 1);
    }
    for (int32_t hh = 1; hh <= k0; ++hh) {
      for (int32_t k : by_herd[static_cast<size_t>(hh - 1)]) {
        c31.push_back(k);
        v31.push_back(1.0);
      }
      l31[static_cast<size_t>(hh)] = static_cast<int64_t>(c31.size()) + 1;
    }
  }
  px_lnklst_t store;
  fill_store(store, K, rows, d);
  Mat<double> m4(m, m);
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = j; i <= m; ++i) m4(i, j) = m4(j, i) = i == j ? 1.0 : 0.01 * u(rng);
  hybrid_eqs_t E = one_trait(k0, n1, n2, m, store);
  E.a11 = csr_of(n1, n1, linked_list.ifirst, linked_list.ivcol, linked_list.zhz);
  E.a12 = csr_of(n1, n2, mems.kfirst, mems.kvcol, mems.zhza12);
  E.a21 = csr_of(n2, n1, mems.kfirst2, mems.kvcol2, mems.zhza21);
  E.z13 = {n2, k0, l13.data(), c13.data(), v13.data()};
  E.z31 = {k0, n2, l31.data(), c31.data(), v31.data()};
  E.z33 = {n2, n2, m33.data(), c33.data(), v33.data()};
  E.m2 = mems.xmm2.data();
  E.m4 = m4.data();
  E.sgv = {0.5};
  E.sav = {2.0};
  E.bind();
  const double rss1 = bench::rss_mb("VmRSS:");

  // the single-step equations of the same model: herds, animals in their
  // own order with the genotyped ones last as the dense block
  const int32_t ns = k0 + n;
  std::vector<std::vector<std::pair<int32_t, double>>> srows(static_cast<size_t>(ns));
  std::vector<double> sd(static_cast<size_t>(ns), 0.0);
  for (int32_t i = 0; i < k0; ++i) sd[static_cast<size_t>(i)] = d[static_cast<size_t>(i)];
  const auto eq_of = [&](int a) {
    const int32_t k = singlestep.ieqkk(a);
    return singlestep.itvec(a) == 1 ? k0 + k : k0 + n1 + k;
  };
  for (int a = 1; a <= n; ++a) {
    const int32_t e = eq_of(a);
    srows[static_cast<size_t>(e - 1)].push_back({herd[static_cast<size_t>(a)], 1.0});
    sd[static_cast<size_t>(e - 1)] += 1.0;
  }
  for (int32_t i = 1; i <= n1; ++i)
    for (int64_t p = linked_list.ifirst(i); p < linked_list.ifirst(i + 1); ++p) {
      const int32_t c = linked_list.ivcol(p);
      if (c == i) sd[static_cast<size_t>(k0 + i - 1)] += 0.5 * linked_list.zhz(p);
      else srows[static_cast<size_t>(k0 + i - 1)].push_back({k0 + c, 0.5 * linked_list.zhz(p)});
    }
  for (int32_t j = 1; j <= n2; ++j)
    for (int64_t p = mems.kfirst2(j); p < mems.kfirst2(j + 1); ++p)
      srows[static_cast<size_t>(k0 + n1 + j - 1)].push_back({k0 + mems.kvcol2(p), 0.5 * mems.zhza21(p)});
  px_lnklst_t sstore;
  fill_store(sstore, ns, srows, sd);
  srows.clear();
  std::vector<double> dense(static_cast<size_t>(n2) * n2);
  for (int32_t j = 0; j < n2; ++j)
    for (int32_t i = 0; i <= j; ++i)
      dense[static_cast<size_t>(i) + static_cast<size_t>(j) * n2] = dense[static_cast<size_t>(j) + static_cast<size_t>(i) * n2] =
          i == j ? 2.0 : 0.001 * u(rng);
  s1_store_t S{sstore, {{k0 + n1, n2, dense.data()}}};
  const double rss2 = bench::rss_mb("VmRSS:");

  std::printf("\nanimals %d  non-genotyped %d  genotyped %d  markers %d  nnz(A11) %lld  nnz(A12) %lld\n", n, n1, n2, m,
              static_cast<long long>(E.a11.nnz()), static_cast<long long>(E.a12.nnz()));
  std::printf("equations: hybrid %d, single-step %d (dense block %d)\n", E.n, ns, n2);
  std::vector<double> x(static_cast<size_t>(std::max(E.n, ns))), y(x.size()), y1(x.size());
  for (double& v : x) v = u(rng);
  std::vector<double> r3(static_cast<size_t>(n2)), ym(static_cast<size_t>(m)), dy(static_cast<size_t>(n2));
  // the fairest single-step reference: its stored rows in parallel (both
  // triangles by rows) and its dense block in threaded BLAS
  const sym_rows_t s1rows(csr_view{ns, ns, sstore.jfirst.data(), sstore.jvcol.data(), sstore.zhz.data()});
  const auto s1_threaded = [&](int threads) {
    csr_mult(s1rows.view(), 1.0, x.data(), ns, 1, 0.0, y.data(), ns);
    const double* dia = sstore.zdia.data();
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < ns; ++i) y[static_cast<size_t>(i)] += dia[i] * x[static_cast<size_t>(i)];
    const double one = 1.0;
    const int inc = 1;
    openblas_set_num_threads(threads);
    omp_set_num_threads(threads);
    dsymv_("U", &n2, &one, dense.data(), &n2, x.data() + k0 + n1, &inc, &one, y.data() + k0 + n1, &inc, 1);
  };
  // the polygenic effect of the genotyped animals alone ("a22only") on the
  // first nt of them (A^21 (A^11)^-1 A^12 is dense: nt is kept to 8000):
  // its terms beside the two dsymv of the same order
  const int32_t nt = std::min(n2, 8000);
  std::vector<double> theta(static_cast<size_t>(nt) * nt), a22v;
  for (int32_t j = 0; j < nt; ++j)
    for (int32_t i = j; i < nt; ++i) theta[static_cast<size_t>(i) + static_cast<size_t>(j) * nt] = i == j ? 1.0 : 0.001 * u(rng);
  std::vector<int64_t> a22s{1};
  std::vector<int32_t> a22c;
  for (int32_t i = 1; i <= nt; ++i) {
    if (i > 1) {
      a22c.push_back(i - 1);
      a22v.push_back(-0.3);
    }
    a22c.push_back(i);
    a22v.push_back(2.0);
    a22s.push_back(static_cast<int64_t>(a22c.size()) + 1);
  }
  hybrid_eqs_t Ep;
  Ep.q = 1;
  Ep.n1 = n1;
  Ep.n2 = nt;
  Ep.k0 = nt;
  Ep.a22only = true;
  Ep.a22 = {nt, nt, a22s.data(), a22c.data(), a22v.data()};
  Ep.m33 = theta.data();
  Ep.sgv = {0.5};
  Ep.spv = {1.5};
  Ep.sav = {2.0};
  Ep.bind();
  std::vector<double> xp(static_cast<size_t>(2 * nt)), yp(xp.size()), up(static_cast<size_t>(nt)), rp(up.size());
  for (double& v : xp) v = u(rng);
  for (double& v : up) v = u(rng);
  for (const int threads : {1, 8}) {
    omp_set_num_threads(threads);
    // the hybrid iterate, its split from the best of the calls
    hybrid_eqs_t::work_t split;
    const double t_h = timed([&] {
      E.work.t_rows = E.work.t_a = E.work.t_m2 = E.work.t_m4 = 0;
      s5mult_zhz_t(E, 0, 0, 0, K + n2, x.data(), y.data());
    }, [&] { split = E.work; });
    if (threads == 1) y1 = y;
    const bool same = std::equal(y.begin(), y.begin() + E.n, y1.begin());
    const double t_s1 = timed([&] { s1mult_zhz(ns, S, x.data(), y.data()); });
    const double t_s8 = timed([&] { s1_threaded(threads); });
    omp_set_num_threads(threads);
    const double t_s = std::min(t_s1, t_s8);
    // each M2 product beside BLAS on as many threads
    const double one = 1.0, zero = 0.0;
    const int inc = 1;
    const auto blas = [&](auto&& f) {
      return timed([&] {
        openblas_set_num_threads(threads);
        omp_set_num_threads(threads);
        f();
      });
    };
    const double t_gemv = blas([&] { dgemv_("N", &n2, &m, &one, E.m2, &n2, x.data() + K, &inc, &zero, r3.data(), &inc, 1); });
    const double t_gemvt = blas([&] { dgemv_("T", &n2, &m, &one, E.m2, &n2, r3.data(), &inc, &zero, ym.data(), &inc, 1); });
    const double t_symv = blas([&] { dsymv_("L", &m, &one, E.m4, &m, x.data() + K, &inc, &zero, ym.data(), &inc, 1); });
    omp_set_num_threads(threads);
    std::vector<double> ux(static_cast<size_t>(n2)), yx(static_cast<size_t>(m)), work;
    const double t_n = timed([&] { m2_times(n2, m, 1, E.m2, x.data() + K, ux.data()); });
    const double t_t = timed([&] { m2t_times_add(n2, m, 1, E.m2, r3.data(), yx.data()); });
    std::printf("threads %d: hybrid iterate / ssGBLUP iterate %.3f%s (ssGBLUP as built %.3f, stored rows in parallel "
                "and threaded BLAS %.3f of the hybrid iterate)\n",
                threads, t_h / t_s, same ? "" : "  (DIFFERS from 1 thread)", t_s1 / t_h, t_s8 / t_h);
    std::printf("  split of the hybrid iterate: pass over rows 1..k (stored rows, A11, A12, Z31) %.0f %%, A21 %.0f %%, "
                "M2 and M2' with block 33 %.0f %%, M1'A11M1 %.0f %%, other %.0f %%\n",
                100 * split.t_rows / t_h, 100 * split.t_a / t_h, 100 * split.t_m2 / t_h, 100 * split.t_m4 / t_h,
                100 * (t_h - split.t_rows - split.t_a - split.t_m2 - split.t_m4) / t_h);
    std::printf("  against BLAS on %d threads: one pass M2 and M2' (%s) / dgemv N + dgemv T %.3f; M2 alone / dgemv N "
                "%.3f; M2' alone / dgemv T %.3f; M1'A11M1 / dsymv %.3f\n",
                threads, E.m2tile > 0 ? "by rows" : "two passes", split.t_m2 / (t_gemv + t_gemvt), t_n / t_gemv,
                t_t / t_gemvt, split.t_m4 / t_symv);
    const double t_poly = timed([&] { s5_a22only_product(Ep, xp.data(), up.data(), rp.data(), yp.data()); });
    const double t_symv2 = timed([&] {
      blas_one_thread scope;
      dsymv_("L", &nt, &one, theta.data(), &nt, xp.data(), &inc, &zero, rp.data(), &inc, 1);
      dsymv_("L", &nt, &one, theta.data(), &nt, up.data(), &inc, &zero, yp.data(), &inc, 1);
    });
    std::printf("  \"a22only\" terms of %d genotyped animals %.4f s / the two dsymv of that order: %.3f\n", nt, t_poly,
                t_poly / t_symv2);
  }
  if (nchunk > 0) {
    omp_set_num_threads(8);
    set_screen(nullptr);  // the messages of the solve, a stop among them
    deflated_solve(E, nchunk);
  }
  std::printf("memory of the equations (resident set): hybrid / ssGBLUP %.3f (M2 and its copy by rows %.0f %% of the "
              "hybrid's); peak resident set %.0f MB\n",
              (rss1 - rss0) / (rss2 - rss1), 100.0 * 16.0 * n2 * m / 1048576 / (rss1 - rss0), bench::rss_mb("VmHWM:"));
}

// ------------------------------------------------------------ iterates to convergence

// A sparse matrix built by elements: rows of (column, value), columns from 1.
using rows_t = std::vector<std::map<int32_t, double>>;
struct csr_t {
  std::vector<int64_t> start{1};
  std::vector<int32_t> col;
  std::vector<double> val;
  explicit csr_t(const rows_t& r) {
    for (const auto& row : r) {
      for (const auto& [c, v] : row) {
        col.push_back(c);
        val.push_back(v);
      }
      start.push_back(static_cast<int64_t>(col.size()) + 1);
    }
  }
  csr_view view(int32_t rows, int32_t cols) const { return {rows, cols, start.data(), col.data(), val.data()}; }
};
px_lnklst_t store_of(const rows_t& lower, const std::vector<double>& d) {
  std::vector<std::vector<std::pair<int32_t, double>>> r(lower.size());
  for (size_t i = 0; i < lower.size(); ++i) r[i].assign(lower[i].begin(), lower[i].end());
  px_lnklst_t L;
  fill_store(L, static_cast<int32_t>(lower.size()), r, d);
  return L;
}
// The dense symmetric inverse of a (n x n, both triangles on return).
void spd_inverse(int n, std::vector<double>& a) {
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info, 1);
  if (info == 0) dpotri_("L", &n, a.data(), &n, &info, 1);
  if (info != 0) {
    std::printf("dense inverse failed (%d)\n", info);
    throw tavrin_exit{1};
  }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) a[static_cast<size_t>(i) + static_cast<size_t>(j) * n] = a[static_cast<size_t>(j) + static_cast<size_t>(i) * n];
}

// One model as the hybrid equations and as ssGBLUP, both solved by PCG
// with the diagonal preconditioner from zero to the same limit: a herd
// effect and one record per animal; genotypes dropped down the pedigree
// (free recombination, founder frequencies uniform), M2 centred and scaled
// so that M2 M2' is on the scale of A22; the breeding value is the marker
// part with variance sa (its non-genotyped residual sg = sa) plus a
// polygenic effect of all animals with variance sp. ssGBLUP of the same
// model has the variance s = sg + sp and G = (sa M2 M2' + sp A22) / s,
// with A22 from the inverse of the Schur complement of A^-1. The NRM
// inverse is Henderson's without inbreeding, for both.
void converge(int n, int ngeno, int m) {
  const bench::scratch_dir scratch("bench_hybsolve");
  reset_records();
  std::ostringstream quiet;
  set_screen(&quiet);
  omp_set_num_threads(4);  // the set-up (a shared machine)
  openblas_set_num_threads(4);
  const double sa = 0.3, sg = sa, sp = 0.1, se = 0.6, s = sg + sp, re = 1 / se;
  const bench::generated_pedigree ped = bench::generate_pedigree(n, ngen, 20240611u + n, sire_share);
  std::mt19937 rng(17u + n);
  std::normal_distribution<double> nd(0, 1);
  std::uniform_real_distribution<double> u01(0, 1);
  std::vector<int32_t> cand;
  for (int i = (ngen - 3) * ped.per + 1; i <= n; ++i) cand.push_back(i);
  std::shuffle(cand.begin(), cand.end(), rng);
  cand.resize(std::min<size_t>(static_cast<size_t>(ngeno), cand.size()));
  std::vector<char> typed(static_cast<size_t>(n) + 1, 0);
  for (int32_t a : cand) typed[static_cast<size_t>(a)] = 1;
  std::vector<int32_t> kk(static_cast<size_t>(n) + 1, 0);
  int32_t n1 = 0, n2 = 0;
  for (int a = 1; a <= n; ++a) kk[static_cast<size_t>(a)] = typed[static_cast<size_t>(a)] ? ++n2 : ++n1;
  // genotypes: two haplotypes of bits per animal
  const int words = (m + 63) / 64;
  std::vector<double> freq(static_cast<size_t>(m));
  for (double& f : freq) f = 0.05 + 0.9 * u01(rng);
  std::vector<uint64_t> hap(static_cast<size_t>(n + 1) * 2 * words, 0);
  const auto h = [&](int a, int k) { return hap.data() + (static_cast<size_t>(a) * 2 + k) * words; };
  std::uniform_int_distribution<uint64_t> bits;
  for (int a = 1; a <= n; ++a)
    for (int k = 0; k < 2; ++k) {
      const int par = k == 0 ? ped.sire[static_cast<size_t>(a)] : ped.dam[static_cast<size_t>(a)];
      uint64_t* o = h(a, k);
      if (par == 0) {
        for (int j = 0; j < m; ++j)
          if (u01(rng) < freq[static_cast<size_t>(j)]) o[j / 64] |= uint64_t{1} << (j % 64);
      } else {
        const uint64_t *p0 = h(par, 0), *p1 = h(par, 1);
        for (int w = 0; w < words; ++w) {
          const uint64_t mask = bits(rng);
          o[w] = (p0[w] & mask) | (p1[w] & ~mask);
        }
      }
    }
  std::vector<double> m2(static_cast<size_t>(n2) * m);
  double scale = 0;
  for (int j = 0; j < m; ++j) {
    double sum = 0;
    for (int32_t a : cand) {
      const int c = static_cast<int>((h(a, 0)[j / 64] >> (j % 64)) & 1) + static_cast<int>((h(a, 1)[j / 64] >> (j % 64)) & 1);
      sum += m2[static_cast<size_t>(kk[static_cast<size_t>(a)] - 1) + static_cast<size_t>(j) * n2] = c;
    }
    const double mean = sum / n2, pj = mean / 2;
    scale += 2 * pj * (1 - pj);
    for (int32_t k = 0; k < n2; ++k) m2[static_cast<size_t>(k) + static_cast<size_t>(j) * n2] -= mean;
  }
  for (double& v : m2) v /= std::sqrt(scale);
  hap.clear();
  hap.shrink_to_fit();
  // the NRM inverse (lower triangle with the diagonal, animals 1..n) and
  // true breeding values of variance s
  rows_t ainv(static_cast<size_t>(n));
  const auto add = [&](int i, int j, double v) {
    if (i < j) std::swap(i, j);
    ainv[static_cast<size_t>(i - 1)][j] += v;
  };
  std::vector<double> bv(static_cast<size_t>(n) + 1, 0.0);
  for (int a = 1; a <= n; ++a) {
    const int sr = ped.sire[static_cast<size_t>(a)], dm = ped.dam[static_cast<size_t>(a)];
    const int known = (sr > 0) + (dm > 0);
    const double k = known == 2 ? 2.0 : known == 1 ? 4.0 / 3.0 : 1.0;
    add(a, a, k);
    for (const int p : {sr, dm})
      if (p > 0) {
        add(a, p, -k / 2);
        add(p, p, k / 4);
      }
    if (known == 2) add(sr, dm, k / 4);
    bv[static_cast<size_t>(a)] = 0.5 * (bv[static_cast<size_t>(sr)] + bv[static_cast<size_t>(dm)]) + std::sqrt(s / k) * nd(rng);
  }
  std::vector<int32_t> herd(static_cast<size_t>(n) + 1);
  std::vector<double> y(static_cast<size_t>(n) + 1), heff(nherd);
  for (double& v : heff) v = nd(rng);
  std::uniform_int_distribution<int> hh(1, nherd);
  for (int a = 1; a <= n; ++a) {
    herd[static_cast<size_t>(a)] = hh(rng);
    y[static_cast<size_t>(a)] = heff[static_cast<size_t>(herd[static_cast<size_t>(a)] - 1)] + bv[static_cast<size_t>(a)] +
                               std::sqrt(se) * nd(rng);
  }
  // the blocks of the NRM inverse by animal type
  rows_t a11(static_cast<size_t>(n1)), a12(static_cast<size_t>(n1)), a21(static_cast<size_t>(n2)), a22(static_cast<size_t>(n2));
  for (int i = 1; i <= n; ++i)
    for (const auto& [j, v] : ainv[static_cast<size_t>(i - 1)]) {
      const int32_t ki = kk[static_cast<size_t>(i)], kj = kk[static_cast<size_t>(j)];
      const bool ti = typed[static_cast<size_t>(i)], tj = typed[static_cast<size_t>(j)];
      if (!ti && !tj) a11[static_cast<size_t>(std::max(ki, kj) - 1)][std::min(ki, kj)] += v;
      else if (ti && tj) a22[static_cast<size_t>(std::max(ki, kj) - 1)][std::min(ki, kj)] += v;
      else {
        const int32_t k1 = ti ? kj : ki, k2 = ti ? ki : kj;
        a12[static_cast<size_t>(k1 - 1)][k2] += v;
        a21[static_cast<size_t>(k2 - 1)][k1] += v;
      }
    }
  const csr_t c11(a11), c12(a12), c21(a21), cpoly(ainv);
  // M1' A^11 M1 and A^21 (A^11)^-1 A^12
  Mat<double> m4(m, m), x33(n2, n2);
  m4.fill(0.0);
  {
    impute_blocks_t B;
    B.a11 = c11.view(n1, n1);
    B.a12 = c12.view(n1, n2);
    B.a21 = c21.view(n2, n1);
    B.m2 = m2.data();
    B.n1 = n1;
    B.n2 = n2;
    B.m = m;
    impute_stats_t st;
    impute_products("pardis", B, nullptr, 1e-10, 1e-12, m4, &x33, st);
  }

  // the hybrid equations: herds, polygenic effects (100 + animal), the
  // non-genotyped animals, then the markers
  const int32_t k0 = nherd + n, K = k0 + n1;
  rows_t hl(static_cast<size_t>(K));
  std::vector<double> hd(static_cast<size_t>(K), 0.0), hb(static_cast<size_t>(K + m), 0.0), r3(static_cast<size_t>(n2), 0.0);
  rows_t z13(static_cast<size_t>(n2)), z31(static_cast<size_t>(k0)), z33(static_cast<size_t>(n2));
  for (int a = 1; a <= n; ++a) {
    const int32_t H = herd[static_cast<size_t>(a)], P = nherd + a, k = kk[static_cast<size_t>(a)];
    const double ry = re * y[static_cast<size_t>(a)];
    hd[static_cast<size_t>(H - 1)] += re;
    hd[static_cast<size_t>(P - 1)] += re;
    hl[static_cast<size_t>(P - 1)][H] += re;
    hb[static_cast<size_t>(H - 1)] += ry;
    hb[static_cast<size_t>(P - 1)] += ry;
    if (typed[static_cast<size_t>(a)]) {
      z13[static_cast<size_t>(k - 1)][H] += re;
      z13[static_cast<size_t>(k - 1)][P] += re;
      z31[static_cast<size_t>(H - 1)][k] += re;
      z31[static_cast<size_t>(P - 1)][k] += re;
      z33[static_cast<size_t>(k - 1)][k] += re;
      r3[static_cast<size_t>(k - 1)] += ry;
    } else {
      const int32_t B = k0 + k;
      hd[static_cast<size_t>(B - 1)] += re;
      hl[static_cast<size_t>(B - 1)][H] += re;
      hl[static_cast<size_t>(B - 1)][P] += re;
      hb[static_cast<size_t>(B - 1)] += ry;
    }
  }
  for (int j = 0; j < m; ++j) {
    double v = 0;
    for (int32_t k = 0; k < n2; ++k) v += m2[static_cast<size_t>(k) + static_cast<size_t>(j) * n2] * r3[static_cast<size_t>(k)];
    hb[static_cast<size_t>(K + j)] = v;
  }
  px_lnklst_t hstore = store_of(hl, hd);
  const csr_t c13(z13), c31(z31), c33(z33);
  hybrid_eqs_t E = one_trait(k0, n1, n2, m, hstore);
  E.kpoly0 = nherd;
  E.a11 = c11.view(n1, n1);
  E.a12 = c12.view(n1, n2);
  E.a21 = c21.view(n2, n1);
  E.poly = cpoly.view(n, n);
  E.z13 = c13.view(n2, k0);
  E.z31 = c31.view(k0, n2);
  E.z33 = c33.view(n2, n2);
  E.m2 = m2.data();
  E.m4 = m4.data();
  E.sgv = {1 / sg};
  E.sav = {1 / sa};
  E.spv = {1 / sp};
  E.bind();

  // ssGBLUP: herds, the non-genotyped animals, the genotyped ones (dense)
  const int32_t ns = nherd + n;
  const auto eq = [&](int a) { return nherd + (typed[static_cast<size_t>(a)] ? n1 : 0) + kk[static_cast<size_t>(a)]; };
  rows_t sl(static_cast<size_t>(ns));
  std::vector<double> sdg(static_cast<size_t>(ns), 0.0), sb(static_cast<size_t>(ns), 0.0);
  for (int a = 1; a <= n; ++a) {
    const int32_t H = herd[static_cast<size_t>(a)], e = eq(a);
    sdg[static_cast<size_t>(H - 1)] += re;
    sdg[static_cast<size_t>(e - 1)] += re;
    sl[static_cast<size_t>(e - 1)][H] += re;
    sb[static_cast<size_t>(H - 1)] += re * y[static_cast<size_t>(a)];
    sb[static_cast<size_t>(e - 1)] += re * y[static_cast<size_t>(a)];
  }
  for (int i = 1; i <= n; ++i)
    for (const auto& [j, v] : ainv[static_cast<size_t>(i - 1)]) {
      const int32_t ei = eq(i), ej = eq(j);
      if (ei == ej) sdg[static_cast<size_t>(ei - 1)] += v / s;
      else sl[static_cast<size_t>(std::max(ei, ej) - 1)][std::min(ei, ej)] += v / s;
    }
  px_lnklst_t sstore = store_of(sl, sdg);
  // (G^-1 - A22^-1) / s with A22^-1 = A^22 - A^21 (A^11)^-1 A^12
  const size_t nn = static_cast<size_t>(n2) * n2;
  std::vector<double> a22i(nn), a22m(nn), g(nn);
  for (int32_t j = 1; j <= n2; ++j)
    for (int32_t i = 1; i <= n2; ++i) a22i[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * n2] = -x33(i, j);
  for (int32_t i = 1; i <= n2; ++i)
    for (const auto& [j, v] : a22[static_cast<size_t>(i - 1)]) {
      a22i[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * n2] += v;
      if (j != i) a22i[static_cast<size_t>(j - 1) + static_cast<size_t>(i - 1) * n2] += v;
    }
  a22m = a22i;
  spd_inverse(n2, a22m);  // A22
  {
    const double alpha = sa / s;
    const double zero = 0.0;
    dsyrk_("L", "N", &n2, &m, &alpha, m2.data(), &n2, &zero, g.data(), &n2, 1, 1);
    for (int32_t j = 0; j < n2; ++j)
      for (int32_t i = j; i < n2; ++i) {
        const size_t e = static_cast<size_t>(i) + static_cast<size_t>(j) * n2;
        g[e] += sp / s * a22m[e];
      }
    spd_inverse(n2, g);
  }
  for (size_t e = 0; e < nn; ++e) g[e] = (g[e] - a22i[e]) / s;
  a22m.clear();
  a22i.clear();
  s1_store_t S{sstore, {{nherd + n1, n2, g.data()}}};
  std::vector<double> sdinv(static_cast<size_t>(ns));
  for (int32_t i = 0; i < ns; ++i) {
    double d = sdg[static_cast<size_t>(i)];
    if (i >= nherd + n1) d += g[static_cast<size_t>(i - nherd - n1) * (n2 + 1)];
    sdinv[static_cast<size_t>(i)] = 1 / d;
  }

  std::printf("\nconvergence: animals %d  genotyped %d  markers %d  (genotyped/markers %.1f)  equations hybrid %d, "
              "ssGBLUP %d\n", n, n2, m, static_cast<double>(n2) / m, E.n, ns);
  std::vector<double> hdinv(static_cast<size_t>(E.n));
  s5pcg_precond_xx(E, hb.data(), hdinv.data());
  std::vector<double> hx1, sx1;
  for (const int threads : {1, 8}) {
    omp_set_num_threads(threads);
    solveits_t hs;
    hs.maxiter = 20000;
    hs.c_conver = 1e-8;
    hs.d_conver = 0;
    hs.prniter = 0;
    std::vector<double> hx(static_cast<size_t>(E.n));
    E.work = hybrid_eqs_t::work_t{};
    double t0 = now();
    s5pcg_blox(E, hb.data(), hx.data(), hdinv.data(), hs);
    const double th = now() - t0;
    solveits_t ss = hs;
    ss.adjold.alloc(ns);
    ss.adj2.alloc(ns);
    ss.prev.alloc(ns);
    pcg_ops_t ops;
    ops.product = [&](const double* v, double* w) { s1mult_zhz(ns, S, v, w); };
    ops.precondition = [&] {
      for (int32_t i = 1; i <= ns; ++i) ss.adj2(i) = sdinv[static_cast<size_t>(i - 1)] * ss.adjold(i);
    };
    std::vector<double> sx(static_cast<size_t>(ns), 0.0);
    t0 = now();
    pcg_iterate(ns, sb.data(), sx.data(), ss, ops);
    const double tsg = now() - t0;
    if (threads == 1) {
      hx1 = hx;
      sx1 = sx;
    }
    // the breeding values of both
    std::vector<double> u3(static_cast<size_t>(n2), 0.0);
    m2_times(n2, m, 1, m2.data(), hx.data() + K, u3.data());
    double dmax = 0, bmax = 0;
    for (int a = 1; a <= n; ++a) {
      const int32_t k = kk[static_cast<size_t>(a)];
      const double vh = hx[static_cast<size_t>(nherd + a - 1)] +
                        (typed[static_cast<size_t>(a)] ? u3[static_cast<size_t>(k - 1)] : hx[static_cast<size_t>(k0 + k - 1)]);
      const double vs = sx[static_cast<size_t>(eq(a) - 1)];
      dmax = std::max(dmax, std::fabs(vh - vs));
      bmax = std::max(bmax, std::fabs(vs));
    }
    const double ph = th / hs.iter;
    std::printf("threads %d: iterates to convergence hybrid %d%s, ssGBLUP %d%s; time per iterate hybrid / ssGBLUP "
                "%.3f (split: rows pass %.0f %%, A21 and polygenic A-inverse %.0f %%, M2 %.0f %%, M1'A11M1 %.0f %%); "
                "solve time hybrid / ssGBLUP %.3f; breeding values differ by %.1e of the largest%s\n",
                threads, hs.iter, hs.converged ? "" : " (NOT converged)", ss.iter, ss.converged ? "" : " (NOT converged)",
                ph / (tsg / ss.iter), 100 * E.work.t_rows / th, 100 * E.work.t_a / th, 100 * E.work.t_m2 / th,
                100 * E.work.t_m4 / th, th / tsg, dmax / bmax, hx == hx1 && sx == sx1 ? "; solutions bitwise those of 1 thread" : "; solutions DIFFER from 1 thread");
  }
  std::printf("peak resident set %.0f MB\n", bench::rss_mb("VmHWM:"));
}

// The least time of 30 calls (short kernels on a loaded machine).
template <class F>
double least_time(F&& f) {
  double best = 1e30;
  for (int r = 0; r < 30; ++r) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

// The group terms of the product (the group block and Q91 of rest
// equations by ng groups) in each form of Q91 beside the dense form's two
// dgemv on the same Q91, at densities on both sides of the thresholds.
void groups(int rest, int ng) {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  std::printf("\ngroup terms: %d groups by %d equations below them (time / the two dgemv of the dense form)\n", ng,
              rest);
  std::vector<double> ghg(static_cast<size_t>(ng) * ng), d3(static_cast<size_t>(ng)), d3c;
  for (int j = 0; j < ng; ++j) {
    for (int i = 0; i < j; ++i) ghg[static_cast<size_t>(i + j * ng)] = 0.01 * u(g);
    d3[static_cast<size_t>(j)] = ghg[static_cast<size_t>(j) * (ng + 1)] = 10.0;
  }
  d3c = d3;
  const int n = rest + ng;
  std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n)), y1;
  for (double& v : x) v = u(g);
  for (const double density : {0.9, 0.5, 0.1, 0.03}) {
    std::vector<double> q(static_cast<size_t>(rest) * ng, 0.0);
    for (double& v : q)
      if (p(g) < density) v = u(g);
    // the transposed rows and the second copy: compressed rows of the
    // elements (r, c) = at(r, c) of rows x cols
    struct rows_t {
      std::vector<int64_t> start{1};
      std::vector<int32_t> col;
      std::vector<double> val;
    };
    const auto compress = [&](int rows, int cols, auto at) {
      rows_t c;
      for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < cols; ++k)
          if (const double v = at(r, k); v != 0.0) {
            c.col.push_back(k + 1);
            c.val.push_back(v);
          }
        c.start.push_back(static_cast<int64_t>(c.col.size()) + 1);
      }
      return c;
    };
    const rows_t t = compress(ng, rest, [&](int j, int i) { return q[static_cast<size_t>(i + j * rest)]; });
    const rows_t c2 = compress(rest, ng, [&](int i, int j) { return q[static_cast<size_t>(i + j * rest)]; });
    hybrid_groups_t G;
    G.g1 = rest + 1;
    G.ng = ng;
    G.ghg = ghg.data();
    G.zdia3 = d3.data();
    G.zdia3c = d3c.data();
    G.q91 = q.data();
    G.qt = {ng, rest, t.start.data(), t.col.data(), t.val.data()};
    G.q = {rest, ng, c2.start.data(), c2.col.data(), c2.val.data()};
    const double one = 1.0;
    const int inc = 1, nr = rest;
    const double t_ref = least_time([&] {
      blas_one_thread scope;
      dgemv_("T", &nr, &ng, &one, q.data(), &nr, x.data(), &inc, &one, y.data() + rest, &inc, 1);
      dgemv_("N", &nr, &ng, &one, q.data(), &nr, x.data() + rest, &inc, &one, y.data(), &inc, 1);
    });
    std::printf("  density %.2f:", density);
    for (const auto& [form, name] : {std::pair{q91_form::dense, "dense"}, std::pair{q91_form::dense_loop, "by element"},
                                     std::pair{q91_form::rows_second, "rows + copy"}, std::pair{q91_form::rows, "rows"}}) {
      G.form = form;
      bool same = true;
      for (const int threads : {1, 8}) {
        omp_set_num_threads(threads);
        std::fill(y.begin(), y.end(), 0.0);
        const double t = least_time([&] { s5_group_terms(G, 0, 0, x.data(), y.data()); });
        std::fill(y.begin(), y.end(), 0.0);
        s5_group_terms(G, 0, 0, x.data(), y.data());
        if (threads == 1) y1 = y;
        else same = y == y1;
        if (threads == 1) std::printf("  %s %.3f", name, t / t_ref);
      }
      if (!same) std::printf(" (DIFFERS with 8 threads)");
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  int nchunk = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--deflate") {
      nchunk = std::atoi(args[i + 1].c_str());
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  const bool conv = !args.empty() && args[0] == "converge";
  if (conv) args.erase(args.begin());
  const int n = args.size() > 0 ? std::atoi(args[0].c_str()) : conv ? 100000 : 1000000;
  const int ng = args.size() > 1 ? std::atoi(args[1].c_str()) : conv ? 4000 : 20000;
  const int m = args.size() > 2 ? std::atoi(args[2].c_str()) : conv ? 1000 : 5000;
  try {
    if (conv) {
      converge(n, ng, m);
    } else {
      run(n, ng, m, nchunk);
      groups(5000, 200);
    }
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  return 0;
}
