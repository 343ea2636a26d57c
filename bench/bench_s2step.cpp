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
// the peak resident set of each solver (set-up and solve).
//
//   bench_s2step [nanim ngeno ntrait] [-w workdir]   (default 200000 3000 1)
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/cholmod_direct.h"
#include "../tests/support/frontend.h"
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
#include "solvers/solvers.h"

using namespace tvn;
using tvn::bench::now;
using tvn::bench::rss_mb;

namespace {

struct gen_model {
  int na = 0, ng = 0, nq = 1;
  std::vector<int> sire, dam;
  std::vector<double> u;  // Delta = 0.5 I + 0.2 u u'
};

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
  w.put(0.0);
  for (int i = 0; i < ng; ++i)
    for (int j = i; j < ng; ++j)
      w.put(int32_t{na - ng + 1 + i}, int32_t{na - ng + 1 + j},
            0.2 * m.u[static_cast<size_t>(i)] * m.u[static_cast<size_t>(j)] + (i == j ? 0.5 : 0.0));
  w.close();
  return m;
}

std::string par_text(const gen_model& m, const std::string& code) {
  std::string p = m.nq == 1 ? "ANALYSIS UNI\n" : "ANALYSIS MUV 2\n";
  if (code == "NRM") p += "PEDS ped.dat\n";
  p += "DATA data.dat\n";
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
  RecReader r;
  int32_t iped = 1, nnrm = 0;
  double detl = 0;
  open_nrm44(r, 1, iped, nnrm, detl, true);
  std::vector<std::vector<std::pair<int, double>>> up(static_cast<size_t>(m.na) + 1);
  std::vector<double> dia(static_cast<size_t>(m.na) + 1, 0.0);
  for (int32_t e = 0; e < nnrm && r.next(); ++e) {
    int32_t c = r.get<int32_t>(), w = r.get<int32_t>();
    const double v = r.get<double>();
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
    if (i >= g0) {
      const double ui = m.u[static_cast<size_t>(i - g0)];
      d += 0.5 + 0.2 * ui * ui;
      row.assign(static_cast<size_t>(m.na - i), 0.0);
      for (int j = i + 1; j <= m.na; ++j) row[static_cast<size_t>(j - i - 1)] = 0.2 * ui * m.u[static_cast<size_t>(j - g0)];
    }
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

void start(const std::vector<std::string>& args) {
  reset_records();
  unit_close_all();
  command_args = args;
  start_clocks();
  runoptions();
  options.batchrun = true;
  test::set_up_to_inverses();
}

struct product_split {
  double total = 0, data = 0, sweeps = 0, genomic = 0;
};

product_split time_products(int32_t n, int threads, std::vector<double>& y) {
  apply_threads(threads);
  std::vector<double> x(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(1.0 + i);
  y.assign(static_cast<size_t>(n), 0.0);
  s2mult_zhz(n, x.data(), y.data());  // the first product keeps its pedigrees
  const int reps = 5;
  s2_split() = s2_split_t{};
  const double t0 = now();
  for (int r = 0; r < reps; ++r) s2mult_zhz(n, x.data(), y.data());
  product_split p;
  p.total = (now() - t0) / reps;
  const double rate = static_cast<double>(times.rate) * reps;
  p.data = static_cast<double>(s2_split().data) / rate;
  p.sweeps = static_cast<double>(s2_split().colleau) / rate;
  p.genomic = static_cast<double>(s2_split().genomic) / rate;
  apply_threads(1);
  return p;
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
  std::filesystem::current_path(work);
  try {
    reset_records();
    const gen_model m = make_model(na, ng, nq);
    // ---------------------------------------------------- iteration on data
    replace_text_file("tavrin.par", par_text(m, "NRM"));
    bench::reset_peak();
    const double base_rss = rss_mb("VmRSS:");
    double t0 = now();
    start({"--s2step", "--threads1"});
    s2step_prepare();
    const double setup2 = now() - t0;
    const int32_t n = mmequations.neqns;
    solveits.c_conver = 1e-10;
    solveits.prniter = 1000000;
    t0 = now();
    s2step_solve(n);
    const double solve2 = now() - t0;
    const int32_t iter2 = solveits.iter;
    const bool conv2 = solveits.converged;
    const double peak2 = rss_mb("VmHWM:") - base_rss;
    const double resid2 = s2step_residual(n);
    std::vector<double> sol2(solutions.solns.begin(), solutions.solns.end());
    std::vector<int32_t> map2(orders.ieqnew.begin(), orders.ieqnew.end());
    std::vector<double> y1, y8;
    const product_split p1 = time_products(n, 1, y1);
    const product_split p8 = time_products(n, 8, y8);
    const bool same = y1 == y8;
    // references: a plain pass over the records, bare sweeps, one dsymv
    const auto& c = data_incore;
    double sink = 0;
    t0 = now();
    for (int32_t s = 1; s <= numbers.nsubject; ++s) {
      const int32_t nr = c.cor_nr(s);
      for (int32_t j = 1; j <= nr; ++j) sink += c.cor_jvec(j, s);
      sink += c.cor_yvec(1, s);
      for (int64_t e = 1; e <= c.cor_ieqnr.extent(1); ++e) sink += c.cor_ieqnr(e, 1, s);
    }
    const double plain = now() - t0;
    std::vector<double> v(static_cast<size_t>(na) + 1, 1.0), dinv(static_cast<size_t>(na) + 1, 1.3);
    t0 = now();
    for (int r = 0; r < 5; ++r) {
      for (int i = na; i >= 1; --i) {
        const int s = m.sire[i], d = m.dam[i];
        double w = 0;
        if (s) w += v[static_cast<size_t>(s)];
        if (d) w += v[static_cast<size_t>(d)];
        v[static_cast<size_t>(i)] = dinv[static_cast<size_t>(i)] * (v[static_cast<size_t>(i)] - 0.5 * w);
      }
      for (int i = 1; i <= na; ++i) {
        const double h = 0.5 * v[static_cast<size_t>(i)];
        if (m.sire[i]) v[static_cast<size_t>(m.sire[i])] -= h;
        if (m.dam[i]) v[static_cast<size_t>(m.dam[i])] -= h;
      }
    }
    const double sweeps = (now() - t0) / 5;
    sink += v[1];
    const int ngi = ng, inc = 1;
    const double one = 1.0;
    std::vector<double> gx(static_cast<size_t>(ng), 1.0), gy(static_cast<size_t>(ng), 0.0);
    t0 = now();
    {
      const blas_one_thread scope;
      for (int r = 0; r < 5; ++r)
        dsymv_("L", &ngi, &one, singlestep.h22add.data(), &ngi, gx.data(), &inc, &one, gy.data(), &inc, 1);
    }
    const double dsymv = (now() - t0) / 5;
    write_hinverse(m);
    // ---------------------------------------------------- the explicit solver
    replace_text_file("tavrin.par", par_text(m, "GIN"));
    bench::reset_peak();
    const double base1 = rss_mb("VmRSS:");
    t0 = now();
    start({"--s1step", "--threads1"});
    s1step_prepare();
    int32_t n1 = 0;
    s1step_1stpass(n1);
    s1step_2ndpass(n1);
    const px_lnklst_t whole = px_lnklst;
    s1step_3rdpass(n1);
    const double setup1 = now() - t0;
    s1_store_t S = s1_run_store();
    std::vector<double> x(static_cast<size_t>(n1), 1.0), y(static_cast<size_t>(n1));
    t0 = now();
    for (int r = 0; r < 5; ++r) s1mult_zhz(n1, S, x.data(), y.data());
    const double product1 = (now() - t0) / 5;
    solveits.c_conver = 1e-10;
    solveits.prniter = 1000000;
    solveits.diainv.alloc(n1);
    solutions.solns.alloc_b(Bounds{0, n1});
    t0 = now();
    s1pcg_ssor(n1, S, solveits, solutions.solns);
    const double solve1 = now() - t0;
    const double peak1 = rss_mb("VmHWM:") - base1;
    const int32_t iter1 = solveits.iter;
    // ---------------------------------------------------- CHOLMOD
    const test::cholmod_times ch = test::cholmod_direct(whole, n1);
    const double direct = ch.analyse + ch.factorise + ch.solve;
    double err = 0, big = 0;
    for (int32_t i = 1; i <= n1 && i < static_cast<int32_t>(map2.size()); ++i) {
      // the s2step solution of old equation i against CHOLMOD's of the
      // explicit solver's equation ieqnew(i)
      const double want = ch.x[static_cast<size_t>(orders.ieqnew(i))];
      err = std::max(err, std::fabs(sol2[static_cast<size_t>(map2[static_cast<size_t>(i - 1)])] - want));
      big = std::max(big, std::fabs(want));
    }
    std::printf("\n== single step by iteration on data: %d animals, %d genotyped, %d trait(s), %d equations\n", na, ng,
                nq, n);
    std::printf("set-up            s2step %8.2f s   s1step %8.2f s  (ratio %.2f)\n", setup2, setup1, setup2 / setup1);
    std::printf("product           s2step %8.4f s   s1step %8.4f s  (ratio %.2f, goal <= 3)\n", p1.total, product1,
                p1.total / product1);
    std::printf("  data part       %8.4f s = %6.2f x plain pass (%.4f s; goal <= 3)\n", p1.data, p1.data / plain, plain);
    std::printf("  sweeps          %8.4f s = %6.2f x bare sweeps (%.4f s; goal <= 1.5)\n", p1.sweeps, p1.sweeps / sweeps,
                sweeps);
    std::printf("  genomic block   %8.4f s = %6.2f x dsymv of order %d (%.4f s; goal <= 1.2)\n", p1.genomic,
                p1.genomic / dsymv, ng, dsymv);
    std::printf("8 threads         product %.4f s (x%.2f), data part %.4f s (x%.2f; goal >= 4), bitwise same: %s\n",
                p8.total, p1.total / p8.total, p8.data, p1.data / p8.data, same ? "yes" : "NO");
    std::printf("PCG s2step %5d iterates %s %8.2f s, %.4f s per iterate; relative residual %.2e\n", iter2,
                conv2 ? "conv." : "NOT  ", solve2, solve2 / std::max(iter2, 1), resid2);
    std::printf("SSOR s1step %5d iterates %8.2f s, %.4f s per iterate\n", iter1, solve1, solve1 / std::max(iter1, 1));
    std::printf("CHOLMOD total %.2f s (nnz(L) %.3g); s2step solve / CHOLMOD %.2f; largest difference %.2e\n", direct,
                ch.lnz, solve2 / direct, big > 0 ? err / big : 0.0);
    std::printf("peak memory       s2step %8.1f MB   s1step %8.1f MB  (ratio %.2f, goal < 1)\n", peak2, peak1,
                peak2 / peak1);
    if (sink == 0.123) std::printf(" ");
  } catch (const tavrin_exit& e) {
    std::printf("the run stopped (status %d)\n", e.status);
  }
  std::filesystem::current_path("/");
  if (temp) std::filesystem::remove_all(work);
  return 0;
}
