// The dense kernels of a large supernode (the root): the Cholesky
// factorisation by the tiled team kernel (front::factor_team, through
// front::dense_cholesky) and the sparse inverse of a matrix that is one dense
// supernode (takainv_nodes) at one thread and at the given count, against
// LAPACK's dpotrf and dpotri with OpenBLAS's own threads and single-threaded,
// on the same matrix in one run, interleaved, best of the repeats.
//
//   bench_front [order ...] [-t threads] [-r repeats] [-noinv]
//
// Default orders 2000 5612 8000 (5612: the root of the 10^6-animal set-up).
// The matrix is symmetric, diagonally dominant with random off-diagonals.
// Printed: seconds (best), the ratios, and a digest of each result (ours must
// be the same at every count).
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/symbfact.h"
#include "bench_clock.h"
#include "common/extlibs.h"
#include "common/recfile.h"
#include "common/units.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"

using namespace tvn;

namespace {

std::vector<double> spd(int n) {
  std::vector<double> a(static_cast<size_t>(n) * n);
  uint64_t s = 88172645463325252ull;
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const double x = (i == j) ? n : static_cast<double>(s >> 11) * 0x1.0p-53 * 2.0 - 1.0;
      a[i + static_cast<size_t>(j) * n] = x;
      a[j + static_cast<size_t>(i) * n] = x;
    }
  return a;
}

// digest of the lower triangle
uint64_t lower_digest(const std::vector<double>& a, int n) {
  Digest64 d;
  for (int j = 0; j < n; ++j) d.add(a.data() + j + static_cast<size_t>(j) * n, sizeof(double) * (n - j));
  return d.value();
}

// The sparse inverse of the dense matrix a0 (one supernode: the root with
// nothing below) against dpotrf + dpotri.
void inverse_case(const std::vector<double>& a0, int n, int threads, int repeats) {
  symsparse_t s;
  s.n = n;
  s.colptr.assign(static_cast<size_t>(n) + 1, 0);
  for (int j = 0; j < n; ++j) {
    for (int i = j; i < n; ++i) {
      s.rowind.push_back(i);
      s.val.push_back(a0[i + static_cast<size_t>(j) * n]);
    }
    s.colptr[j + 1] = static_cast<int64_t>(s.rowind.size());
  }
  factor_t f;
  const test::value_map_t map = test::symbolic_factor(s, {}, f, true);
  supernode_partition(f, n);
  std::vector<double> a(a0.size());
  // 0: ours at 1 thread, 1: ours at `threads`, 2: dpotri 1 thread, 3: dpotri `threads`
  double best[4] = {1e300, 1e300, 1e300, 1e300};
  uint64_t dig[2] = {0, 0};
  for (int r = 0; r < repeats; ++r)
    for (int k = 0; k < 4; ++k) {
      const int nt = (k == 0 || k == 2) ? 1 : threads;
      omp_set_num_threads(nt);
      if (k < 2) {
        test::load_values(s, map, f);
        if (jvgsfct_right_nodes(n, f) != 0) std::printf("order %d: factorisation failed\n", n);
        const double t0 = bench::now();
        takainv_nodes(f, n, 0, nullptr);
        best[k] = std::min(best[k], bench::now() - t0);
        Digest64 d;
        d.add(f.dia.data(), sizeof(double) * static_cast<size_t>(n));
        d.add(f.xspars.data(), sizeof(double) * static_cast<size_t>(f.maxlnz));
        dig[k] = d.value();
      } else {
        std::copy(a0.begin(), a0.end(), a.begin());
        openblas_set_num_threads(nt);
        int info = 0;
        dpotrf_("L", &n, a.data(), &n, &info, 1);
        const double t0 = bench::now();
        dpotri_("L", &n, a.data(), &n, &info, 1);
        best[k] = std::min(best[k], bench::now() - t0);
        if (info != 0) std::printf("order %d: dpotri info %d\n", n, info);
      }
    }
  std::printf("sparse inverse of one dense supernode of order %d, best of %d (s)\n", n, repeats);
  std::printf("  ours 1:   %8.3f  digest %016llx\n", best[0], (unsigned long long)dig[0]);
  std::printf("  ours %d:   %8.3f  digest %016llx\n", threads, best[1], (unsigned long long)dig[1]);
  std::printf("  dpotri 1: %8.3f\n  dpotri %d: %8.3f\n", best[2], threads, best[3]);
  std::printf("  ratios: ours %d / dpotri %d %.2f, ours 1 / dpotri 1 %.2f, ours 1 / ours %d %.2f%s\n", threads,
              threads, best[1] / best[3], best[0] / best[2], threads, best[0] / best[1],
              dig[0] == dig[1] ? "" : "  DIGESTS DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> orders;
  int threads = 8, repeats = 3;
  bool inverse = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-noinv")) inverse = false;
    else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) repeats = std::atoi(argv[++i]);
    else orders.push_back(std::atoi(argv[i]));
  }
  if (orders.empty()) orders = {2000, 5612, 8000};
  set_screen(nullptr);
  for (const int n : orders) {
    const std::vector<double> a0 = spd(n);
    std::vector<double> a(a0.size());
    // 0: ours at 1 thread, 1: ours at `threads`, 2: dpotrf 1 thread, 3: dpotrf `threads`
    double best[4] = {1e300, 1e300, 1e300, 1e300};
    uint64_t dig[4] = {0, 0, 0, 0};
    for (int r = 0; r < repeats; ++r)
      for (int k = 0; k < 4; ++k) {
        std::copy(a0.begin(), a0.end(), a.begin());
        int info = 0;
        const int nt = (k == 0 || k == 2) ? 1 : threads;
        double t0 = 0;
        if (k < 2) {
          omp_set_num_threads(nt);
          t0 = bench::now();
          info = front::dense_cholesky(n, a.data(), n);
        } else {
          openblas_set_num_threads(nt);
          t0 = bench::now();
          dpotrf_("L", &n, a.data(), &n, &info, 1);
        }
        best[k] = std::min(best[k], bench::now() - t0);
        if (info != 0) std::printf("order %d case %d: info %d\n", n, k, info);
        dig[k] = lower_digest(a, n);
      }
    const double gf = static_cast<double>(n) * n * n / 3.0 * 1e-9;
    std::printf("order %d, %d threads, best of %d (s, Gflop/s)\n", n, threads, repeats);
    std::printf("  ours 1:   %8.3f %7.1f  digest %016llx\n", best[0], gf / best[0], (unsigned long long)dig[0]);
    std::printf("  ours %d:   %8.3f %7.1f  digest %016llx\n", threads, best[1], gf / best[1], (unsigned long long)dig[1]);
    std::printf("  dpotrf 1: %8.3f %7.1f\n", best[2], gf / best[2]);
    std::printf("  dpotrf %d: %8.3f %7.1f\n", threads, best[3], gf / best[3]);
    std::printf("  ratios: ours %d / dpotrf %d %.2f, ours 1 / dpotrf 1 %.2f, ours 1 / ours %d %.2f%s\n", threads,
                threads, best[1] / best[3], best[0] / best[2], threads, best[0] / best[1],
                dig[0] == dig[1] ? "" : "  DIGESTS DIFFER");
    if (inverse) inverse_case(a0, n, threads, repeats);
  }
  return 0;
}
