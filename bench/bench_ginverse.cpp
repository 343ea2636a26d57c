// Speed of the inverses of G, each beside a reference on the same G in the
// same run:
//   - the Woodbury epsilon form (g22inv_wood: centring, the p x p factor,
//     T, -T T' + I/eps) beside the dense route of LAPACK on the same centred
//     markers (G by dsyrk, then dpotrf and dpotri), for n animals and p
//     markers; with the peak memory of the Woodbury inverse against its
//     bound (two n x p arrays and one p x p array beside the n x n result);
//   - the APY inverse (invrt_g22apy on the parts of G with nc core animals)
//     beside the full inverse of the same G by dpotrf and dpotri.
// Both sides of a pair run on the same number of threads.
//
//   bench_ginverse [threads [n p]... [apy n nc p]]
//   (default: 4, the pairs 10000 2500 and 10000 10000, apy 20000 2000 5000)
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "common/extlibs.h"
#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"

using namespace tvn;

namespace {

using bench::now;
using bench::reset_peak;
using bench::rss_mb;

// Allele counts 0..2 of n animals (rows) and p markers, frequencies 0.1..0.9.
Mat<double> counts(int n, int p, unsigned seed) {
  Mat<double> m(n, p);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (int j = 1; j <= p; ++j) {
    const double q = 0.1 + 0.8 * u(rng);
    for (int i = 1; i <= n; ++i) m(i, j) = (u(rng) < q) + (u(rng) < q);
  }
  return m;
}

void genotyped(int n, int p, int nc, const std::string& form) {
  reset_records();
  options.batchrun = true;
  options.hinvonly = true;
  singlestep.nanim22 = n;
  singlestep.nanim33 = nc;
  singlestep.nanim44 = n - nc;
  mems.nsnp = mems.msnp = p;
  hhinverse.apy_form = form;
  hhinverse.hlambda = 1;
  hhinverse.hepsil = 0.01;
  hhinverse.halpha = 0;
}

// G = M M'/d + eps I (lower triangle) of the counts, centred as the run does.
Mat<double> dense_g(const Mat<double>& c, double eps, double& seconds_syrk) {
  const int n = static_cast<int>(c.extent(1)), p = static_cast<int>(c.extent(2));
  genotyped(n, p, 0, "FULLINV");
  mems.xmm2 = c;
  center_marks();
  const double f = 1.0 / hhinverse.ss_denom;
  Mat<double> g(n, n);
  const double t0 = now(), zero = 0;
  dsyrk_("L", "N", &n, &p, &f, mems.xmm2.data(), &n, &zero, g.data(), &n, 1, 1);
  seconds_syrk = now() - t0;
  for (int i = 1; i <= n; ++i) g(i, i) += eps;
  mems.xmm2.clear();
  return g;
}

// dpotrf and dpotri of the lower triangle of g, in place; seconds.
double lapack_inverse(Mat<double>& g) {
  const int n = static_cast<int>(g.extent(1));
  int info = 0;
  const double t0 = now();
  dpotrf_("L", &n, g.data(), &n, &info, 1);
  if (info == 0) dpotri_("L", &n, g.data(), &n, &info, 1);
  const double t = now() - t0;
  if (info != 0) std::printf("  LAPACK status %d\n", info);
  return t;
}

// The largest difference of the lower triangles relative to the largest element.
double rel_diff(const Mat<double>& a, const Mat<double>& b) {
  const int64_t n = a.extent(1);
  double d = 0, m = 0;
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t i = j; i <= n; ++i) {
      d = std::max(d, std::abs(a(i, j) - b(i, j)));
      m = std::max(m, std::abs(b(i, j)));
    }
  return d / m;
}

void woodbury_pair(int n, int p) {
  std::printf("\nWoodbury epsilon form, %d animals, %d markers\n", n, p);
  const Mat<double> c = counts(n, p, 7u + static_cast<unsigned>(p));
  double t_syrk = 0;
  Mat<double> g = dense_g(c, 0.01, t_syrk);
  const double t_inv = lapack_inverse(g);
  const double t_dense = t_syrk + t_inv;
  std::printf("  dense route: dsyrk %.2f s, dpotrf+dpotri %.2f s, total %.2f s\n", t_syrk, t_inv, t_dense);

  genotyped(n, p, 0, "WOODBUR");
  mems.xmm2 = c;
  const double before = rss_mb("VmRSS:");
  reset_peak();
  double logdet = 0;
  const double t0 = now();
  g22inv_wood(3, "g22", logdet);
  const double t_wood = now() - t0;
  const double peak = rss_mb("VmHWM:") - before;
  const double mb = 8.0 / (1024 * 1024);
  const double n2 = static_cast<double>(n) * n, np = static_cast<double>(n) * p, p2 = static_cast<double>(p) * p;
  const double bound = (n2 + 2 * np + p2) * mb;
  std::printf("  Woodbury: %.2f s; ratio Woodbury / dense route = %.3f\n", t_wood, t_wood / t_dense);
  std::printf("  peak memory above the markers' start: %.0f MB, bound (n^2 + 2np + p^2) %.0f MB, ratio %.2f\n",
              peak + np * mb, bound, (peak + np * mb) / bound);
  std::printf("  largest difference to the dense inverse (relative) %.2e\n", rel_diff(hhinverse.g22, g));
}

void apy_pair(int n, int nc, int p) {
  std::printf("\nAPY inverse, %d animals, core %d, %d markers\n", n, nc, p);
  const Mat<double> c = counts(n, p, 11u);
  double t_syrk = 0;
  Mat<double> g = dense_g(c, 0.01, t_syrk);
  // the parts of the same G
  genotyped(n, p, nc, "MISZTAL");
  alloc_g22(false);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= nc; ++i) hhinverse.g22core(i, j) = j >= i ? g(j, i) : g(i, j);
  for (int k = nc + 1; k <= n; ++k) hhinverse.g22diag(k) = g(k, k);
  double logdet = 0;
  const double t0 = now();
  invrt_g22apy(3, "g22", logdet);
  const double t_apy = now() - t0;
  const double t_full = lapack_inverse(g);
  std::printf("  APY inverse %.2f s, full inverse (dpotrf+dpotri) %.2f s, ratio APY / full = %.3f\n", t_apy, t_full,
              t_apy / t_full);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);
    std::printf("threads %d\n", threads);
    std::vector<std::pair<int, int>> wood;
    int an = 20000, anc = 2000, ap = 5000;
    for (int k = 2; k < argc;) {
      if (std::strcmp(argv[k], "apy") == 0 && k + 3 < argc) {
        an = std::atoi(argv[k + 1]), anc = std::atoi(argv[k + 2]), ap = std::atoi(argv[k + 3]);
        k += 4;
      } else if (k + 1 < argc) {
        wood.emplace_back(std::atoi(argv[k]), std::atoi(argv[k + 1]));
        k += 2;
      } else {
        break;
      }
    }
    if (argc <= 2) wood = {{10000, 2500}, {10000, 10000}};
    for (const auto& [n, p] : wood) woodbury_pair(n, p);
    apy_pair(an, anc, ap);
  } catch (const tavrin_exit& e) {
    return e.status;
  }
  return 0;
}
