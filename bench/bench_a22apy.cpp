// Speed of the APY parts of A22 by Colleau's method ("APY3" without "A22
// INDIREC") as the genotyped animals grow at a fixed core, beside the way
// that passes over every genotyped animal's column (the one the details
// mode takes, as every H-inverse run in APY parts did before), in the same
// run on the same pedigree:
//   - the parts from the core animals' columns and the non-core diagonal
//     from the paths to the ancestors (calc_a22 without details), on one
//     thread and on OMP_NUM_THREADS;
//   - the parts from every genotyped animal's column (calc_a22 with the
//     details), on one thread and on OMP_NUM_THREADS;
//   - the largest difference of the two, relative to the element.
// Printed per size: the times, their ratio, and the growth of each time per
// doubling of the population beside the reference 2.0 (linear); the load of
// the machine at the start and the end.
//
//   bench_a22apy [ncore [animals ...]]   (default 2000; 50000 100000 200000 400000)
//
// One animal in ten genotyped, drawn from the last three of 12 generations
// of the pedigree of pedigree_gen.h (the sires of each generation 2 % of its
// animals), the core every k-th of them. The thread count is
// OMP_NUM_THREADS; set OMP_WAIT_POLICY=passive, the policy of the program's
// own runs. The files are written in a fresh directory below /tmp and
// removed at the end.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_scratch.h"
#include "common/hhinverse.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree_gen.h"
#include "relinv/relinv.h"

using namespace tvn;
using bench::now;

namespace {

constexpr int ngen = 12;
constexpr double sire_share = 0.02;

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct parts_t {
  std::vector<double> core, diag;
  double seconds = 0;
};

parts_t parts(bool details, int threads) {
  const int old = omp_get_max_threads();
  omp_set_num_threads(threads);
  options.details = details;
  const double t = now();
  calc_a22(0, false);
  parts_t p;
  p.seconds = now() - t;
  omp_set_num_threads(old);
  p.core = hhinverse.a22core.vec();
  p.diag = hhinverse.a22diag.vec();
  hhinverse.a22core.clear();
  hhinverse.a22diag.clear();
  return p;
}

double largest_difference(const parts_t& a, const parts_t& b) {
  const auto of = [&](const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return std::numeric_limits<double>::infinity();
    double m = 0;
    for (size_t i = 0; i < x.size(); ++i) m = std::max(m, std::abs(x[i] - y[i]) / std::max(1.0, std::abs(y[i])));
    return m;
  };
  return std::max(of(a.core, b.core), of(a.diag, b.diag));
}

struct row_t {
  int n, ngeno;
  long needed;  // genotyped animals and their ancestors: the passes' length
  double core1, coret, all1, allt, diff;
  bool same;
};

row_t run(int n, int ncore) {
  const bench::scratch_dir scratch("bench_a22apy");
  const bench::generated_pedigree ped = bench::fresh_nrm_records(n, ngen, 20240601u + n, sire_share);
  std::ostringstream quiet;
  set_screen(&quiet);
  gen_inverses();
  const int ngeno = n / 10;
  std::mt19937 rng(7u + n);
  const std::vector<int32_t> cand = bench::pick_genotyped(ped, n, ngen, ngeno, rng);
  // the core every k-th genotyped animal, type 3, numbered first
  const int every = std::max(1, static_cast<int>(cand.size()) / ncore);
  for (size_t g = 0; g < cand.size(); ++g)
    if (static_cast<int>(g) % every == 0 && static_cast<int>(g / every) < ncore) singlestep.itvec(cand[g]) = 3;
  hhinverse.apy_form = "MISZTA3";
  count_genos();
  renumber_genos(0);
  const int nt = omp_get_max_threads();
  row_t r{n, singlestep.nanim22, 0, 0, 0, 0, 0, 0, false};
  const parts_t c1 = parts(false, 1), ct = parts(false, nt);
  const parts_t a1 = parts(true, 1), at = parts(true, nt);
  r.core1 = c1.seconds;
  r.coret = ct.seconds;
  r.all1 = a1.seconds;
  r.allt = at.seconds;
  r.diff = largest_difference(c1, a1);
  const std::string text = quiet.str(), label = "A22: No. genotyped animals + ancestors";
  const size_t pos = text.find(label);
  if (pos != std::string::npos) r.needed = std::atol(text.c_str() + text.find('=', pos) + 1);
  r.same = ct.core == c1.core && ct.diag == c1.diag;
  set_screen(nullptr);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int ncore = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {50000, 100000, 200000, 400000};
  std::printf("APY parts of A22, core %d, threads %d; load at the start %s\n", ncore, omp_get_max_threads(),
              load().c_str());
  std::printf("%8s %8s %8s | %29s | %29s | %9s | %s\n", "animals", "genotyp", "needed", "core columns: 1 thread, team",
              "every column: 1 thread, team", "ratio", "largest difference, team's bits");
  std::vector<row_t> rows;
  try {
    for (int n : sizes) {
      const row_t r = run(n, ncore);
      rows.push_back(r);
      std::printf("%8d %8d %8ld | %12.3f s %12.3f s | %12.3f s %12.3f s | %9.3f | %.2e %s\n", r.n, r.ngeno, r.needed, r.core1,
                  r.coret, r.all1, r.allt, r.core1 / r.all1, r.diff, r.same ? "same" : "DIFFERENT");
    }
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  std::printf("growth per doubling of the population (reference 2.0, linear), one thread; of the core columns'\n"
              "time over the needed animals (the passes' length at a fixed core):\n");
  for (size_t k = 1; k < rows.size(); ++k) {
    const double f = std::log2(static_cast<double>(rows[k].n) / rows[k - 1].n);
    const double per = (rows[k].core1 / rows[k].needed) / (rows[k - 1].core1 / rows[k - 1].needed);
    std::printf("  %8d -> %8d: core columns %.2f, every column %.2f; core columns per needed animal %.2f\n",
                rows[k - 1].n, rows[k].n, std::pow(rows[k].core1 / rows[k - 1].core1, 1 / f),
                std::pow(rows[k].all1 / rows[k - 1].all1, 1 / f), std::pow(per, 1 / f));
  }
  std::printf("load at the end %s\n", load().c_str());
  return 0;
}
