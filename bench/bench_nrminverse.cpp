// Builds the inverse of the numerator relationship matrix, with inbreeding,
// for a generated pedigree through the relationship-inverse driver.
//
//   bench_nrminverse [animals [generations]]     (default 1000000 12)
//
// The pedigree is that of pedigree_gen.h. The thread count is OMP_NUM_THREADS.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/geninverse.h"
#include "common/messages.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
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
  return status;
}
