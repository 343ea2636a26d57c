// Numeric sparse Cholesky factorisation of generated animal-model equations:
// the supernodal and the column routine against CHOLMOD's supernodal
// factorisation, on the same matrix and the same ordering, in one run.
//
//   bench_factor [case ...] [-t threads] [-r repeats]
//
// Cases: "uni1e5" (10^5 animals, one trait), "uni1e6" (10^6 animals, one
// trait), "mt5" (10^5 animals, 5 traits); default all three. The ordering is
// CHOLMOD's AMD with its postorder, and the same permutation is given to our
// symbolic factorisation (subscripts shared between columns). The column
// routine without a dense block runs only where it takes less than minutes. Times are wall-clock seconds, the best of
// the repeats; CHOLMOD runs with 1 and with the given threads (default 8),
// ours with the same counts. Peak memory is the rise of the resident set
// during one call.
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../tests/support/symbfact.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/records.h"
#include "common/units.h"
#include "likelihood/likelihood.h"
#include "cholmod_logdet.h"
#include "bench_clock.h"
#include "mme_gen.h"
#include "ordering/ordering.h"

using namespace tvn;

namespace {

using bench::now;
using bench::reset_peak;
using bench::rss_mb;

struct timed {
  double best = 1e300;
  double peak_mb = 0;  // rise of the resident set over the call
};

// Best of r runs of fn after prep (not timed), with the memory peak of the
// first run.
timed time_it(int r, const std::function<void()>& prep, const std::function<void()>& fn) {
  timed t;
  for (int k = 0; k < r; ++k) {
    prep();
    const double base = rss_mb("VmRSS:");
    reset_peak();
    const double t0 = now();
    fn();
    t.best = std::min(t.best, now() - t0);
    if (k == 0) t.peak_mb = std::max(0.0, rss_mb("VmHWM:") - base);
  }
  return t;
}

double logdet_ours(const factor_t& f) {
  double s = 0;
  for (int32_t j = 1; j <= f.nrows; ++j) s += std::log(f.dia(j));
  return 2 * s;
}

void run_case(const std::string& name, int threads, int repeats) {
  bench::mme_shape gen;
  if (name == "uni1e5") {
    gen.nanim = 100000;
  } else if (name == "uni1e6") {
    gen.nanim = 1000000;
  } else if (name == "mt5") {
    gen.nanim = 100000;
    gen.ntrait = 5;
  } else {
    std::printf("unknown case %s\n", name.c_str());
    return;
  }
  double t0 = now();
  const symsparse_t a = bench::make_mme(gen);
  std::printf("\n== %s: %d equations, %lld entries of the lower triangle (%.1f s to generate)\n",
              name.c_str(), a.n, static_cast<long long>(a.nnz()), now() - t0);

  // CHOLMOD: AMD, then its analysis (postorder) with that permutation given
  cholmod_common cc;
  bench::cholmod_amd_start(cc);
  cholmod_sparse* A = bench::to_cholmod(a, cc);
  t0 = now();
  cholmod_factor* L = cholmod_l_analyze(A, &cc);
  std::printf("CHOLMOD analysis with AMD: %.2f s, nnz(L) %.0f, flops %.3g, %zu supernodes\n",
              now() - t0, cc.lnz, cc.fl, L->nsuper);
  std::vector<int32_t> perm(a.n);
  const auto* Lperm = static_cast<const SuiteSparse_long*>(L->Perm);
  for (int32_t k = 0; k < a.n; ++k) perm[k] = static_cast<int32_t>(Lperm[k]);

  // ours: symbolic factorisation on the same permutation
  t0 = now();
  factor_t f;
  const test::value_map_t map = test::symbolic_factor(a, perm, f, true);
  count_nodes(f, a.n);
  std::vector<int32_t> sizes;
  int64_t small = 0;
  for (int32_t d = 1; d <= f.nnode; ++d) {
    const int32_t s = f.inode(d) - f.inode(d + 1);
    small += s <= 4;
    sizes.push_back(s);
  }
  std::sort(sizes.begin(), sizes.end());
  std::printf("ours: symbolic %.2f s, nnz(L) %lld, %d supernodes (%lld of 1-4 columns, median %d, "
              "largest %d, last %d)\n",
              now() - t0, static_cast<long long>(f.maxlnz), f.nnode, static_cast<long long>(small),
              sizes[sizes.size() / 2], sizes.back(), f.inode(1) - f.inode(2));

  // the runs interleaved, best of the repeats each (the machine may be shared)
  const int tcount[2] = {1, threads};
  timed chol[2], super[2], colplain, coldense;
  double ld_ch = 0, ld_sn = 0, ld_col = 0;
  int32_t iflag = 0;
  const int32_t mlast = f.inode(1) - f.inode(2);
  auto keep = [](timed& t, const timed& x) {
    if (t.best == 1e300) t.peak_mb = x.peak_mb;
    t.best = std::min(t.best, x.best);
  };
  for (int rep = 0; rep < repeats; ++rep) {
    for (int k = 0; k < 2; ++k) {
      omp_set_num_threads(tcount[k]);
      keep(chol[k], time_it(1, [] {}, [&] { cholmod_l_factorize(A, L, &cc); }));
      if (cc.status != CHOLMOD_OK) std::printf("CHOLMOD status %d\n", cc.status);
      ld_ch = bench::logdet_cholmod(L, a.n);
      keep(super[k], time_it(1, [&] { test::load_values(a, map, f); },
                             [&] { jvgsfct_right_nodes(a.n, f); }));
      ld_sn = logdet_ours(f);
    }
    if (rep > 0) continue;
    omp_set_num_threads(1);
    if (cc.fl < 2e10) keep(colplain, time_it(1, [&] { test::load_values(a, map, f); },
                           [&] { ggsfct(0, a.n, f, iflag, 1e-8, false); }));
    omp_set_num_threads(threads);
    keep(coldense, time_it(1, [&] { test::load_values(a, map, f); },
                           [&] { ggsfct(mlast, a.n, f, iflag, 1e-8, false); }));
    ld_col = logdet_ours(f);
  }
  for (int k = 0; k < 2; ++k)
    std::printf("threads %2d: CHOLMOD %8.3f s (+%.0f MB)   supernodal %8.3f s (+%.0f MB)\n", tcount[k],
                chol[k].best, chol[k].peak_mb, super[k].best, super[k].peak_mb);
  if (colplain.best < 1e300) std::printf("column routine: %.3f s (1 thread, no dense block)\n", colplain.best);
  std::printf("column routine: %.3f s (%d threads, dense block of %d)\n", coldense.best, threads, mlast);
  const double best = std::min(chol[0].best, chol[1].best);
  const double ours = std::min(super[0].best, super[1].best);
  std::printf("log det: CHOLMOD %.10g  supernodal %.10g  column %.10g\n", ld_ch, ld_sn, ld_col);
  std::printf("ordered matrix: %.0f MB of factor values, %.0f MB of subscripts\n", f.maxlnz * 8e-6, f.maxsub * 4e-6);
  std::printf("RATIO supernodal / best CHOLMOD: %.2f (at 1 thread %.2f, at %d threads %.2f)\n",
              ours / best, super[0].best / chol[0].best, threads, super[1].best / chol[1].best);
  std::printf("peak resident set of the run so far: %.0f MB\n", [] {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
  }());
  cholmod_l_free_factor(&L, &cc);
  cholmod_l_free_sparse(&A, &cc);
  cholmod_l_finish(&cc);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases;
  int threads = 8, repeats = 3;
  for (int k = 1; k < argc; ++k) {
    const std::string s = argv[k];
    if (s == "-t" && k + 1 < argc) threads = std::atoi(argv[++k]);
    else if (s == "-r" && k + 1 < argc) repeats = std::atoi(argv[++k]);
    else cases.push_back(s);
  }
  if (cases.empty()) cases = {"uni1e5", "uni1e6", "mt5"};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  set_screen(nullptr);
  for (const auto& c : cases) run_case(c, threads, repeats);
  return 0;
}
