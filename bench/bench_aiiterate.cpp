// AI-REML iterates of a real analysis, split into their stages, against
// CHOLMOD's factorisation of the same mixed-model matrix in the same order,
// in one run.
//
//   bench_aiiterate DIR [-t threads] [-r repeats] [-i iterates] [--deraud] [--write N]
//
// DIR holds a parameter file "tavrin.par" with its data and pedigree (e.g.
// bench/gen_setup.py DIR 1000000 800000 4711 400 single: a univariate animal
// model). "--write N" first writes them there for the pedigree and herds of
// the generated equations of mme_gen.h with N animals (one record each;
// herd and sex fixed, animal with its inverse relationship matrix): the
// pattern of the equations the factorisation benchmark uses. The program
// runs tavrin there ("--threads<t>"; with "--deraud" the gradient by
// reverse-mode differentiation of the factor instead of the sparse inverse)
// with the likelihood, gradient and AI-matrix evaluations bound to timed
// wrappers of the standard ones, and with "--times", so that the run writes
// the split of each iterate by pass (wall and CPU). An AI-REML iterate runs
// from its likelihood with derivative matrices (iopt 1) to the start of the
// next (the first such likelihood after its AI matrix). The first iterate
// also makes the working blocks and plans that the later ones reuse, and a
// single iterate meets whatever load the machine has at that moment; so the
// first "iterates" iterates (default 3) are timed, each is listed, and the
// split and the ratio are those of the fastest, with the first's beside it.
// At the start of the next iterate the run stops, after timing at that
// point, on the analysis' own storage: the assembly (build_mmm), our
// supernodal factorisation, the sparse inverse and the adjoint (each after a
// fresh factorisation), and CHOLMOD's cholmod_l_factorize of the assembled
// matrix (right-hand side bordered in, as ours) in the same order (our order
// with CHOLMOD's postorder of it: the same fill and flops), at one thread and
// at the run's count, the better of the two the unit of the ratios; our
// factorisation and sparse inverse also at one thread; and on the exact
// pattern of the same matrix (no amalgamation), interleaved with the relaxed
// one, with the supernode counts of both. Times are wall-clock seconds; the
// stand-alone ones are the best of the repeats (default 2).
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/symbfact.h"
#include "app/driver.h"
#include "cholmod_logdet.h"
#include "mme_gen.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/sparse.h"
#include "estimation/likefns.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "ordering/ordering.h"

using namespace tvn;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct event_t {
  std::string what;
  int32_t iopt;
  double t0, t1;
  double logl = 0;
};

std::vector<event_t> events;
int32_t ai_calls = 0, ai_at_start = 0;  // AI matrices made, and as the last iterate began
// the start of every iterate timed, and the end of the last
std::vector<double> starts;
int repeats = 2;
int iterates = 3;
bool measured = false;

double best_of(const std::function<void()>& prep, const std::function<void()>& fn) {
  double b = 1e300;
  for (int k = 0; k < repeats; ++k) {
    prep();
    const double t0 = now();
    fn();
    b = std::min(b, now() - t0);
  }
  return b;
}

double logdet_ours(const factor_t& f, int32_t n) {
  double s = 0;
  for (int32_t j = 1; j < n; ++j) s += std::log(f.dia(j));
  return 2 * s;
}

// The stand-alone stages at the current point (rv, gv of the last
// likelihood), on the analysis' storage.
void measure_stages(double* x, int32_t nparm) {
  likectx_t c = analysis_likectx();
  sparse_t& sp = c.sp;
  const int32_t n = numbers.nsrow;
  (void)x;
  (void)nparm;

  bool redo = false, invalid = false;
  const double tasm = best_of([] {}, [&] { build_mmm(redo, invalid, sp, c.gv, c.rv, c.dv, c.src); });
  if (redo || invalid) std::printf("assembly: redo %d invalid %d\n", redo, invalid);
  const Vec<double> dia0 = sp.dia, off0 = sp.xspars;
  const auto reload = [&] {
    sp.dia = dia0;
    sp.xspars = off0;
  };

  // the assembled matrix (lower triangle, bordered by the right-hand side)
  cholmod_common cc;
  cholmod_l_start(&cc);
  cc.supernodal = CHOLMOD_SUPERNODAL;
  cc.nmethods = 1;
  cc.method[0].ordering = CHOLMOD_NATURAL;
  cc.postorder = 1;  // its postorder of our order: the same fill and flops
  int64_t nz = 0;
  for (int64_t p = 1; p <= sp.maxlnz; ++p) nz += sp.xspars(p) != 0.0;
  cholmod_sparse* A = cholmod_l_allocate_sparse(n, n, n + nz, 1, 1, -1, CHOLMOD_REAL, &cc);
  auto* Ap = static_cast<SuiteSparse_long*>(A->p);
  auto* Ai = static_cast<SuiteSparse_long*>(A->i);
  auto* Ax = static_cast<double*>(A->x);
  int64_t q = 0;
  for (int32_t j = 1; j <= n; ++j) {
    Ap[j - 1] = q;
    Ai[q] = j - 1;
    Ax[q++] = sp.dia(j);
    if (j == n) break;
    const int64_t shift = sp.ixvec2(j) - sp.ixvec1(j);
    for (int64_t p = sp.ixvec1(j); p < sp.ixvec1(j + 1); ++p) {
      if (sp.xspars(p) == 0.0) continue;
      Ai[q] = sp.ixsub(shift + p) - 1;
      Ax[q++] = sp.xspars(p);
    }
  }
  Ap[n] = q;
  double t0 = now();
  cholmod_factor* L = cholmod_l_analyze(A, &cc);
  const double tana = now() - t0;
  std::printf("matrix: %d equations, %lld non-zero off-diagonal entries, nnz(L) ours %lld CHOLMOD %.0f, "
              "flops %.3g, supernodes ours %d CHOLMOD %zu, %d threads\n",
              n, static_cast<long long>(nz), static_cast<long long>(sp.maxlnz + n), cc.lnz, cc.fl, sp.nnode,
              L->nsuper, omp_get_max_threads());
  // CHOLMOD at the run's count once, then rounds of CHOLMOD at one thread
  // beside our factorisation and sparse inverse (on the factor just made) at
  // one thread and at the run's count, interleaved so that a change of load
  // meets them all: the best of each; the better CHOLMOD is the unit
  const int nthr = omp_get_max_threads();
  const auto set_threads = [](int t) {
    omp_set_num_threads(t);
    openblas_set_num_threads(t);
  };
  const auto timed = [](double& best, const std::function<void()>& fn) {
    const double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  };
  double tch[2] = {1e300, 1e300}, tf1 = 1e300, ti1 = 1e300, tfac = 1e300, tinv = 1e300;
  set_threads(nthr);
  timed(tch[1], [&] { cholmod_l_factorize(A, L, &cc); });
  for (int r = 0; r < 3 * repeats; ++r) {
    set_threads(1);
    timed(tch[0], [&] { cholmod_l_factorize(A, L, &cc); });
    reload();
    timed(tf1, [&] { jvgsfct_right_nodes(n, sp); });
    timed(ti1, [&] { takainv_nodes(sp, n, 1, nullptr); });
    set_threads(nthr);
    reload();
    timed(tfac, [&] { jvgsfct_right_nodes(n, sp); });
    timed(tinv, [&] { takainv_nodes(sp, n, 1, nullptr); });
  }
  if (cc.status != CHOLMOD_OK) std::printf("CHOLMOD status %d\n", cc.status);
  reload();
  jvgsfct_right_nodes(n, sp);
  const double ldours = logdet_ours(sp, n);
  const double tchol = std::min(tch[0], tch[1]);
  std::printf("CHOLMOD factorisation: %.3f s at 1 thread, %.3f s at %d; entries stored (with its relaxed "
              "supernodes) %zu\n",
              tch[0], tch[1], nthr, L->xsize);
  const double ldch = bench::logdet_cholmod(L, n - 1);
  // the same matrix in the exact pattern of its factor (no amalgamation)
  symsparse_t as;
  as.n = n;
  as.colptr.assign(Ap, Ap + n + 1);
  as.rowind.assign(Ai, Ai + q);
  as.val.assign(Ax, Ax + q);
  cholmod_l_free_factor(&L, &cc);
  cholmod_l_free_sparse(&A, &cc);
  cholmod_l_finish(&cc);

  sp.fdia.clear();
  sp.foff.clear();
  sp.fdia.alloc(n);
  sp.foff.alloc(std::max<int64_t>(sp.maxlnz, 1));
  const double tadj = best_of(
      [&] {
        reload();
        jvgsfct_right_nodes(n, sp);
        sp.foff.fill(0.0);
        for (int32_t i = 1; i <= n; ++i) sp.fdia(i) = 1.0 / sp.dia(i);
        sp.fdia(n) = sp.dia(n);
      },
      [&] { autodiff_2(n, sp); });
  sp.fdia.clear();
  sp.foff.clear();
  // the exact pattern of the same matrix (no amalgamation) against the
  // analysis' relaxed one, the two interleaved so that a change of load
  // meets both: best of 3 x repeats each
  double tfac_exact = 1e300, tinv_exact = 1e300, tfac_relax = 1e300, tinv_relax = 1e300;
  int32_t nodes_exact = 0;
  int64_t lnz_exact = 0;
  {
    factor_t fe;
    const test::value_map_t map = test::symbolic_factor(as, {}, fe, true);
    supernode_partition(fe, n);
    nodes_exact = fe.nnode;
    lnz_exact = fe.maxlnz + n;
    const auto pair = [&](factor_t& f, const std::function<void()>& load, double& tf, double& ti) {
      load();
      double t = now();
      jvgsfct_right_nodes(n, f);
      tf = std::min(tf, now() - t);
      t = now();
      takainv_nodes(f, n, 1, nullptr);
      ti = std::min(ti, now() - t);
    };
    for (int k = 0; k < 3 * repeats; ++k) {
      pair(sp, reload, tfac_relax, tinv_relax);
      pair(fe, [&] { test::load_values(as, map, fe); }, tfac_exact, tinv_exact);
    }
  }
  std::printf("exact pattern (not amalgamated): nnz(L) %lld, supernodes %d; amalgamated: nnz(L) %lld, "
              "supernodes %d\n",
              static_cast<long long>(lnz_exact), nodes_exact, static_cast<long long>(sp.maxlnz + n), sp.nnode);

  // the iterates from the wrappers' records: iterate k from starts[k] to
  // starts[k + 1]; the split below is that of the fastest
  struct split_t {
    double like1 = 0, ai = 0, der = 0, trial = 0, derend = 0, total = 0, step = 0;
    int ntrial = 0;
  };
  const auto split_of = [&](size_t k) {
    split_t x;
    const double t0 = starts[k], t1 = starts[k + 1];
    for (const auto& e : events) {
      if (e.t0 < t0 || e.t0 >= t1) continue;
      const double d = e.t1 - e.t0;
      if (e.what == "loglike" && e.iopt == 1) x.like1 += d;
      else if (e.what == "loglike") {
        x.trial += d;
        ++x.ntrial;
      } else if (e.what == "average_info") x.ai += d;
      else if (e.what == "derivatives") {
        x.der += d;
        x.derend = e.t1;
      }
    }
    x.total = t1 - t0;
    x.step = t1 - x.derend;
    return x;
  };
  const size_t nit = starts.size() - 1;
  size_t best = 0;
  std::printf("\nevaluations of the run (seconds from the start of the first iterate):\n");
  for (const auto& e : events)
    std::printf("  %-13s iopt %2d  %9.3f %9.3f s  log L %.10g\n", e.what.c_str(), e.iopt, e.t0 - starts[0],
                e.t1 - e.t0, e.logl);
  std::printf("\n%-10s %9s %9s %9s %9s %7s\n", "iterate", "whole", "AI", "gradient", "trials", "trials");
  std::vector<split_t> splits;
  for (size_t k = 0; k < nit; ++k) {
    const split_t& x = splits.emplace_back(split_of(k));
    std::printf("%-10zu %9.3f %9.3f %9.3f %9.3f %7d\n", k + 1, x.total, x.ai, x.der, x.trial, x.ntrial);
    if (x.total < splits[best].total) best = k;
  }
  const split_t &first = splits[0], &it = splits[best];
  const double like1 = it.like1, ai = it.ai, der = it.der, trial = it.trial, total = it.total, step = it.step;
  const int ntrial = it.ntrial;
  const auto row = [&](const char* s, double t) { std::printf("  %-48s %9.3f s %7.2f\n", s, t, t / tchol); };
  const double tgrad = options.supernode2 ? tadj : tinv;
  const double like = ntrial > 0 ? trial / ntrial : 0;
  std::printf("\nlog det (without the border): ours %.10g  CHOLMOD %.10g\n", ldours, ldch);
  std::printf("CHOLMOD analysis (not in the ratios): %.3f s\n", tana);
  std::printf("\n%-50s %11s %7s\n", "stage", "time", "ratio");
  char buf[64];
  row("CHOLMOD cholmod_l_factorize, the better (the unit)", tchol);
  row("AI-REML iterate, first, whole", first.total);
  std::snprintf(buf, sizeof buf, "AI-REML iterate, fastest (%zu of %zu), whole", best + 1, nit);
  row(buf, total);
  row("  likelihood with derivative matrices", like1);
  row("  AI matrix (average_info)", ai);
  row("  gradient (derivatives)", der);
  row(options.supernode2 ? "    of it: adjoint (autodiff_2)" : "    of it: sparse inverse (takainv_nodes)", tgrad);
  row("    rest (derivative matrices, traces)", std::max(0.0, der - tgrad));
  row("  step (Jacobian, Newton step, line search)", step);
  std::snprintf(buf, sizeof buf, "    of it: %d likelihood(s) at trial points", ntrial);
  row(buf, trial);
  row("      one: assembly (build_mmm)", tasm);
  row("      one: factorisation (ours, supernodal)", tfac);
  row("      one: rest (covariance inverses, solve)", std::max(0.0, like - tasm - tfac));
  row("    rest (Jacobian, Newton step)", std::max(0.0, step - trial));
  std::printf("stand-alone, for comparison:\n");
  row("  factorisation, relaxed pattern (interleaved)", tfac_relax);
  row("  factorisation, exact pattern (interleaved)", tfac_exact);
  row("  sparse inverse, relaxed pattern (interleaved)", tinv_relax);
  row("  sparse inverse, exact pattern (interleaved)", tinv_exact);
  std::printf("RATIO relaxed / exact pattern: factorisation %.2f, sparse inverse %.2f\n", tfac_relax / tfac_exact,
              tinv_relax / tinv_exact);
  row("  sparse inverse (takainv_nodes)", tinv);
  row("  adjoint (autodiff_2)", tadj);
  std::printf("factorisation: ours %.3f s at 1 thread, %.3f s at %d; CHOLMOD %.3f s at 1, %.3f s at %d\n", tf1, tfac,
              nthr, tch[0], tch[1], nthr);
  std::printf("sparse inverse: ours %.3f s at 1 thread, %.3f s at %d\n", ti1, tinv, nthr);
  std::printf("RATIO factorisation ours / CHOLMOD: %.2f at 1 thread, %.2f at %d, %.2f to CHOLMOD's best; "
              "ours 1 thread / %d threads: factorisation %.2f, sparse inverse %.2f\n",
              tf1 / tch[0], tfac / tch[1], nthr, tfac / tchol, nthr, tf1 / tfac, ti1 / tinv);
  std::printf("RATIO iterate / CHOLMOD factorisation: %.2f, the fastest of %zu iterates (goal <= 0.5); the first "
              "%.2f; fastest iterate / our factorisation: %.2f\n",
              total / tchol, nit, first.total / tchol, total / tfac);
  measured = true;
}

// The parameter file, data and pedigree of mme_gen's animal model.
void write_analysis(int32_t nanim) {
  bench::mme_shape shape;
  shape.nanim = nanim;
  const bench::mme_pedigree p = bench::make_pedigree(shape);
  std::mt19937 rng(4711);
  std::normal_distribution<double> e(0.0, 10.0);
  FILE* ped = std::fopen("ped.dat", "w");
  FILE* dat = std::fopen("data.dat", "w");
  for (int32_t a = 1; a <= nanim; ++a) {
    std::fprintf(ped, "%d %d %d\n", a, p.sire[a], p.dam[a]);
    std::fprintf(dat, "%.2f %d %d %d\n", 100 + e(rng) + 0.01 * p.herd[a], a, p.herd[a], p.male[a] ? 1 : 2);
  }
  std::fclose(ped);
  std::fclose(dat);
  FILE* par = std::fopen("tavrin.par", "w");
  std::fprintf(par,
               "COMMENT bench: single-trait animal model of the generated equations\n"
               "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd %d\n  sex 2\nEND\n"
               "MODEL\n  FIX herd\n  FIX sex\n  RAN animal NRM\n  TR y\nEND\n"
               "VAR residual 1\n  60.0\nVAR animal 1\n  30.0\n",
               shape.nherd);
  std::fclose(par);
}

void install_wrappers() {
  likefns.loglike = [](double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) {
    // every iterate begins with a likelihood with derivative matrices: the
    // first one after the AI matrix of the iterate before (before the first
    // AI matrix, the last one); the one after the last timed iterate's AI
    // matrix ends it
    if (iopt == 1 && ai_calls >= iterates) {
      starts.push_back(now());
      measure_stages(x, nparm);
      throw tavrin_exit{0};
    }
    const double t0 = now();
    if (iopt == 1) {
      if (starts.empty() || ai_calls > ai_at_start) starts.push_back(t0);
      else starts.back() = t0;
      ai_at_start = ai_calls;
    }
    loglike(x, nparm, m2logl, logl, iopt);
    events.push_back({"loglike", iopt, t0, now(), logl});
  };
  likefns.derivatives = [] {
    const double t0 = now();
    derivatives_mmm();
    events.push_back({"derivatives", 0, t0, now()});
  };
  likefns.average_info = [](int32_t& k) {
    ++ai_calls;
    const double t0 = now();
    average_info(k);
    events.push_back({"average_info", 0, t0, now()});
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: bench_aiiterate DIR [-t threads] [-r repeats] [-i iterates] [--deraud] [--write N]\n");
    return 2;
  }
  int threads = 8;
  bool deraud = false;
  int32_t write = 0;
  for (int k = 2; k < argc; ++k) {
    const std::string s = argv[k];
    if (s == "-t" && k + 1 < argc) threads = std::atoi(argv[++k]);
    else if (s == "-r" && k + 1 < argc) repeats = std::max(1, std::atoi(argv[++k]));
    else if (s == "-i" && k + 1 < argc) iterates = std::max(1, std::atoi(argv[++k]));
    else if (s == "--deraud") deraud = true;
    else if (s == "--write" && k + 1 < argc) write = std::atoi(argv[++k]);
  }
  if (chdir(argv[1]) != 0) {
    std::printf("cannot enter %s\n", argv[1]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (write > 0) write_analysis(write);
  install_wrappers();
  // "--times": the run writes the split of each iterate by pass
  std::vector<std::string> args = {"tavrin", "--threads" + std::to_string(threads), "--times"};
  if (deraud) args.push_back("--deraud");
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  const double t0 = now();
  const int status = tavrin_main(static_cast<int>(av.size()), av.data());
  std::printf("run: exit status %d, %.1f s in all\n", status, now() - t0);
  if (!measured) {
    std::printf("the run ended before %d AI-REML iterates were through: no split\n", iterates);
    for (const auto& e : events) std::printf("  %s iopt %d %.3f s\n", e.what.c_str(), e.iopt, e.t1 - e.t0);
    return 1;
  }
  return 0;
}
