// Builds the inverse of the numerator relationship matrix, with inbreeding,
// for a generated pedigree through the relationship-inverse driver.
//
//   bench_nrminverse [animals [generations]]     (default 1000000 12)
//
// The pedigree is that of pedigree_gen.h. The thread count is OMP_NUM_THREADS.
// The counting pass alone is then timed (median of 15) against a plain count
// of the same elements (every animal's Henderson pairs sorted on one thread
// and their repeats dropped) and against the count in a linked store, animal
// by animal (the serial count it replaces); the counts must agree.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <algorithm>
#include <cstdint>

#include "bench_clock.h"
#include "common/geninverse.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "pedigree_gen.h"
#include "relinv/relinv.h"

using namespace tvn;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int ngen = argc > 2 ? std::atoi(argv[2]) : 12;
  bench::load_records(bench::generate_pedigree(n, ngen, 20240601u));
  std::filesystem::remove(nrm_filename(1));

  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  try {
    gen_inverses();
  } catch (const tavrin_exit& e) {
    status = e.status;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double fsum = 0;
  int inbred = 0;
  for (int i = 1; i <= n; ++i) {
    const double f = nnrminverse.inbreed(i, 1);
    fsum += f;
    inbred += f > 0;
  }
  std::printf("animals %d  generations %d  threads %d  status %d\n", n, ngen, omp_get_max_threads(),
              status);
  std::printf("elements %d  log determinant %.6f  inbred %d  mean F %.6f\n", geninverse.nnginv(1),
              geninverse.detginv(1), inbred, fsum / n);
  std::printf("gen_inverses seconds %.3f\n", secs);
  if (status != 0) return status;

  int32_t cap = 0;
  const double tcount = bench::median_of([&] { nnrm_count("NRM", n, 1, cap); });
  int64_t plain = 0;
  const double tplain = bench::median_of([&] {
    std::vector<uint64_t> keys;
    keys.reserve(6 * static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) {
      int32_t a[3] = {i, std::max(pedigreelist.jdwec(i, 1), 0), std::max(pedigreelist.kdwec(i, 1), 0)};
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y <= x; ++y)
          if (a[x] > 0 && a[y] > 0)
            keys.push_back((static_cast<uint64_t>(std::max(a[x], a[y])) << 32) | static_cast<uint32_t>(std::min(a[x], a[y])));
    }
    std::sort(keys.begin(), keys.end());
    plain = std::unique(keys.begin(), keys.end()) - keys.begin();
  });
  int64_t linked = 0;
  const double tlinked = bench::median_of([&] {
    alloc_lnklst(linked_list, n, 25 * static_cast<int64_t>(n), false);
    for (int32_t i = 1; i <= n; ++i) {
      // the animal's rows i, sire and dam, each with its columns ascending
      int32_t a[3] = {i, std::max(pedigreelist.jdwec(i, 1), 0), std::max(pedigreelist.kdwec(i, 1), 0)};
      std::sort(a, a + 3);
      for (int x = 0; x < 3; ++x) {
        if (a[x] <= 0 || (x > 0 && a[x] == a[x - 1])) continue;
        int32_t c[3];
        int m = 0;
        for (int y = 0; y <= x; ++y)
          if (a[y] > 0 && (m == 0 || c[m - 1] != a[y])) c[m++] = a[y];
        const double v[3] = {1, 1, 1};
        bool error = false;
        lnkzhz(linked_list, a[x], m, c, v, false, error);
      }
    }
    linked = linked_list.nrczhz;
    free_lnklst(linked_list);
  });
  std::printf("counting pass %.3f s; plain sorted count %.3f s (ratio %.2f); linked store %.3f s (ratio %.2f)\n",
              tcount, tplain, tcount / tplain, tlinked, tcount / tlinked);
  const bool agree = plain == nnrminverse.nnrm && linked == nnrminverse.nnrm;
  std::printf("counts %d, %lld, %lld%s\n", nnrminverse.nnrm, static_cast<long long>(plain),
              static_cast<long long>(linked), agree ? "" : " DIFFER");
  return agree ? 0 : 1;
}
