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
//   bench_hybsolve [animals genotyped markers]   (default 1000000 20000 5000)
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
#include "common/extlibs.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/px_lnklst.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree_gen.h"
#include "relinv/relinv.h"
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

void run(int n, int ngeno, int m) {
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
  for (const int threads : {1, 8}) {
    omp_set_num_threads(threads);
    // the hybrid iterate, its split from the best of the calls
    hybrid_eqs_t::work_t split;
    const double t_h = timed([&] {
      E.work.t_rows = E.work.t_a = E.work.t_m2 = E.work.t_m4 = 0;
      s5mult_zhz_t(E, x.data(), y.data());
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
    {
      const double ta = timed([&] { csr_mult(E.srows.view(), 1.0, x.data(), K, 1, 0.0, y.data(), K); });
      const double tb = timed([&] { csr_mult(E.z13, 1.0, x.data(), k0, 1, 0.0, r3.data(), n2); });
      const double tc = timed([&] { csr_mult(E.s11.view(), 1.0, x.data(), n1, 1, 1.0, y.data(), n1); });
      std::fprintf(stderr, "srows %.4f z13 %.4f s11 %.4f nnz srows %lld\n", ta, tb, tc, (long long)E.srows.view().nnz());
    }
    std::fprintf(stderr, "abs: h %.4f rows %.4f a %.4f m2 %.4f m4 %.4f s1 %.4f s8 %.4f gemv %.4f %.4f symv %.4f\n", t_h,
                 split.t_rows, split.t_a, split.t_m2, split.t_m4, t_s1, t_s8, t_gemv, t_gemvt, t_symv);
    std::printf("  split of the hybrid iterate: stored rows and data blocks %.0f %%, A11 A12 A21 %.0f %%, "
                "M2 and M2' %.0f %%, M1'A11M1 %.0f %%, other %.0f %%\n",
                100 * split.t_rows / t_h, 100 * split.t_a / t_h, 100 * split.t_m2 / t_h, 100 * split.t_m4 / t_h,
                100 * (t_h - split.t_rows - split.t_a - split.t_m2 - split.t_m4) / t_h);
    std::printf("  against BLAS on %d threads: one pass M2 and M2' (%s) / dgemv N + dgemv T %.3f; M2 alone / dgemv N "
                "%.3f; M2' alone / dgemv T %.3f; M1'A11M1 / dsymv %.3f\n",
                threads, E.m2tile > 0 ? "by rows" : "two passes", split.t_m2 / (t_gemv + t_gemvt), t_n / t_gemv,
                t_t / t_gemvt, split.t_m4 / t_symv);
  }
  std::printf("peak resident set %.0f MB\n", bench::rss_mb("VmHWM:"));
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
