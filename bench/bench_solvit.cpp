// The iterative BLUP run on the generated animal models of bench/mme_gen.h
// against CHOLMOD's direct solve of the same equations, in one run:
// the two-pass assembly into the linked-list store, SSOR PCG and PCG with
// the block-diagonal preconditioner to c_conver 1e-10 (iterates and time),
// one iterate of each beside one symmetric product y = Ax over the same
// store, and CHOLMOD's analysis, factorisation and solve.
//
//   bench_solvit [case ...] [-s [-n nanim]] [-w workdir]
//
// With -s, instead, the table of the stopping rules (stopping_table): the
// traits in units 1e-4, 1 and 1e4, the iterates, time and relative
// residual ||b - Ax|| / ||b|| (from a product over the store as assembled)
// at the default criteria, and the iterates and time to a relative
// residual of 1e-8 beside those of the same iterates without any test; -n
// sets the number of animals.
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
#include "solvit/solvit.h"

using namespace tvn;
using tvn::test::cholmod_direct;
using tvn::test::cholmod_times;
using tvn::test::now;

namespace {

// The files of the model in directory d, the traits in unit c (y times c,
// the covariance matrices times c^2).
void write_model(const std::filesystem::path& d, const bench::mme_shape& s, double c = 1.0) {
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
        // a spread of 1.5: at the unit 1e-4 the standard deviation stays above
        // the smallest a run takes (1e-4)
        const double y = 10 * k + 1.5 * e(rng);
        if (c == 1.0) std::snprintf(buf, sizeof buf, "%.4f %d %d %d\n", y, a, p.herd[a], 1 + p.male[a]);
        else std::snprintf(buf, sizeof buf, "%.17g %d %d %d\n", c * y, a, p.herd[a], 1 + p.male[a]);
        f << buf;
      }
  }
  std::ofstream f(d / "tavrin.par");
  const std::string nh = std::to_string(s.nherd);
  f.precision(17);
  const auto covariance = [&](const char* name, double scale, double rho) {
    const std::vector<double> m = bench::make_covariance(t, scale * c * c, rho);
    f << "VAR " << name << ' ' << t << '\n';
    // one value a line: a row of 17-digit values would run past column 90
    for (int32_t i = 0; i < t; ++i)
      for (int32_t j = i; j < t; ++j) f << ' ' << m[i + j * t] << '\n';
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
  double relres = 0;  // ||b - Ax|| / ||b|| from a product over the store as given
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
  std::vector<double> y(static_cast<size_t>(n));
  lnk_symv(n, store, &r.x[1], y.data());
  double rr = 0, bb = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const double e = store.zrhs(i) - y[static_cast<size_t>(i - 1)];
    rr += e * e;
    bb += store.zrhs(i) * store.zrhs(i);
  }
  r.relres = std::sqrt(rr / bb);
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

bool shape_of(const std::string& name, bench::mme_shape& s) {
  if (name == "uni") {
    s.nanim = 1000000;
  } else if (name == "mt5") {
    s.nanim = 100000;
    s.ntrait = 5;
  } else {
    std::printf("unknown case %s\n", name.c_str());
    return false;
  }
  return true;
}

// The model written into work/dir and assembled with the run options
// given; the seconds of the set-up and of the assembly.
void assemble_model(const std::filesystem::path& d, const bench::mme_shape& s, double c, const char* option,
                    double& setup, double& assemble) {
  std::filesystem::create_directories(d);
  write_model(d, s, c);
  const auto back = std::filesystem::current_path();
  std::filesystem::current_path(d);
  reset_records();
  unit_close_all();
  options.batchrun = true;
  command_args = {option, "--threads1"};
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
  setup = now() - t0;
  solvit_refusals();
  t0 = now();
  solvit_assemble();
  assemble = now() - t0;
  std::filesystem::current_path(back);
}

// The stopping rules: the traits in units c = 1e-4, 1, 1e4; SSOR PCG and the
// diagonal PCG of "--solvita" at the run's default criteria (1e-7, 1e-12):
// iterates, time, the relative residual of the solutions; at c = 1 to a
// relative residual of 1e-8 (c_conver 0, d_conver 1e-16), and the same
// iterates with every test off (the time of the iterates alone).
void stopping_table(const std::string& name, const std::filesystem::path& work, int32_t nanim) {
  bench::mme_shape s;
  if (!shape_of(name, s)) return;
  if (nanim > 0) s.nanim = nanim;
  std::ostringstream quiet;
  set_screen(&quiet);
  std::vector<std::string> lines;
  char buf[256];
  for (const char* scheme : {"imprssor ", "diagonals"}) {
    const char* solver = scheme[0] == 'i' ? "SSOR PCG" : "diag. PCG";
    for (double c : {1e-4, 1.0, 1e4}) {
      double setup = 0, assemble = 0;
      const std::filesystem::path dir = work / (name + "_stop");
      assemble_model(dir, s, c, "--solvit", setup, assemble);
      const auto back = std::filesystem::current_path();
      std::filesystem::current_path(dir);
      const px_lnklst_t store = px_lnklst;
      solveits_t controls = solveits;
      controls.prniter = 1000000;
      const solve_times d = run_solver(store, controls, scheme, controls.maxiter);
      std::snprintf(buf, sizeof buf, "%-9s c = %5.0e  default criteria:     %6d iterates %s %9.3f s  residual %9.2e",
                    solver, c, d.iter, d.converged ? "     " : "NOT c", d.seconds, d.relres);
      lines.push_back(buf);
      if (c != 1.0) {
        std::filesystem::current_path(back);
        continue;
      }
      solveits_t to8 = controls;
      to8.c_conver = 0.0;
      to8.d_conver = 1e-16;
      const solve_times e = run_solver(store, to8, scheme, to8.maxiter);
      std::snprintf(buf, sizeof buf, "%-9s c = %5.0e  to a residual of 1e-8: %5d iterates %s %9.3f s  residual %9.2e",
                    solver, c, e.iter, e.converged ? "     " : "NOT c", e.seconds, e.relres);
      lines.push_back(buf);
      solveits_t off = controls;
      off.c_conver = off.d_conver = -1.0;
      const solve_times f = run_solver(store, off, scheme, e.iter);
      std::snprintf(buf, sizeof buf, "%-9s c = %5.0e  the same, no test:     %5d iterates       %9.3f s  residual %9.2e",
                    solver, c, e.iter, f.seconds, f.relres);
      lines.push_back(buf);
      std::filesystem::current_path(back);
    }
  }
  set_screen(nullptr);
  std::printf("\n== %s (%d animals): stopping rules\n", name.c_str(), s.nanim);
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
}

void run_case(const std::string& name, const std::filesystem::path& work) {
  bench::mme_shape s;
  if (!shape_of(name, s)) return;
  std::ostringstream quiet;
  set_screen(&quiet);
  double setup = 0, assemble = 0;
  assemble_model(work / name, s, 1.0, "--solvit10", setup, assemble);
  const px_lnklst_t store = px_lnklst;
  const solveits_t controls = solveits;
  const int32_t n = mmequations.neqns;
  const auto back = std::filesystem::current_path();
  std::filesystem::current_path(work / name);

  // one product over the store, timed alone
  std::vector<double> v(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = 1.0 + std::sin(0.1 * i);
  const int reps = 20;
  double t0 = now();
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
  bool own = false, stopping = false;
  int32_t nanim = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-w" && i + 1 < argc) work = argv[++i];
    else if (a == "-s") stopping = true;
    else if (a == "-n" && i + 1 < argc) nanim = std::atoi(argv[++i]);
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
      if (stopping) stopping_table(c, work, nanim);
      else run_case(c, work);
    } catch (const tavrin_exit& e) {
      set_screen(nullptr);
      std::printf("case %s: the run stopped (status %d)\n", c.c_str(), e.status);
    }
  }
  if (own) std::filesystem::remove_all(work);
  return 0;
}
