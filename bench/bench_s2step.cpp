// Single-step BLUP by iteration on data ("--s2step") on a generated animal
// model (one record per animal and trait, herd fixed, the animal effect
// "NRM", the youngest animals genotyped, Delta = 0.5 I + 0.2 u u' in
// "Hinverse-Delta.BIN"), against, in the same run:
//  - a plain pass reading every in-memory record once, the backward and
//    forward pedigree sweeps in a bare loop, one dsymv of order N2;
//  - the explicit single-step solver ("--s1step") on the same equations
//    (the animal effect "GIN" with H^-1 = the NRM inverse of the s2step
//    run plus Delta), its product and its solve;
//  - CHOLMOD's direct solve of those equations.
// Reported: the product and its split (data part, sweeps, genomic block)
// on 1 and 8 threads, the iterates to convergence, the time per iterate,
// the peak resident set of each solver (set-up and solve), each solver
// in a process of its own.
//
//   bench_s2step [nanim ngeno ntrait] [-w workdir]   (default 200000 3000 1)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/cholmod_direct.h"
#include "../tests/support/frontend.h"
#include "../tests/support/s1_whole.h"
#include "bench_clock.h"
#include "common/blasthreads.h"
#include "common/data_incore.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/records.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/solveits.h"
#include "common/times.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "relinv/relinv.h"
#include "s1step/s1step.h"
#include "s2step/s2step.h"
#include "solvers/solvers.h"
#include "solvit/solvit.h"

using namespace tvn;
using tvn::bench::now;
using tvn::bench::median_of;
using tvn::bench::rss_mb;

namespace {

// Animals run from 1 to na, so sire and dam have na + 1 slots with slot 0 unused, and parent 0
// means unknown. The genotyped animals are the last ng numbers, and u counts from 0: u[i] belongs
// to animal na - ng + 1 + i.
struct gen_model {
  int na = 0, ng = 0, nq = 1;
  std::vector<int> sire, dam;
  std::vector<double> u;  // Delta = 0.5 I + 0.2 u u'
};

// Draws the model from a fixed seed and writes "ped.dat", "data.dat" and "Hinverse-Delta.BIN" into
// the current directory. Records are drawn before u, so another ng with the same na and nq leaves
// the data file unchanged.
gen_model make_model(int na, int ng, int nq) {
  std::mt19937 g(20261219u);
  std::normal_distribution<double> e(0, 1);
  gen_model m;
  m.na = na;
  m.ng = ng;
  m.nq = nq;
  m.sire.assign(static_cast<size_t>(na) + 1, 0);
  m.dam.assign(static_cast<size_t>(na) + 1, 0);
  const int per = na / 10, herds = std::max(na / 50, 2);
  std::string ped, data;
  char buf[128];
  for (int a = 1; a <= na; ++a) {
    // Generations are blocks of na / 10 animals. With na = 200000, animal 20001 opens generation
    // 1: its sire comes from 1..1000 and its dam from 10001..20000. Parents thus have lower
    // numbers than their offspring, which the bare sweeps in iod_phase depend on, and no animal is
    // both sire and dam.
    const int gen = (a - 1) / per;
    if (gen > 0) {
      m.sire[a] = (gen - 1) * per + 1 + static_cast<int>(g() % std::max(per / 20, 1));
      m.dam[a] = (gen - 1) * per + per / 2 + 1 + static_cast<int>(g() % std::max(per / 2, 1));
    }
    std::snprintf(buf, sizeof buf, "%d %d %d %d\n", a, m.sire[a], m.dam[a], a > na - ng ? 2 : 1);
    ped += buf;
    const int herd = 1 + static_cast<int>(g() % herds);
    for (int t = 1; t <= nq; ++t) {
      if (nq > 1) data += std::to_string(t) + " ";
      std::snprintf(buf, sizeof buf, "%.4f %d %d\n", 10 * t + e(g), a, herd);
      data += buf;
    }
  }
  m.u.resize(static_cast<size_t>(ng));
  for (auto& x : m.u) x = e(g);
  replace_text_file("ped.dat", ped);
  replace_text_file("data.dat", data);
  RecWriter w("Hinverse-Delta.BIN", RecWriter::Mode::whole);
  // One leading real, then the diagonal and upper triangle row by row, addressed by animal number
  // and not by position. For ng = 3000 that makes 3000 * 3001 / 2 = 4501500 elements, the first at
  // animal 197001 when na = 200000.
  w.put(0.0);
  for (int i = 0; i < ng; ++i)
    for (int j = i; j < ng; ++j)
      w.put(int32_t{na - ng + 1 + i}, int32_t{na - ng + 1 + j},
            0.2 * m.u[static_cast<size_t>(i)] * m.u[static_cast<size_t>(j)] + (i == j ? 0.5 : 0.0));
  w.close();
  return m;
}

// The two solvers get the same data, model and variances; only the code of the animal effect and,
// for "NRM", the PEDS and SPECIAL parts differ. An nq other than 1 gives the two-trait text.
std::string par_text(const gen_model& m, const std::string& code) {
  std::string p = m.nq == 1 ? "ANALYSIS UNI\n" : "ANALYSIS MUV 2\n";
  if (code == "NRM") p += "PEDS ped.dat\n";
  p += "DATA data.dat\n";
  // Must stay the same formula as in make_model, which draws the herd codes from 1 to this number.
  const std::string herds = std::to_string(std::max(m.na / 50, 2));
  if (m.nq == 1) p += "  y\n  animal " + std::to_string(m.na) + "\n  herd " + herds + "\n";
  else
    for (int t = 1; t <= 2; ++t)
      p += "  TR" + std::to_string(t) + " trait\n  TR" + std::to_string(t) + " y" + std::to_string(t) + "\n  TR" +
           std::to_string(t) + " animal " + std::to_string(m.na) + "\n  TR" + std::to_string(t) + " herd " + herds + "\n";
  p += "END\nMODEL\n  FIX herd\n  RAN animal " + code + "\n";
  p += m.nq == 1 ? "  TR y\n" : "  TR y1 1 -9\n  TR y2 2 -9\n";
  p += m.nq == 1 ? "END\nVAR residual 1\n  2.0\nVAR animal 1\n  1.0\n"
                 : "END\nVAR residual 2\n  2.0 0.5\n  3.0\nVAR animal 2\n  1.0 0.3\n  1.5\n";
  if (code == "NRM") p += "SPECIAL\n  S2STEP GENOMIC animal\nEND\n";
  return p;
}

// "animal.gin" and "animal.codes": the NRM inverse of the s2step run plus
// Delta on the genotyped animals.
void write_hinverse(const gen_model& m) {
  // Reads the inverse through the state the s2step run leaves behind, so this has to be called
  // after that run's set-up and in the same process.
  RecReader r;
  int32_t iped = 1, nnrm = 0;
  double detl = 0;
  open_nrm44(r, 1, iped, nnrm, detl, true);
  std::vector<std::vector<std::pair<int, double>>> up(static_cast<size_t>(m.na) + 1);
  std::vector<double> dia(static_cast<size_t>(m.na) + 1, 0.0);
  for (int32_t e = 0; e < nnrm && r.next(); ++e) {
    int32_t c = r.get<int32_t>(), w = r.get<int32_t>();
    const double v = r.get<double>();
    // Each element is kept under its smaller index, whichever triangle it came from, so that the
    // rows below hold columns j > i only. Repeated diagonal elements add up.
    if (c > w) std::swap(c, w);
    if (c == w) dia[static_cast<size_t>(c)] += v;
    else up[static_cast<size_t>(c)].push_back({w, v});
  }
  r.close();
  const int g0 = m.na - m.ng + 1;
  std::string gin = "0.0\n", codes;
  char buf[96];
  for (int i = 1; i <= m.na; ++i) {
    codes += std::to_string(i) + " " + std::to_string(i) + " " + (i >= g0 ? "2" : "1") + "\n";
    double d = dia[static_cast<size_t>(i)];
    std::vector<double> row;
    // Genotyped animals are numbered last, so every j > i is genotyped too and the row is full:
    // Delta fills it, and the NRM elements are added in place, giving one element per pair. Delta
    // does not touch the other rows, which keep just their NRM elements.
    if (i >= g0) {
      const double ui = m.u[static_cast<size_t>(i - g0)];
      d += 0.5 + 0.2 * ui * ui;
      row.assign(static_cast<size_t>(m.na - i), 0.0);
      for (int j = i + 1; j <= m.na; ++j) row[static_cast<size_t>(j - i - 1)] = 0.2 * ui * m.u[static_cast<size_t>(j - g0)];
    }
    // 17 significant digits bring a double back unchanged from text, so rounding in the file adds
    // nothing to the difference between the two solvers.
    std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i, i, d);
    gin += buf;
    if (i >= g0) {
      for (auto [j, v] : up[static_cast<size_t>(i)]) row[static_cast<size_t>(j - i - 1)] += v;
      for (int j = i + 1; j <= m.na; ++j) {
        std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i, j, row[static_cast<size_t>(j - i - 1)]);
        gin += buf;
      }
    } else {
      for (auto [j, v] : up[static_cast<size_t>(i)]) {
        std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i, j, v);
        gin += buf;
      }
    }
  }
  replace_text_file("animal.gin", gin);
  replace_text_file("animal.codes", codes);
}

// Starts a run inside this process: records and units are cleared first, and the arguments are
// handed over through command_args instead of a command line. batchrun is set after runoptions, so
// it holds whatever the arguments were.
void start(const std::vector<std::string>& args) {
  reset_records();
  unit_close_all();
  command_args = args;
  start_clocks();
  runoptions();
  options.batchrun = true;
  test::set_up_to_inverses();
}

// Seconds per product. Each part is a median of its own, so the three need not add up to total.
struct product_split {
  double total = 0, data = 0, sweeps = 0, genomic = 0;
};

// x is the same fixed vector at each call, so the y of a 1-thread and an 8-thread run can be
// compared bit by bit. The thread count is back at 1 on return, which the references timed
// afterwards rely on.
product_split time_products(int32_t n, int threads, std::vector<double>& y) {
  apply_threads(threads);
  std::vector<double> x(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(1.0 + i);
  y.assign(static_cast<size_t>(n), 0.0);
  s2mult_zhz(n, x.data(), y.data());  // the first product keeps its pedigrees
  // the parts by the median of their shares of each product
  std::vector<double> d, c, g;
  product_split p;
  p.total = median_of([&] {
    // The split counters are cleared before each product, so that each sample covers one product
    // alone; dividing by times.rate turns clock ticks into seconds.
    s2_split() = s2_split_t{};
    s2mult_zhz(n, x.data(), y.data());
    const double rate = static_cast<double>(times.rate);
    d.push_back(static_cast<double>(s2_split().data) / rate);
    c.push_back(static_cast<double>(s2_split().colleau) / rate);
    g.push_back(static_cast<double>(s2_split().genomic) / rate);
  });
  for (auto* v : {&d, &c, &g}) std::sort(v->begin(), v->end());
  p.data = d[d.size() / 2];
  p.sweeps = c[c.size() / 2];
  p.genomic = g[g.size() / 2];
  apply_threads(1);
  return p;
}

}  // namespace

namespace {

using figures = std::map<std::string, double>;

// The reader splits at white space, so a key must not contain any. Values keep 17 digits and come
// back exactly.
void write_figures(const char* file, const figures& f) {
  std::string t;
  char buf[128];
  for (const auto& [k, v] : f) {
    std::snprintf(buf, sizeof buf, "%s %.17g\n", k.c_str(), v);
    t += buf;
  }
  replace_text_file(file, t);
}
// Reading ends at the first pair that does not parse; a file that cannot be opened gives an empty
// map.
figures read_figures(const char* file) {
  figures f;
  std::ifstream in(file);
  std::string k;
  double v = 0;
  while (in >> k >> v) f[k] = v;
  return f;
}

// The run of "--s2step": set-up, solve, products on 1 and 8 threads, the
// bare references; its solutions by old equation into "s2sol.txt".
void iod_phase(const gen_model& m) {
  figures F;
  replace_text_file("tavrin.par", par_text(m, "NRM"));
  // The child begins with the generated model already in memory; taking this base off the peak
  // leaves what the solver itself adds.
  const double base_rss = rss_mb("VmRSS:");
  double t0 = now();
  start({"--s2step", "--threads1"});
  s2step_prepare();
  F["setup"] = now() - t0;
  const int32_t n = mmequations.neqns;
  F["n"] = n;
  // The same limit is set in explicit_phase, so both solvers are asked for the same value of their
  // convergence criterion.
  solveits.c_conver = 1e-10;
  solveits.prniter = 1000000;
  t0 = now();
  s2step_solve(n);
  F["solve"] = now() - t0;
  F["iter"] = solveits.iter;
  F["conv"] = solveits.converged;
  // Read directly after the solve: the high-water mark never falls, so the products and reference
  // vectors below would otherwise count as solver memory.
  F["peak"] = rss_mb("VmHWM:") - base_rss;
  F["resid"] = s2step_residual(n);
  {
    // Written in old equation order, since a run's new numbers are its own; explicit_phase maps
    // the same old numbers through its own ieqnew.
    std::string t;
    char buf[64];
    for (int32_t i = 1; i <= n; ++i) {
      std::snprintf(buf, sizeof buf, "%.17g\n", solutions.solns(orders.ieqnew(i)));
      t += buf;
    }
    replace_text_file("s2sol.txt", t);
  }
  std::vector<double> y1, y8;
  const product_split p1 = time_products(n, 1, y1);
  const product_split p8 = time_products(n, 8, y8);
  F["p1"] = p1.total;
  F["data1"] = p1.data;
  F["sweeps1"] = p1.sweeps;
  F["genomic1"] = p1.genomic;
  F["p8"] = p8.total;
  F["data8"] = p8.data;
  F["same"] = y1 == y8;
  // references: a plain pass over the records, bare sweeps, one dsymv
  const auto& c = data_incore;
  // Takes up the values read by the timed loops and is written out with the figures, so the
  // compiler cannot drop those loops as having no effect.
  double sink = 0;
  F["plain"] = median_of([&] {
    for (int32_t s = 1; s <= numbers.nsubject; ++s) {
      const int32_t nr = c.cor_nr(s);
      for (int32_t j = 1; j <= nr; ++j) sink += c.cor_jvec(j, s);
      sink += c.cor_yvec(1, s);
      for (int64_t e = 1; e <= c.cor_ieqnr.extent(1); ++e) sink += c.cor_ieqnr(e, 1, s);
    }
  });
  const int na = m.na;
  std::vector<double> v(static_cast<size_t>(na) + 1, 1.0), dinv(static_cast<size_t>(na) + 1, 1.3);
  // Applies (I - P)' D (I - P) in place, P holding 0.5 for each known parent. Going down from na,
  // an animal reads its parents before they change; going up from 1, it passes on its value before
  // its offspring alter it. Swapping either direction breaks this. In the first backward sweep,
  // with v all 1, a founder becomes 1.3 and an animal with two known parents 1.3 * (1 - 0.5 * 2) =
  // 0.
  F["sweeps"] = median_of([&] {
    for (int i = na; i >= 1; --i) {
      const int s = m.sire[static_cast<size_t>(i)], d = m.dam[static_cast<size_t>(i)];
      double w = 0;
      if (s) w += v[static_cast<size_t>(s)];
      if (d) w += v[static_cast<size_t>(d)];
      v[static_cast<size_t>(i)] = dinv[static_cast<size_t>(i)] * (v[static_cast<size_t>(i)] - 0.5 * w);
    }
    for (int i = 1; i <= na; ++i) {
      const double h = 0.5 * v[static_cast<size_t>(i)];
      if (m.sire[static_cast<size_t>(i)]) v[static_cast<size_t>(m.sire[static_cast<size_t>(i)])] -= h;
      if (m.dam[static_cast<size_t>(i)]) v[static_cast<size_t>(m.dam[static_cast<size_t>(i)])] -= h;
    }
  });
  sink += v[1];
  const int ngi = m.ng, inc = 1;
  const double one = 1.0;
  std::vector<double> gx(static_cast<size_t>(m.ng), 1.0), gy(static_cast<size_t>(m.ng), 0.0);
  // Uses the genomic block the s2step run has in memory, so the reference works on the same
  // matrix. The guard holds BLAS to one thread within this scope; the last argument is the hidden
  // length of the Fortran character argument.
  F["dsymv"] = median_of([&] {
    const blas_one_thread scope;
    dsymv_("L", &ngi, &one, singlestep.h22add.data(), &ngi, gx.data(), &inc, &one, gy.data(), &inc, 1);
  });
  F["sink"] = sink;
  write_hinverse(m);
  write_figures("s2.txt", F);
}

// The explicit solver on the same equations and CHOLMOD's direct solve of
// them, against the solutions of the s2step run.
void explicit_phase(const gen_model& m) {
  // Needs "animal.gin", "animal.codes" and "s2sol.txt", all written by iod_phase, so it can only
  // follow a successful run of that phase.
  figures F;
  replace_text_file("tavrin.par", par_text(m, "GIN"));
  const double base = rss_mb("VmRSS:");
  double t0 = now();
  start({"--s1step", "--threads1"});
  s1step_prepare();
  // The first pass sets n; the later passes and all the vectors below take their size from it.
  int32_t n = 0;
  s1step_1stpass(n);
  s1step_2ndpass(n);
  s1step_3rdpass(n);
  F["setup"] = now() - t0;
  s1_store_t S = s1_run_store();
  std::vector<double> x(static_cast<size_t>(n), 1.0), y(static_cast<size_t>(n));
  F["product"] = median_of([&] { s1mult_zhz(n, S, x.data(), y.data()); });
  // The equations are gathered into one matrix for CHOLMOD here, because the solver's own stores
  // are emptied before the direct solve.
  px_lnklst_t whole = test::whole_store(n, S);
  solveits.c_conver = 1e-10;
  solveits.prniter = 1000000;
  solveits.diainv.alloc(n);
  solutions.solns.alloc_b(Bounds{0, n});
  t0 = now();
  s1pcg_ssor(n, S, solveits, solutions.solns);
  F["solve"] = now() - t0;
  F["peak"] = rss_mb("VmHWM:") - base;
  F["iter"] = solveits.iter;
  // The iterative solver is done and its peak is recorded, so its stores can go before the
  // factorisation needs memory.
  singlestep.zhzddd.clear();
  px_lnklst = px_lnklst_t{};
  const test::cholmod_times ch = test::cholmod_direct(whole, n);
  F["direct"] = ch.analyse + ch.factorise + ch.solve;
  F["lnz"] = ch.lnz;
  std::ifstream in("s2sol.txt");
  double err = 0, big = 0, v = 0;
  // The largest absolute difference is scaled by the largest direct solution: a difference of 2e-9
  // with a largest solution of 4 gives 5e-10. Scaling by each solution instead would blow up at
  // those near zero.
  for (int32_t i = 1; i <= n && (in >> v); ++i) {
    const double want = ch.x[static_cast<size_t>(orders.ieqnew(i))];
    err = std::max(err, std::fabs(v - want));
    big = std::max(big, std::fabs(want));
  }
  F["err"] = big > 0 ? err / big : 0.0;
  write_figures("s1.txt", F);
}

}  // namespace

int main(int argc, char** argv) {
  int na = 200000, ng = 3000, nq = 1;
  std::filesystem::path work;
  std::vector<int> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-w" && i + 1 < argc) work = argv[++i];
    else pos.push_back(std::atoi(argv[i]));
  }
  // na and ng are taken as a pair, so a single number leaves both defaults; a third number sets
  // the traits.
  if (pos.size() >= 2) {
    na = pos[0];
    ng = pos[1];
  }
  if (pos.size() >= 3) nq = pos[2];
  const bool temp = work.empty();
  if (temp) {
    char tmpl[] = "/tmp/bench_s2step.XXXXXX";
    work = mkdtemp(tmpl);
  }
  std::filesystem::create_directories(work);
  // The data, parameter and figure files have relative names, so the directory must be entered
  // before the model is made.
  std::filesystem::current_path(work);
  // each solver in a process of its own (forked before any thread
  // exists), so that each peak resident set is its own; the figures pass
  // through small files
  reset_records();
  const gen_model m = make_model(na, ng, nq);
  // Runs f in a child and tells whether it ended with status 0. Output is flushed before the fork,
  // or buffered text would be printed twice, and again before _exit, which does not flush stdio. A
  // tavrin_exit counts as failure whatever its status; another exception ends the child by a
  // signal, which fails the WIFEXITED test.
  const auto in_child = [](auto&& f) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      try {
        f();
      } catch (const tavrin_exit& e) {
        std::printf("the run stopped (status %d)\n", e.status);
        std::fflush(stdout);
        _exit(1);
      }
      std::fflush(stdout);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  // The || stops at the first failure, so explicit_phase does not start without the files of
  // iod_phase.
  if (!in_child([&] { iod_phase(m); }) || !in_child([&] { explicit_phase(m); })) {
    std::printf("a phase failed\n");
  } else {
    const figures a = read_figures("s2.txt"), b = read_figures("s1.txt");
    // Uses at(), so a misspelt or absent key throws instead of printing as 0.
    const auto f = [&](const figures& x, const char* k) { return x.at(k); };
    std::printf("\n== single step by iteration on data: %d animals, %d genotyped, %d trait(s), %.0f equations\n", na,
                ng, nq, f(a, "n"));
    std::printf("set-up            s2step %8.2f s   s1step %8.2f s  (ratio %.2f)\n", f(a, "setup"), f(b, "setup"),
                f(a, "setup") / f(b, "setup"));
    std::printf("product           s2step %8.4f s   s1step %8.4f s  (ratio %.2f, goal <= 3)\n", f(a, "p1"),
                f(b, "product"), f(a, "p1") / f(b, "product"));
    std::printf("  data part       %8.4f s = %6.2f x plain pass (%.4f s; goal <= 3)\n", f(a, "data1"),
                f(a, "data1") / f(a, "plain"), f(a, "plain"));
    std::printf("  sweeps          %8.4f s = %6.2f x bare sweeps (%.4f s; goal <= 1.5)\n", f(a, "sweeps1"),
                f(a, "sweeps1") / f(a, "sweeps"), f(a, "sweeps"));
    std::printf("  genomic block   %8.4f s = %6.2f x dsymv of order %d (%.4f s; goal <= 1.2)\n", f(a, "genomic1"),
                f(a, "genomic1") / f(a, "dsymv"), ng, f(a, "dsymv"));
    // The factors in brackets are 1-thread time over 8-thread time: 0.40 s against 0.10 s prints
    // as x4.00.
    std::printf("8 threads         product %.4f s (x%.2f), data part %.4f s (x%.2f; goal >= 4), bitwise same: %s\n",
                f(a, "p8"), f(a, "p1") / f(a, "p8"), f(a, "data8"), f(a, "data1") / f(a, "data8"),
                f(a, "same") > 0 ? "yes" : "NO");
    // A solve that ends without an iterate is divided by 1, not 0.
    std::printf("PCG s2step %5.0f iterates %s %8.2f s, %.4f s per iterate; relative residual %.2e\n", f(a, "iter"),
                f(a, "conv") > 0 ? "conv." : "NOT  ", f(a, "solve"), f(a, "solve") / std::max(f(a, "iter"), 1.0),
                f(a, "resid"));
    std::printf("SSOR s1step %5.0f iterates %8.2f s, %.4f s per iterate\n", f(b, "iter"), f(b, "solve"),
                f(b, "solve") / std::max(f(b, "iter"), 1.0));
    std::printf("CHOLMOD total %.2f s (nnz(L) %.3g); s2step solve / CHOLMOD %.3f; largest difference %.2e\n",
                f(b, "direct"), f(b, "lnz"), f(a, "solve") / f(b, "direct"), f(b, "err"));
    std::printf("peak memory       s2step %8.1f MB   s1step %8.1f MB  (ratio %.2f, goal < 1)\n", f(a, "peak"),
                f(b, "peak"), f(a, "peak") / f(b, "peak"));
  }
  // The work directory is left before it is removed; one given with -w is kept with its files.
  std::filesystem::current_path("/");
  if (temp) std::filesystem::remove_all(work);
  return 0;
}
