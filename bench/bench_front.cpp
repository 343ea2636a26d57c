// Dense Cholesky factorisation of a large supernode: the tiled team kernel
// (front::factor_team, through front::dense_cholesky) at one thread and at the given count against LAPACK's
// dpotrf with OpenBLAS's own threads and single-threaded, on the same matrix
// in one run, interleaved, best of the repeats.
//
//   bench_front [order ...] [-t threads] [-r repeats]
//
// Default orders 2000 5612 8000 (5612: the root of the 10^6-animal set-up).
// The matrix is symmetric, diagonally dominant with random off-diagonals.
// Printed: seconds (best), the ratios, and a digest of each factor (ours must
// be the same at every count).
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "common/extlibs.h"
#include "common/recfile.h"
#include "likelihood/likelihood.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> orders;
  int threads = 8, repeats = 3;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) repeats = std::atoi(argv[++i]);
    else orders.push_back(std::atoi(argv[i]));
  }
  if (orders.empty()) orders = {2000, 5612, 8000};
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
  }
  return 0;
}
