// Builds the inverse of the numerator relationship matrix, with inbreeding,
// for a generated pedigree through the relationship-inverse driver.
//
//   bench_nrminverse [animals [generations]]     (default 1000000 12)
//
// Generations are discrete; parents are drawn from the generation before
// (now and then from two before), with full-sib and parent-offspring matings
// and unknown parents mixed in. The thread count is OMP_NUM_THREADS.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "common/geninverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "relinv/relinv.h"

using namespace tvn;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int ngen = argc > 2 ? std::atoi(argv[2]) : 12;
  const int per = n / ngen;
  std::mt19937 rng(20240601u);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int32_t> sire(n + 1, 0), dam(n + 1, 0), sex(n + 1, 0);
  auto gen_lo = [&](int g) { return g * per + 1; };
  auto gen_hi = [&](int g) { return g == ngen - 1 ? n : (g + 1) * per; };
  auto draw = [&](int g, int sx) {
    for (;;) {
      const int a = std::uniform_int_distribution<int>(gen_lo(g), gen_hi(g))(rng);
      if (sex[a] == sx) return a;
    }
  };
  for (int i = 1; i <= n; ++i) {
    sex[i] = 1 + (i % 2);
    const int g = std::min((i - 1) / per, ngen - 1);
    if (g == 0) continue;
    const double r = u(rng);
    const int pg = (g >= 2 && u(rng) < 0.2) ? g - 2 : g - 1;
    if (r < 0.05 && sire[i - 1] > 0 && dam[i - 1] > 0) {  // full sib of the animal before
      sire[i] = sire[i - 1];
      dam[i] = dam[i - 1];
    } else if (r < 0.08) {  // full-sib mating
      const int b = draw(pg, 1);
      int sis = 0;
      for (int t = 0; t < 20 && !sis; ++t) {
        const int c = draw(pg, 2);
        if (sire[c] == sire[b] && dam[c] == dam[b] && sire[b] > 0) sis = c;
      }
      sire[i] = b;
      dam[i] = sis ? sis : draw(pg, 2);
    } else if (r < 0.10 && g >= 2) {  // sire and his daughter
      const int d = draw(g - 1, 2);
      sire[i] = sire[d] > 0 ? sire[d] : draw(pg, 1);
      dam[i] = d;
    } else {
      sire[i] = draw(pg, 1);
      dam[i] = draw(pg, 2);
    }
    if (u(rng) < 0.05) sire[i] = 0;
    if (u(rng) < 0.05) dam[i] = 0;
  }

  numbers.krand = 1;
  numbers.nanim = n;
  model.krandom.alloc(1);
  model.kovrnd.alloc(1);
  model.krandom(1) = "animal";
  model.kovrnd(1) = "NRM";
  pedigreelist.iranno.alloc(1);
  pedigreelist.iranno(1) = 1;
  pedigreelist.nannew.alloc(1);
  pedigreelist.nannew(1) = n;
  pedigreelist.idwec.alloc(n, 1);
  pedigreelist.jdwec.alloc(n, 1);
  pedigreelist.kdwec.alloc(n, 1);
  for (int i = 1; i <= n; ++i) {
    pedigreelist.idwec(i, 1) = 100000 + i;
    pedigreelist.jdwec(i, 1) = sire[i];
    pedigreelist.kdwec(i, 1) = dam[i];
  }
  options.pedigrees = true;
  options.batchrun = true;
  options.terse = true;
  levels.rn_nlev.alloc(1);
  levels.rn_nlev(1) = n;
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
