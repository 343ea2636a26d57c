// Speed of one iterate of the hybrid marker model beside one of ssGBLUP on
// the same animals in the same run:
//   - the hybrid product s5mult_zhz_t: the stored rows (data and block 1),
//     Sigma^-1 x A^11 and the A^12 / A^21 products, the two M2 products and
//     M1' A^11 M1, each timed alone and the whole product;
//   - the reference: the single-step product s1mult_zhz of the explicit
//     single-step solver on the breeding-value equations of the same model
//     (the NRM inverse in the sparse rows, G^-1 - A22^-1 as the dense block
//     of the genotyped animals);
//   - each M2 product beside one dgemv of the same shape timed alone;
//   - 1 and 8 threads (the products must be bitwise the same), the peak
//     resident set.
//
//   - with "--deflate chunk": the solve by conjugate gradients (diagonal
//     preconditioner, limits of the run mode) undeflated and deflated by
//     subdomains (the herds, the non-genotyped animals, markers in chunks
//     of chunk): iterates of each and the time ratio deflated (set-up
//     included) / undeflated, with the solutions' largest difference.
//
//   bench_hybsolve [animals genotyped markers] [--deflate chunk]
//                                               (default 1000000 20000 5000)
//
// The pedigree is that of pedigree_gen.h; every animal has one record, in
// one of 100 herds (the fixed effect), the genotyped animals drawn from the
// last three of 12 generations; marker counts random 0/1/2, centred and
// scaled by 1/sqrt(m). The values of the dense blocks (G^-1 - A22^-1 and
// M1' A^11 M1) are random symmetric: only their sizes matter for the time.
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
#include "pedigree_gen.h"
#include "relinv/relinv.h"
#include "solvers/solvers.h"

using namespace tvn;
using bench::now;

namespace {

constexpr int ngen = 12, nherd = 100, reps = 5;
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

template <class F>
double timed(F&& f) {
  f();
  const double t0 = now();
  for (int r = 0; r < reps; ++r) f();
  return (now() - t0) / reps;
}

// The solve of K x = b undeflated and deflated in chunks of nchunk markers,
// with the true M1' A^11 M1 (imputed first, not timed) so that K is
// positive definite.
void deflated_solve(hybrid_eqs_t E, int32_t nchunk) {
  const int32_t n = E.n, nbv = E.k + E.q * E.n2;
  Mat<double> m4(E.m, E.m);
  {
    const impute_blocks_t B{.a11 = E.a11, .a12 = E.a12, .a21 = E.a21, .m2 = E.m2, .n1 = E.n1, .n2 = E.n2, .m = E.m};
    impute_stats_t st;
    impute_products("imppcs", B, nullptr, 1e-10, 1e-12, m4, nullptr, st);
  }
  E.m4 = m4.data();
  E.bind();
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
}

void run(int n, int ngeno, int m, int nchunk) {
  const bench::scratch_dir scratch("bench_hybsolve");
  reset_records();
  std::ostringstream quiet;
  set_screen(&quiet);
  const bench::generated_pedigree ped = bench::generate_pedigree(n, ngen, 20240601u + n, sire_share);
  bench::load_records(ped);
  gen_inverses();
  std::mt19937 rng(7u + n);
  bench::pick_genotyped(ped, n, ngen, ngeno, rng);
  const int32_t n1 = singlestep.nanim11, n2 = singlestep.nanim22;
  mems.nsnp = m;
  mems.xmm2.alloc(n2, m);
  std::uniform_int_distribution<int> g(0, 2);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  const double f = 1.0 / std::sqrt(static_cast<double>(m));
  for (int32_t j = 1; j <= m; ++j) {
    double s = 0;
    for (int32_t i = 1; i <= n2; ++i) s += mems.xmm2(i, j) = g(rng);
    for (int32_t i = 1; i <= n2; ++i) mems.xmm2(i, j) = (mems.xmm2(i, j) - s / n2) * f;
  }
  singlestep.krndgin = 1;
  singlestep.krndpoly = -1;
  split_nrm(1, -1, false);
  std::vector<int32_t> herd(static_cast<size_t>(n) + 1);
  std::uniform_int_distribution<int> h(1, nherd);
  for (int a = 1; a <= n; ++a) herd[static_cast<size_t>(a)] = h(rng);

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
  hybrid_eqs_t E;
  E.k0 = k0;
  E.k = K;
  E.n = K + m;
  E.q = 1;
  E.n1 = n1;
  E.n2 = n2;
  E.m = m;
  E.store = &store;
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

  std::printf("\nanimals %d  non-genotyped %d  genotyped %d  markers %d  nnz(A11) %lld  nnz(A12) %lld\n", n, n1, n2, m,
              static_cast<long long>(E.a11.nnz()), static_cast<long long>(E.a12.nnz()));
  std::printf("equations: hybrid %d, single-step %d (dense block %d)\n", E.n, ns, n2);
  std::vector<double> x(static_cast<size_t>(std::max(E.n, ns))), y(x.size()), y1(x.size());
  for (double& v : x) v = u(rng);
  std::vector<double> w(static_cast<size_t>(n1)), r3(static_cast<size_t>(n2)), ym(static_cast<size_t>(m));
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
    const double t_h = timed([&] { s5mult_zhz_t(E, 0, 0, 0, K + n2, x.data(), y.data()); });
    if (threads == 1) y1 = y;
    const bool same = std::equal(y.begin(), y.begin() + E.n, y1.begin());
    const double t_s = timed([&] { s1mult_zhz(ns, S, x.data(), y.data()); });
    const double t_rows = timed([&] { lnk_symv(K, store, x.data(), y.data()); });
    const double t_a = timed([&] {
      E.p11.mult(E.a11, 1.0, x.data() + k0, n1, 1, 0.0, w.data(), n1);
      csr_mult(E.a21, 1.0, x.data() + k0, n1, 1, 0.0, r3.data(), n2);
      csr_mult(E.a12, 1.0, r3.data(), n2, 1, 0.0, w.data(), n1);
    });
    const double one = 1.0, zero = 0.0;
    const int inc = 1;
    // the pass over M2 alone: both products (and the stored rows, taken off)
    hybrid_eqs_t Em = E;
    Em.a11 = Em.a12 = Em.a21 = Em.z13 = Em.z31 = csr_view{};
    Em.m4 = nullptr;
    Em.bind();
    const double t_m2both = timed([&] { s5mult_zhz_t(Em, 0, 0, 0, K + n2, x.data(), y.data()); }) - t_rows;
    const double t_gemv = timed([&] {
      blas_one_thread scope;
      dgemv_("N", &n2, &m, &one, E.m2, &n2, x.data() + K, &inc, &zero, r3.data(), &inc, 1);
    });
    const double t_gemvt = timed([&] {
      blas_one_thread scope;
      dgemv_("T", &n2, &m, &one, E.m2, &n2, r3.data(), &inc, &zero, ym.data(), &inc, 1);
    });
    const double t_m4 = timed([&] {
      blas_one_thread scope;
      dsymv_("L", &m, &one, E.m4, &m, x.data() + K, &inc, &zero, ym.data(), &inc, 1);
    });
    std::printf("threads %d: hybrid iterate %.4f s, ssGBLUP iterate %.4f s, ratio hybrid/ssGBLUP %.3f%s\n", threads, t_h,
                t_s, t_h / t_s, same ? "" : "  (DIFFERS from 1 thread)");
    std::printf("  split: stored rows %.4f  A11+A12+A21 %.4f  M2 and M2' %.4f  M1'A11M1 %.4f (shares %.0f %.0f %.0f %.0f %%)\n",
                t_rows, t_a, t_m2both, t_m4, 100 * t_rows / t_h, 100 * t_a / t_h, 100 * t_m2both / t_h, 100 * t_m4 / t_h);
    std::printf("  M2 and M2' products / the two dgemv of the same shapes: %.3f\n", t_m2both / (t_gemv + t_gemvt));
    const double t_poly = timed([&] { s5_a22only_product(Ep, xp.data(), up.data(), rp.data(), yp.data()); });
    const double t_symv = timed([&] {
      blas_one_thread scope;
      dsymv_("L", &nt, &one, theta.data(), &nt, xp.data(), &inc, &zero, rp.data(), &inc, 1);
      dsymv_("L", &nt, &one, theta.data(), &nt, up.data(), &inc, &zero, yp.data(), &inc, 1);
    });
    std::printf("  \"a22only\" terms of %d genotyped animals %.4f s / the two dsymv of that order: %.3f\n", nt, t_poly,
                t_poly / t_symv);
  }
  if (nchunk > 0) {
    omp_set_num_threads(8);
    set_screen(nullptr);  // the messages of the solve, a stop among them
    deflated_solve(E, nchunk);
  }
  std::printf("peak resident set %.0f MB\n", bench::rss_mb("VmHWM:"));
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
  const int n = args.size() > 0 ? std::atoi(args[0].c_str()) : 1000000;
  const int ng = args.size() > 1 ? std::atoi(args[1].c_str()) : 20000;
  const int m = args.size() > 2 ? std::atoi(args[2].c_str()) : 5000;
  try {
    run(n, ng, m, nchunk);
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  return 0;
}
