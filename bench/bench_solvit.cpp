// The iterative BLUP run on the generated animal models of bench/mme_gen.h
// against CHOLMOD's direct solve of the same equations, in one run:
// the two-pass assembly into the linked-list store, SSOR PCG and PCG with
// the block-diagonal preconditioner to c_conver 1e-10 (iterates and time),
// one iterate of each beside one symmetric product y = Ax over the same
// store, and CHOLMOD's analysis, factorisation and solve.
//
//   bench_solvit [case ...] [-w workdir]
//
// Cases: "uni" (10^6 animals, one trait, one record each), "mt5" (10^5
// animals, five traits); default both. The model: herd and a male
// indicator (sex, two levels, the first zeroed out) fixed, the animal
// effect with the relationship inverse; the covariance matrices of
// mme_gen.h. The data, pedigree and parameter file are written into the
// work directory (default a fresh one in /tmp, removed at the end) and
// taken through the set-up of a run. Everything runs on one thread.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/frontend.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/px_lnklst.h"
#include "common/records.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/solveits.h"
#include "common/units.h"
#include "../tests/support/cholmod_direct.h"
#include "mme_gen.h"
#include "recode/recode.h"
#include "solvers/solvers.h"

using namespace tvn;
using tvn::test::cholmod_direct;
using tvn::test::cholmod_times;
using tvn::test::now;

namespace {

// The files of the model in directory d.
void write_model(const std::filesystem::path& d, const bench::mme_shape& s) {
  const bench::mme_pedigree p = bench::make_pedigree(s);
  const int32_t t = s.ntrait;
  bench::write_pedigree(d / "ped.dat", p);
  std::mt19937 rng(4711u);
  std::normal_distribution<double> e(0, 1);
  {
    std::ofstream f(d / "data.dat");
    char buf[128];
    for (int32_t a = 1; a <= s.nanim; ++a)
      for (int32_t k = 1; k <= t; ++k) {
        if (t > 1) f << k << ' ';
        std::snprintf(buf, sizeof buf, "%.4f %d %d %d\n", 10 * k + e(rng), a, p.herd[a], 1 + p.male[a]);
        f << buf;
      }
  }
  std::ofstream f(d / "tavrin.par");
  const std::string nh = std::to_string(s.nherd);
  const auto covariance = [&](const char* name, double scale, double rho) {
    const std::vector<double> m = bench::make_covariance(t, scale, rho);
    f << "VAR " << name << ' ' << t << '\n';
    for (int32_t i = 0; i < t; ++i) {
      for (int32_t j = i; j < t; ++j) f << ' ' << m[i + j * t];
      f << '\n';
    }
  };
  if (t == 1) {
    f << "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd " << nh << "\n  sex 2\nEND\n"
      << "MODEL\n  FIX herd\n  FIX sex\n  RAN animal NRM\n  TR y\nEND\n";
  } else {
    f << "ANALYSIS MUV " << t << "\nPEDS ped.dat\nDATA data.dat\n";
    for (int32_t k = 1; k <= t; ++k)
      f << "  TR" << k << " trait\n  TR" << k << " y" << k << "\n  TR" << k << " animal\n  TR" << k << " herd " << nh
        << "\n  TR" << k << " sex 2\n";
    f << "END\nMODEL\n  FIX herd\n  FIX sex\n  RAN animal NRM\n";
    for (int32_t k = 1; k <= t; ++k) f << "  TR y" << k << ' ' << k << " -9\n";
    f << "END\n";
  }
  covariance("residual", 2.0, 0.3);
  covariance("animal", 1.0, 0.5);
}

struct solve_times {
  double seconds = 0;
  int32_t iter = 0;
  bool converged = false;
  std::vector<double> x;
};

// One solver from the assembled store, its block set-up included.
solve_times run_solver(const px_lnklst_t& store, const solveits_t& controls, const std::string& scheme, int32_t maxiter) {
  px_lnklst = store;
  solveits = controls;
  solveits.maxiter = maxiter;
  singlestep.how_precond = scheme;
  const double t0 = now();
  solvit_solve();
  solve_times r;
  r.seconds = now() - t0;
  r.iter = solveits.iter;
  r.converged = solveits.converged;
  const int32_t n = mmequations.neqns;
  r.x.assign(static_cast<size_t>(n) + 1, 0.0);
  for (int32_t i = 1; i <= n; ++i) r.x[static_cast<size_t>(i)] = solutions.solns(i);
  return r;
}

double relative_error(const std::vector<double>& x, const std::vector<double>& want) {
  double d = 0, s = 0;
  for (size_t i = 1; i < want.size(); ++i) {
    d = std::max(d, std::fabs(x[i] - want[i]));
    s = std::max(s, std::fabs(want[i]));
  }
  return d / s;
}

void run_case(const std::string& name, const std::filesystem::path& work) {
  bench::mme_shape s;
  if (name == "uni") {
    s.nanim = 1000000;
  } else if (name == "mt5") {
    s.nanim = 100000;
    s.ntrait = 5;
  } else {
    std::printf("unknown case %s\n", name.c_str());
    return;
  }
  const std::filesystem::path d = work / name;
  std::filesystem::create_directories(d);
  write_model(d, s);
  const auto back = std::filesystem::current_path();
  std::filesystem::current_path(d);
  reset_records();
  unit_close_all();
  std::ostringstream quiet;
  set_screen(&quiet);
  options.batchrun = true;
  command_args = {"--solvit10", "--threads1"};
  start_clocks();
  runoptions();
  int32_t threads = 1;
  set_threads(threads);
  double t0 = now();
  test::set_up_to_inverses();
  equation_nos();
  data_recode();
  write_modelsum();
  covs2parvec(true);
  const double setup = now() - t0;
  solvit_refusals();
  t0 = now();
  solvit_assemble();
  const double assemble = now() - t0;
  const px_lnklst_t store = px_lnklst;
  const solveits_t controls = solveits;
  const int32_t n = mmequations.neqns;

  // one product over the store, timed alone
  std::vector<double> v(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = 1.0 + std::sin(0.1 * i);
  const int reps = 20;
  t0 = now();
  for (int r = 0; r < reps; ++r) lnk_symv(n, store, v.data(), y.data());
  const double product = (now() - t0) / reps;

  // the solves to 1e-10, and the cost of an iterate from two short runs
  const solve_times ssor = run_solver(store, controls, "imprssor ", controls.maxiter);
  const solve_times block = run_solver(store, controls, "x        ", controls.maxiter);
  // (no stopping test passes: every run makes all its iterates)
  solveits_t endless = controls;
  endless.c_conver = endless.d_conver = -1.0;
  const auto per_iterate = [&](const std::string& scheme) {
    const double a = run_solver(store, endless, scheme, 10).seconds;
    const double b = run_solver(store, endless, scheme, 60).seconds;
    return (b - a) / 50;
  };
  const double ssor_it = per_iterate("imprssor "), block_it = per_iterate("x        ");
  const cholmod_times chol = cholmod_direct(store, n);
  set_screen(nullptr);
  std::filesystem::current_path(back);

  const double direct = chol.analyse + chol.factorise + chol.solve;
  std::printf("\n== %s: %d equations, %lld stored off-diagonal elements (set-up %.1f s)\n", name.c_str(), n,
              static_cast<long long>(store.nrczhz), setup);
  std::printf("assembly (two passes, compaction)      %9.3f s   = %6.2f x CHOLMOD factorisation\n", assemble,
              assemble / chol.factorise);
  std::printf("product y = Ax                         %9.4f s\n", product);
  std::printf("SSOR PCG: %5d iterates %s   %9.3f s   iterate %.4f s = %5.2f products\n", ssor.iter,
              ssor.converged ? "converged" : "NOT conv.", ssor.seconds, ssor_it, ssor_it / product);
  std::printf("block PCG: %4d iterates %s   %9.3f s   iterate %.4f s = %5.2f products\n", block.iter,
              block.converged ? "converged" : "NOT conv.", block.seconds, block_it, block_it / product);
  std::printf("CHOLMOD: analysis %.3f s, factorisation %.3f s (nnz(L) %.3g), solve %.3f s; total %.3f s\n",
              chol.analyse, chol.factorise, chol.lnz, chol.solve, direct);
  std::printf("ratios to the CHOLMOD total: assembly %.2f, SSOR solve %.2f, block solve %.2f\n", assemble / direct,
              ssor.seconds / direct, block.seconds / direct);
  std::printf("largest difference to CHOLMOD, relative to the largest solution: SSOR %.2e, block %.2e\n",
              relative_error(ssor.x, chol.x), relative_error(block.x, chol.x));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases;
  std::filesystem::path work;
  bool own = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-w" && i + 1 < argc) work = argv[++i];
    else cases.push_back(a);
  }
  if (cases.empty()) cases = {"uni", "mt5"};
  if (work.empty()) {
    char tmpl[] = "/tmp/bench_solvit.XXXXXX";
    work = mkdtemp(tmpl);
    own = true;
  }
  for (const auto& c : cases) {
    try {
      run_case(c, work);
    } catch (const tavrin_exit& e) {
      set_screen(nullptr);
      std::printf("case %s: the run stopped (status %d)\n", c.c_str(), e.status);
    }
  }
  if (own) std::filesystem::remove_all(work);
  return 0;
}
