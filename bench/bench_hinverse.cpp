// Speed of the H-inverse run up to its files, split into its steps, each
// beside the dense kernels it rests on, timed alone in the same run:
//   - the marker input (get_markmatrix of a 1-byte ".BIN" file) beside a
//     plain read of the same file into doubles;
//   - A22 (calc_a22) or A22-inverse (aa22inv_indirect);
//   - G (calc_g22: centring, product, mirror, means) beside the bare dsyrk
//     of the same M;
//   - the genomic block h22_arithm, and on copies of the same matrices its
//     steps one by one: the modifications (beta G + alpha J, epsilon, the
//     blend with A22), the inversions, the subtraction, the group terms;
//     beside dpotrf + dpotri of G and of A22 (one thread, as the run
//     inverts), for "FULLINV" with "COLLEAU" and "INDIREC", "WOODBUR",
//     "MISZTAL", and "FULLINV" with 10 phantom groups.
// Goals: modifications, subtraction, copies and bookkeeping (h22_arithm
// less its inversions) at most 20 % of the dense kernels; the group terms
// at most 10 %. Times are wall-clock and CPU seconds of the process (all
// threads); the ratios are of CPU seconds, which a shared machine disturbs
// less.
//
//   bench_hinverse [animals genotyped markers]   (default 100000 10000 5000)
//
// The genotyped animals are drawn from the last three of 12 generations of
// the pedigree of pedigree_gen.h. The thread count is OMP_NUM_THREADS. The
// files are written in a fresh directory below /tmp and removed at the end.
#include <omp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_scratch.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree_gen.h"
#include "relinv/relinv.h"
#include "relinv/relinv.h"

using namespace tvn;
using bench::now;
using bench::secs;
using bench::stamp;
using bench::tick;
using bench::timed;

namespace {

struct config_t {
  const char* name;
  const char* form;
  const char* how;
  int groups;
};

constexpr int ngen = 12;

tick better(const tick& a, const tick& b) { return a.cpu <= b.cpu ? a : b; }
double pct(const tick& a, const tick& b) { return 100 * a.cpu / b.cpu; }

// The marker file of the genotyped animals (IDs of the pedigree records).
void write_markers(const std::vector<int32_t>& geno, int p, std::vector<int8_t>& counts) {
  std::mt19937_64 rng(20240611u);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> q(static_cast<size_t>(p));
  for (double& x : q) x = 0.05 + 0.9 * u(rng);
  counts.assign(geno.size() * static_cast<size_t>(p), 0);
  RecWriter w("bench.BIN");
  std::vector<char> rec(4 + static_cast<size_t>(p));
  for (size_t i = 0; i < geno.size(); ++i) {
    const int32_t id = 100000 + geno[i];
    std::memcpy(rec.data(), &id, 4);
    for (int j = 0; j < p; ++j) {
      const int8_t k = static_cast<int8_t>((u(rng) < q[static_cast<size_t>(j)]) + (u(rng) < q[static_cast<size_t>(j)]));
      rec[4 + static_cast<size_t>(j)] = static_cast<char>(k);
      counts[i * static_cast<size_t>(p) + static_cast<size_t>(j)] = k;
    }
    w.write(rec.data(), rec.size());
  }
  w.close();
}

// The plain read: the whole file, then its counts into doubles in row order.
tick plain_read(size_t n, int p) {
  const tick t = stamp();
  std::ifstream f("bench.BIN", std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<double> out(n * static_cast<size_t>(p));
  const size_t rec = 8 + 4 + static_cast<size_t>(p);
  for (size_t i = 0; i < n && (i + 1) * rec <= all.size(); ++i)
    for (int j = 0; j < p; ++j)
      out[i * static_cast<size_t>(p) + static_cast<size_t>(j)] = static_cast<int8_t>(all[i * rec + 8 + static_cast<size_t>(j)]);
  const tick s = stamp() - t;
  if (out[0] == 12345) std::printf("-");
  return s;
}

// dpotrf + dpotri of a copy of x in one thread, as invrt_x22 inverts.
tick dense_inverse(const Mat<double>& x) {
  std::vector<double> a(x.data(), x.data() + x.size());
  const int n = static_cast<int>(x.extent(1));
  blas_one_thread one;
  int info = 0;
  return timed([&] {
    dpotrf_("L", &n, a.data(), &n, &info, 1);
    dpotri_("L", &n, a.data(), &n, &info, 1);
  });
}

// dsyrk of a copy of the n x p matrix m on the threads of the run.
tick dense_syrk(const std::vector<double>& m, int n, int p) {
  std::vector<double> c(static_cast<size_t>(n) * n);
  const double one = 1, zero = 0;
  return timed([&] { dsyrk_("L", "N", &n, &p, &one, m.data(), &n, &zero, c.data(), &n, 1, 1); });
}

void run(int n, int ngeno, int p, const config_t& cfg) {
  const bench::scratch_dir scratch("bench_hinverse");
  reset_records();
  std::ostringstream quiet;
  set_screen(&quiet);
  const bench::generated_pedigree ped = bench::generate_pedigree(n, ngen, 20240601u + n, 0.02);
  bench::load_records(ped);
  options.hinvonly = true;
  hhinverse_t& h = hhinverse;
  h.apy_form = cfg.form;
  h.how_a22 = cfg.how;
  const bool wood = h.apy_form == "WOODBUR", apy = is_apy_form(h.apy_form);
  h.hepsil = 0.01;
  h.hlambda = wood ? 1.0 : 0.95;
  h.halpha = wood ? 0.0 : -9;
  h.need_gmeans = !wood;
  h.htau = 1.1;
  h.homega = 0.9;
  pedigreelist.idvec.alloc(n);
  for (int i = 1; i <= n; ++i) pedigreelist.idvec(i) = 100000 + i;
  options.nrm_incore = hinv_nrm_incore();
  gen_inverses();
  // genotyped animals in the last three generations; the APY core the first 30 %
  std::mt19937 rng(7u + static_cast<unsigned>(n));
  std::vector<int32_t> geno;
  for (int i = (ngen - 3) * ped.per + 1; i <= n; ++i) geno.push_back(i);
  std::shuffle(geno.begin(), geno.end(), rng);
  geno.resize(std::min<size_t>(static_cast<size_t>(ngeno), geno.size()));
  std::sort(geno.begin(), geno.end());
  singlestep.itvec.alloc(n);
  singlestep.itvec.fill(1);
  for (size_t k = 0; k < geno.size(); ++k) singlestep.itvec(geno[k]) = apy && k % 10 < 3 ? 3 : 2;
  count_genos();
  renumber_genos(0);
  const int32_t n22 = singlestep.nanim22;
  singlestep.jeqkk.alloc(n22);
  for (int32_t a : geno) singlestep.jeqkk(singlestep.ieqkk(a)) = a;
  h.nanim11r = singlestep.nanim11;
  if (cfg.groups > 0) {
    geneticgroups_t& gg = geneticgroups;
    gg.ggphantoms = true;
    gg.nggroups = cfg.groups;
    gg.ggscale = 1000;
    gg.gprops_all.alloc(cfg.groups, n);
    std::uniform_real_distribution<double> u(0, 1);
    for (int k = 1; k <= n; ++k) {
      double s = 0;
      for (int g = 1; g <= cfg.groups; ++g) s += gg.gprops_all(g, k) = u(rng);
      for (int g = 1; g <= cfg.groups; ++g) gg.gprops_all(g, k) /= s;
    }
  }
  std::printf("\n%s: animals %d  genotyped %d  markers %d  threads %d\n", cfg.name, n, n22, p,
              omp_get_max_threads());

  // ---- marker input
  std::vector<int8_t> counts;
  write_markers(geno, p, counts);
  filenames.hmmarkerfile = "bench.BIN";
  mems.nsnp = mems.msnp = p;
  const tick t_plain = plain_read(geno.size(), p);
  const tick t_mark = timed([] { get_markmatrix(); });
  std::vector<double> m(mems.xmm2.data(), mems.xmm2.data() + mems.xmm2.size());
  std::printf("marker input      %s   plain read %s   ratio %.2f\n", secs(t_mark).c_str(), secs(t_plain).c_str(),
              t_mark.cpu / t_plain.cpu);

  // ---- A22 or its inverse, G
  const bool colleau = h.how_a22 == "COLLEAU";
  const tick t_a22 = timed([&] {
    if (colleau) calc_a22(0);
    else aa22inv_indirect();
  });
  std::printf("%-17s %s\n", colleau ? "A22 (Colleau)" : "A22-inverse", secs(t_a22).c_str());
  const tick t_syrk = dense_syrk(m, n22, p);
  if (!wood) {
    const tick t_g = timed([] { calc_g22(); });
    std::printf("G                 %s   dsyrk      %s   ratio %.2f\n", secs(t_g).c_str(), secs(t_syrk).c_str(),
                t_g.cpu / t_syrk.cpu);
  }
  m.clear();
  m.shrink_to_fit();

  // ---- the dense kernels alone: the inversions of G and of A22
  Mat<double> a22_dense;
  if (colleau && h.a22.allocated()) {
    a22_dense = h.a22;
  } else if (colleau) {  // in APY parts: A22 again, in full, for the reference
    const std::string f = h.apy_form;
    h.apy_form = "FULLINV";
    Mat<double> core = h.a22core;
    Vec<double> diag = h.a22diag;
    h.a22core.clear();
    h.a22diag.clear();
    calc_a22(0);
    a22_dense = h.a22;
    h.a22.clear();
    h.a22core = core;
    h.a22diag = diag;
    h.apy_form = f;
  } else {
    a22_dense = h.a22inv;
  }
  Mat<double> g_copy = h.g22;  // full unless in APY parts
  Mat<double> gcore = h.g22core;
  Vec<double> gdiag = h.g22diag;
  if (!g_copy.allocated()) {  // a positive definite stand-in of G's order for the kernel
    g_copy = a22_dense;
  }
  for (int64_t i = 1; i <= n22; ++i) g_copy(i, i) += h.hepsil;
  // the better of two timings each: the machine is shared
  const tick k_g = better(dense_inverse(g_copy), dense_inverse(g_copy));
  const tick k_a = better(dense_inverse(a22_dense), dense_inverse(a22_dense));
  const tick kernels = k_g + k_a;
  std::printf("dense kernels     dpotrf+dpotri G %s, A22 %s\n", secs(k_g).c_str(), secs(k_a).c_str());

  // ---- the genomic block, whole
  const Mat<double> a_copy = colleau ? h.a22 : h.a22inv;
  const tick t_h22 = timed([] { h22_arithm(); });
  std::printf("h22_arithm        %s   kernels    %s   h22_arithm less the kernels: %5.1f %% of them%s\n",
              secs(t_h22).c_str(), secs(kernels).c_str(), pct(t_h22 - kernels, kernels),
              wood || apy ? " (kernels of the full inverse it replaces)" : "");

  // ---- its steps one by one on copies (full forms)
  if (!wood && !apy) {
    h.g22 = g_copy;
    for (int64_t i = 1; i <= n22; ++i) h.g22(i, i) -= h.hepsil;  // the raw G again
    if (colleau) {
      h.a22 = a_copy;
      h.a22_content = "A22";
    } else {
      h.a22 = a_copy;  // A22 from its inverse, as step 1 does
      invrt_x22(h.a22, 3, "a22", h.deta22);
      mirror_lower(h.a22);
      h.a22inv = a_copy;
    }
    h.halpha = -9;
    const tick t_mod = timed([&] {
      g22_plusj();
      for (int64_t i = 1; i <= n22; ++i) h.g22(i, i) += h.hepsil;
      g22_add_lambda22();
    });
    const tick t_ig = timed([&] {
      invrt_x22(h.g22, 3, "g22", h.detg22);
      for (double& v : h.g22) v *= h.htau;
    });
    Mat<double>& x = colleau ? h.a22 : h.a22inv;
    const tick t_ia = timed([&] {
      if (colleau) invrt_x22(x, 3, "a22", h.deta22);
      for (double& v : x) v *= h.homega;
    });
    const bool groups = geneticgroups.ggphantoms;
    geneticgroups.ggphantoms = false;
    const tick t_sub = timed([&] { g22minusa22(x); });
    tick t_grp;
    if (groups) {
      geneticgroups.ggphantoms = true;
      t_grp = timed([] { phantom_ggrps(nullptr); });
    }
    std::printf("steps             modifications %s (%5.1f %%), inversions %s + %s (%5.1f %%),\n"
                "                  subtraction %s (%5.1f %%)",
                secs(t_mod).c_str(), pct(t_mod, kernels), secs(t_ig).c_str(), secs(t_ia).c_str(),
                pct(t_ig + t_ia, kernels), secs(t_sub).c_str(), pct(t_sub, kernels));
    if (groups) std::printf(", group terms %s (%5.1f %%)", secs(t_grp).c_str(), pct(t_grp, kernels));
    std::printf("   (%% of the CPU seconds of the kernels)\n");
  }
  std::fflush(stdout);
  set_screen(nullptr);
  unit_close_all();
  reset_records();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int ng = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int p = argc > 3 ? std::atoi(argv[3]) : 5000;
  const config_t configs[] = {{"FULLINV COLLEAU", "FULLINV", "COLLEAU", 0},
                              {"FULLINV INDIREC", "FULLINV", "INDIREC", 0},
                              {"WOODBUR COLLEAU", "WOODBUR", "COLLEAU", 0},
                              {"MISZTAL COLLEAU", "MISZTAL", "COLLEAU", 0},
                              {"FULLINV COLLEAU, 10 phantom groups", "FULLINV", "COLLEAU", 10}};
  try {
    for (const config_t& c : configs) run(n, ng, p, c);
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  return 0;
}
