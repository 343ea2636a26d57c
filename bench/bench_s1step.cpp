// The single-step run on a generated univariate animal model (one record
// each, herd fixed, the animal effect "GIN" with an H-inverse: the inverse
// NRM by the parent rules plus a dense positive definite block on the
// genotyped animals, in the binary split form of the H-inverse run, the
// dense block in its second file) against CHOLMOD's direct solve of the
// same equations, in one run: the three passes; one SSOR iterate beside one
// product of the sparse rows and the dense block (s1mult_zhz) and one dsymv
// of the dense block alone; the solve to c_conver 1e-10; CHOLMOD's
// analysis, factorisation and solve; the peak resident set of each (the
// single-step run from its set-up to its solutions, CHOLMOD from its copy
// of the equations to its solutions), above the resident set before it.
// With -p, the table of the preconditioning schemes: for SSOR and each of
// the five diagonal and block schemes, with and without deflation (no
// class option, genotyped chunks of 500 and of 2000 equations,
// animal-effect chunks of 10000), the iterates and time to c_conver 1e-10,
// the set-up time, one iterate beside the product alone and M^-1 alone,
// the deflation set-up beside m products and the Cholesky factorisation of
// E.
//
//   bench_s1step [nanim ngeno] [-p] [-w workdir]      (default 100000 10000)
//
// Everything runs on one thread.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/frontend.h"
#include "../tests/support/cholmod_direct.h"
#include "../tests/support/s1_whole.h"
#include "bench_clock.h"
#include "common/deflated.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/orders.h"
#include "common/recfile.h"
#include "common/records.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/times.h"
#include "common/solveits.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "solvit/solvit.h"

using tvn::test::cholmod_direct;
using tvn::test::cholmod_times;
using tvn::test::now;
using namespace tvn;

namespace {

using tvn::test::whole_store;

// The files of the model; the youngest ng animals genotyped. The H-inverse
// in "animal.BIN" (the elements with a non-genotyped animal) and
// "animal.BIN22" (the rows of the dense block, upper triangles), as the
// H-inverse run writes them; the dense block 0.5 I + 0.2 u u' plus the
// pedigree terms among the genotyped animals.
void write_model(int na, int ng) {
  std::mt19937 g(20261219u);
  std::normal_distribution<double> e(0, 1);
  const int per = na / 10, herds = std::max(na / 50, 2), g0 = na - ng + 1;
  std::vector<std::map<int, double>> up(static_cast<size_t>(na) + 1);
  const auto add = [&](int i, int j, double v) { up[static_cast<size_t>(std::min(i, j))][std::max(i, j)] += v; };
  std::string codes, data;
  for (int a = 1; a <= na; ++a) {
    const int gen = (a - 1) / per;
    int s = 0, d = 0;
    if (gen > 0) {
      s = (gen - 1) * per + 1 + static_cast<int>(g() % std::max(per / 20, 1));
      d = (gen - 1) * per + per / 2 + 1 + static_cast<int>(g() % std::max(per / 2, 1));
    }
    const double k = 4.0 / (2.0 + (s > 0) + (d > 0));
    add(a, a, k);
    for (int p : {s, d})
      if (p > 0) {
        add(a, p, -k / 2);
        add(p, p, k / 4);
      }
    if (s > 0 && d > 0) add(s, d, k / 4);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f %d %d\n", 10 + e(g), a, 1 + static_cast<int>(g() % herds));
    data += buf;
    codes += std::to_string(a) + " " + std::to_string(a) + " " + (a >= g0 ? "2" : "1") + "\n";
  }
  std::vector<double> u(static_cast<size_t>(ng));
  for (auto& x : u) x = e(g);
  RecWriter gin("animal.BIN", RecWriter::Mode::whole);
  gin.put(0.0);
  for (int i = 1; i <= na; ++i)
    for (const auto& [j, v] : up[static_cast<size_t>(i)])
      if (i < g0) gin.put(int32_t{i}, int32_t{j}, v);
  gin.close();
  RecWriter b22("animal.BIN22", RecWriter::Mode::whole);
  b22.put(Chars{"UPPER", 5}, false);
  b22.put(int32_t{ng});
  std::vector<int32_t> lev(static_cast<size_t>(ng));
  for (int k = 0; k < ng; ++k) lev[static_cast<size_t>(k)] = g0 + k;
  b22.put(lev);
  std::vector<double> row(static_cast<size_t>(ng));
  for (int k = 0; k < ng; ++k) {
    const int a = g0 + k;
    for (int j = k; j < ng; ++j) row[static_cast<size_t>(j)] = 0.2 * u[static_cast<size_t>(k)] * u[static_cast<size_t>(j)];
    row[static_cast<size_t>(k)] += 0.5;
    for (const auto& [j, v] : up[static_cast<size_t>(a)]) row[static_cast<size_t>(j - g0)] += v;
    b22.write(row.data() + k, sizeof(double) * static_cast<size_t>(ng - k));
  }
  b22.close();
  replace_text_file("animal.codes", codes);
  replace_text_file("data.dat", data);
  replace_text_file("tavrin.par", "ANALYSIS UNI\nDATA data.dat\n  y\n  animal " + std::to_string(na) + "\n  herd " +
                                      std::to_string(herds) +
                                      "\nEND\nMODEL\n  FIX herd\n  RAN animal GIN\n  TR y\nEND\n"
                                      "VAR residual 1\n  2.0\nVAR animal 1\n  1.0\n");
}

struct variant_t {
  const char* name;
  bool deflate, nrm, gen;
  int32_t chunk;
};

// The equations of the run back as the passes left them, with the scheme's
// settings fresh.
s1_store_t restore(const px_lnklst_t& split, const Array<double, 3>& dense, const solveits_t& controls,
                   const variant_t& v) {
  px_lnklst = split;
  singlestep.zhzddd = dense;
  singlestep.zhz_invert = true;
  singlestep.swap_zdia2 = singlestep.swap_zdia3 = false;
  singlestep.zdia2.clear();
  singlestep.zdia2c.clear();
  solveits = controls;
  solveits.diainv.alloc(px_lnklst.zdia.size());
  solutions.solns.fill(0.0);
  deflated = deflated_t{};
  deflated.deflate = v.deflate;
  deflated.deflate_nrm = v.nrm;
  deflated.deflate_gen = v.gen;
  deflated.nchunk_nrm = deflated.nchunk_gen = v.chunk;
  return s1_run_store();
}

void scheme_table(int32_t n, const px_lnklst_t& split, const Array<double, 3>& dense, const solveits_t& controls,
                  double product, double direct, const std::vector<double>& xd) {
  // product: of the first reading, for the set-ups before the first solve
  const variant_t variants[] = {{"none", false, false, false, 0},
                                {"no class", true, false, false, 0},
                                {"geno 500", true, false, true, 500},
                                {"geno 2000", true, false, true, 2000},
                                {"anim 10000", true, true, false, 10000}};
  std::printf("\n== schemes to c_conver 1e-10 (times as ratios: set-up and solve to one CHOLMOD solve, iterate to "
              "one product)\n");
  std::printf("%-9s %-10s %5s %6s %8s %8s %8s %8s %9s %9s %9s\n", "scheme", "deflation", "m", "iter", "setup/C",
              "solve/C", "iter/prod", "Minv/prod", "goal", "defl/goal", "rel.diff");
  block_store blocks("BenchBlocks.tmp");
  for (const char* scheme : {"imprssor ", "diagonals", "diagblock", "genoblock", "diaggenos", "diagggrps"}) {
    const bool ssor = std::string(scheme) == "imprssor ";
    for (const variant_t& v : variants) {
      if (ssor && v.deflate) continue;
      singlestep.how_precond = scheme;
      // the set-up, M^-1 alone and the deflation set-up, timed apart
      double setup = 0, minv = 0, defl = 0, defl_goal = 0;
      int32_t m = 0;
      if (!ssor) {
        s1_store_t S = restore(split, dense, controls, v);
        double t = now();
        s1pcg_set_precond(n, S, solveits, blocks);
        setup = now() - t;
        solveits.adjold.alloc(n);
        solveits.adj2.alloc(n);
        solveits.adjold.fill(1.0);
        const int reps = 5;
        t = now();
        for (int r = 0; r < reps; ++r) s1pcg_apply(n, S, solveits, blocks);
        minv = (now() - t) / reps;
        if (v.deflate) {
          t = now();
          s1deflate_prep(n, S);
          defl = now() - t;
          m = deflated.nsubdom;
          // the goal: m products and the Cholesky factorisation of E
          std::vector<double> e(static_cast<size_t>(m) * m);
          for (int j = 0; j < m; ++j) s1mult_deflsp(n, &deflated.cs(1, j + 1), &e[static_cast<size_t>(j) * m]);
          int info = 0;
          t = now();
          dpotrf_("U", &m, e.data(), &m, &info, 1);
          defl_goal = m * product + (now() - t);
        }
      }
      s1_store_t S = restore(split, dense, controls, v);
      // the product beside this solve (the machine's load changes)
      {
        std::vector<double> x(static_cast<size_t>(n), 1.0), y(static_cast<size_t>(n));
        const double t1 = now();
        for (int r = 0; r < 5; ++r) s1mult_zhz(n, S, x.data(), y.data());
        product = (now() - t1) / 5;
      }
      solveits.c_conver = 1e-10;
      solveits.prniter = 1000000;
      const double t = now();
      if (ssor) s1pcg_ssor(n, S, solveits, solutions.solns);
      else s1pcg_blox(n, S, solveits, solutions.solns);
      const double total = now() - t;
      // the iterates alone: from the start line of the block solver
      const double iters = ssor ? total
                                : static_cast<double>(clock_count() - s1pcg_times().iter_start) /
                                      static_cast<double>(times.rate);
      const double iterate = iters / std::max(solveits.iter, 1);
      double err = 0, big = 0;
      for (int32_t i = 1; i <= n; ++i) {
        err = std::max(err, std::fabs(solutions.solns(i) - xd[static_cast<size_t>(i)]));
        big = std::max(big, std::fabs(xd[static_cast<size_t>(i)]));
      }
      const double goal = 2 * product + minv;
      std::printf("%-9s %-10s %5d %5d%s %8.3f %8.3f %8.2f %8.2f %9.2f %9.2f %9.1e\n", scheme, v.name, m,
                  solveits.iter, solveits.converged ? " " : "*", setup / direct, total / direct, iterate / product,
                  minv / product, iterate / goal, v.deflate ? defl / defl_goal : 0.0, err / big);
      std::fflush(stdout);
    }
  }
  std::printf("(* not converged; goal: iterate within 2 products + M^-1 alone (ratio <= 1); deflation set-up "
              "within m products + dpotrf of E (ratio <= 1))\n");
}

}  // namespace

int main(int argc, char** argv) {
  int na = 100000, ng = 10000;
  std::filesystem::path work;
  std::vector<int> pos;
  bool schemes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-p") schemes = true;
    else if (a == "-w" && i + 1 < argc) work = argv[++i];
    else pos.push_back(std::atoi(argv[i]));
  }
  if (pos.size() >= 2) {
    na = pos[0];
    ng = pos[1];
  }
  omp_set_num_threads(1);
  const bool temp = work.empty();
  if (temp) {
    char tmpl[] = "/tmp/bench_s1step.XXXXXX";
    work = mkdtemp(tmpl);
  }
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  try {
    reset_records();
    write_model(na, ng);
    command_args = {"--s1step", "--threads1"};
    start_clocks();
    runoptions();
    options.batchrun = true;
    const double rss_before = bench::rss_mb("VmRSS:");
    bench::reset_peak();
    double t0 = now();
    test::set_up_to_inverses();
    s1step_prepare();
    const double setup = now() - t0;
    int32_t n = 0;
    t0 = now();
    s1step_1stpass(n);
    s1step_2ndpass(n);
    s1step_3rdpass(n);
    const double passes = now() - t0;
    s1_store_t S = s1_run_store();
    std::vector<double> x(static_cast<size_t>(n), 1.0), y(static_cast<size_t>(n));
    const double product = bench::median_of([&] { s1mult_zhz(n, S, x.data(), y.data()); });
    const int m = singlestep.kkeqnsub, inc = 1;
    const double one = 1.0;
    const double dense = bench::median_of([&] {
      const blas_one_thread scope;
      dsymv_("U", &m, &one, &singlestep.zhzddd(1, 1, 1), &m, x.data(), &inc, &one, y.data(), &inc, 1);
    });
    // the peak up to the stores filled (the solve adds five vectors of n);
    // the equations as CHOLMOD takes them, before the solve scales them
    const double peak_s1 = bench::rss_mb("VmHWM:") - rss_before;
    px_lnklst_t whole = whole_store(n, S);
    solveits.c_conver = 1e-10;
    solveits.prniter = 1000000;
    solveits.diainv.alloc(n);
    solutions.solns.alloc_b(Bounds{0, n});
    // the stores as the passes left them, for the table of the schemes
    px_lnklst_t split;
    Array<double, 3> dense_saved;
    const solveits_t controls = solveits;
    if (schemes) {
      split = px_lnklst;
      dense_saved = singlestep.zhzddd;
    }
    t0 = now();
    s1pcg_ssor(n, S, solveits, solutions.solns);
    const double solve = now() - t0;
    // the single-step stores freed: CHOLMOD's own peak from here
    singlestep.zhzddd.clear();
    px_lnklst = px_lnklst_t{};
    const double rss_chol = bench::rss_mb("VmRSS:");
    bench::reset_peak();
    const cholmod_times c = cholmod_direct(whole, n);
    const double peak_chol = bench::rss_mb("VmHWM:") - rss_chol;
    const double direct = c.analyse + c.factorise + c.solve;
    double err = 0, big = 0;
    for (int32_t i = 1; i <= n; ++i) {
      // CHOLMOD solved the equations in the run's (permuted) numbering too
      err = std::max(err, std::fabs(solutions.solns(i) - c.x[static_cast<size_t>(i)]));
      big = std::max(big, std::fabs(c.x[static_cast<size_t>(i)]));
    }
    const double iterate = solve / std::max(solveits.iter, 1);
    std::printf("\n== single step: %d animals, %d genotyped, %d equations\n", na, ng, n);
    std::printf("set-up (H-inverse checked)   %9.3f s = %6.2f x CHOLMOD total\n", setup, setup / direct);
    std::printf("three passes                 %9.3f s = %6.2f x CHOLMOD total\n", passes, passes / direct);
    std::printf("product s1mult_zhz           %9.4f s (dense dsymv alone %.4f s)\n", product, dense);
    std::printf("SSOR: %5d iterates %s %9.3f s; iterate %.4f s = %5.2f products\n", solveits.iter,
                solveits.converged ? "conv." : "NOT  ", solve, iterate, iterate / product);
    std::printf("CHOLMOD: analysis %.3f, factorisation %.3f (nnz(L) %.3g), solve %.3f; total %.3f s\n", c.analyse,
                c.factorise, c.lnz, c.solve, direct);
    std::printf("ratio SSOR solve / CHOLMOD total %.2f; largest difference to CHOLMOD (relative) %.2e\n",
                solve / direct, err / big);
    std::printf("peak memory above the start: single step %.0f MB, CHOLMOD %.0f MB; ratio %.2f\n", peak_s1,
                peak_chol, peak_s1 / peak_chol);
    if (schemes) scheme_table(n, split, dense_saved, controls, product, direct, c.x);
  } catch (const tavrin_exit& e) {
    std::printf("the run stopped (status %d)\n", e.status);
  }
  std::filesystem::current_path("/");
  if (temp) std::filesystem::remove_all(work);
  return 0;
}
