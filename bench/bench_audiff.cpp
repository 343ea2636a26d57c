// The two ways to the trace terms of the gradient on generated animal-model
// equations: reverse-mode differentiation of the factor (supernodal and
// column form) against the sparse inverse within the factor's pattern
// (supernodal and column form), with CHOLMOD's supernodal factorisation and
// ours as the yardstick, all on the same matrix and ordering in one run.
//
//   bench_audiff [case ...] [-t threads] [-r repeats]
//
// Cases: "uni1e5" (10^5 animals, one trait, the default), "mt5" (10^5
// animals, 5 traits). Times are wall-clock seconds, the best of the repeats,
// each step after a fresh factorisation. The adjoint with seeds 1/L(j,j) and
// the sparse inverse are compared on the pattern (largest difference
// relative to the largest element).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../tests/support/symbfact.h"
#include "cholmod_logdet.h"
#include "common/extlibs.h"
#include "common/records.h"
#include "common/units.h"
#include "likelihood/likelihood.h"
#include "mme_gen.h"
#include "ordering/ordering.h"

using namespace tvn;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double best_of(int r, const std::function<void()>& prep, const std::function<void()>& fn) {
  double b = 1e300;
  for (int k = 0; k < r; ++k) {
    prep();
    const double t0 = now();
    fn();
    b = std::min(b, now() - t0);
  }
  return b;
}

void run_case(const std::string& name, int threads, int repeats) {
  bench::mme_shape gen;
  if (name == "mt5") gen.ntrait = 5;
  else if (name != "uni1e5") {
    std::printf("unknown case %s\n", name.c_str());
    return;
  }
  const symsparse_t a = bench::make_mme(gen);
  std::printf("\n== %s: %d equations, %lld entries of the lower triangle\n", name.c_str(), a.n,
              static_cast<long long>(a.nnz()));
  cholmod_common cc;
  bench::cholmod_amd_start(cc);
  cholmod_sparse* A = bench::to_cholmod(a, cc);
  cholmod_factor* L = cholmod_l_analyze(A, &cc);
  std::vector<int32_t> perm(a.n);
  const auto* Lperm = static_cast<const SuiteSparse_long*>(L->Perm);
  for (int32_t k = 0; k < a.n; ++k) perm[k] = static_cast<int32_t>(Lperm[k]);
  factor_t f;
  const test::value_map_t map = test::symbolic_factor(a, perm, f, true);
  count_nodes(f, a.n);
  const int32_t n = a.n;
  std::printf("nnz(L) %lld, %d supernodes\n", static_cast<long long>(f.maxlnz), f.nnode);
  omp_set_num_threads(threads);
  int32_t iflag = 0;
  const auto nodes = [&] {
    test::load_values(a, map, f);
    jvgsfct_right_nodes(n, f);
  };
  const auto columns = [&] {
    test::load_values(a, map, f);
    f.mmdense = f.inode(1) - f.inode(2);
    ggsfct(f.mmdense, n, f, iflag, 1e-8, false);
  };
  const auto seed = [&] {
    f.fdia.alloc(n);
    f.foff.alloc(std::max<int64_t>(f.maxlnz, 1));
    f.foff.fill(0.0);
    for (int32_t j = 1; j <= n; ++j) f.fdia(j) = 1.0 / f.dia(j);
  };
  const double t_chol = best_of(repeats, [] {}, [&] { cholmod_l_factorize(A, L, &cc); });
  const double t_fact = best_of(repeats, [] {}, nodes);
  const double t_ad2 = best_of(repeats, [&] { nodes(); seed(); }, [&] { autodiff_2(n, f); });
  // the adjoint against the sparse inverse of the same factor
  std::vector<double> adia(f.fdia.begin(), f.fdia.end()), aoff(f.foff.begin(), f.foff.end());
  const double t_inv2 = best_of(repeats, nodes, [&] { takainv_nodes(f, n, 0, nullptr); });
  double dmax = 0, vmax = 0;
  for (int32_t j = 1; j <= n; ++j) {
    dmax = std::max(dmax, std::fabs(2 * adia[j - 1] - f.dia(j)));
    vmax = std::max(vmax, std::fabs(f.dia(j)));
  }
  for (int64_t p = 1; p <= f.maxlnz; ++p) dmax = std::max(dmax, std::fabs(aoff[p - 1] - f.xspars(p)));
  const double t_ad1 = best_of(1, [&] { columns(); seed(); }, [&] { autodiff_1(n, f); });
  const double t_inv1 = best_of(1, columns, [&] { takaha_inverse(f, n, 0, nullptr); });
  std::printf("threads %d: CHOLMOD factor %.3f s, our supernodal factor %.3f s\n", threads, t_chol, t_fact);
  std::printf("supernodal: audiff %.3f s, sparse inverse %.3f s\n", t_ad2, t_inv2);
  std::printf("columns:    audiff %.3f s, sparse inverse %.3f s\n", t_ad1, t_inv1);
  std::printf("adjoint vs inverse on the pattern: %.2e relative\n", dmax / vmax);
  std::printf("RATIO audiff / sparse inverse (supernodal) %.2f; audiff / CHOLMOD factor %.2f; "
              "audiff columns / supernodal %.2f\n",
              t_ad2 / t_inv2, t_ad2 / t_chol, t_ad1 / t_ad2);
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
  if (cases.empty()) cases = {"uni1e5"};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  set_screen(nullptr);
  for (const auto& c : cases) run_case(c, threads, repeats);
  return 0;
}
