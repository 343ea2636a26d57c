// Back-solving of SNP effects (s1sgwas on the dense equations) against one
// dgemm of an N x N by N x m product in the same run: Gamma Z and the
// variances each cost about that product, so the goal is at most 3 times.
//
//   bench_backsolve [-n genotyped animals] [-m snps] [-w workdir]
//
// Defaults: 5000 animals, 50000 SNPs (the marker matrix alone is 2 GB).
// Every animal is genotyped and the general inverse of the animal effect
// is held in core (no G file is read); the inverse coefficient matrix is
// a dense positive definite matrix of the animal equations and a mean. The
// threads are those of the run for both.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench_clock.h"
#include "common/densemme.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/records.h"
#include "common/s1stepbacksol.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/times.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "snp/snp.h"

using namespace tvn;

int main(int argc, char** argv) {
  int n = 5000, m = 50000;
  std::string work;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "-n") n = std::atoi(argv[i + 1]);
    else if (a == "-m") m = std::atoi(argv[i + 1]);
    else if (a == "-w") work = argv[i + 1];
  }
  const bool own = work.empty();
  if (own) {
    char tmpl[] = "/tmp/bench_backsolve.XXXXXX";
    work = mkdtemp(tmpl);
  }
  std::filesystem::current_path(work);
  reset_records();
  options.batchrun = true;
  options.verbose = true;  // the timing lines of the steps
  times.rate = 1000000;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> cnt(0, 2);
  std::uniform_real_distribution<double> u(-0.01, 0.01);

  // the reference: one dgemm of N x N by N x m
  double t_ref = 0;
  {
    std::vector<double> a(static_cast<size_t>(n) * n), b(static_cast<size_t>(n) * m), c(static_cast<size_t>(n) * m);
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = cnt(rng) - 1.0;
    const double one = 1.0, zero = 0.0;
    const double t0 = bench::now();
    dgemm_("N", "N", &n, &m, &n, &one, a.data(), &n, b.data(), &n, &zero, c.data(), &n, 1, 1);
    t_ref = bench::now() - t0;
  }

  // the records of a finished dense run: mean + n animals
  const int ne = n + 1;
  options.s1step_gwas = true;
  options.dense_mme = true;
  options.rnsol_head = true;
  solutions.solserrors = true;
  model.anal_type = 1;
  numbers.nq = 1;
  numbers.nsrow = ne + 1;
  model.krfit.alloc(1);
  model.krfit.fill(1);
  model.cov.alloc_b(Bounds{1, 3}, Bounds{0, 1});
  model.cov.fill(0.0);
  model.cov(1, 1) = 1.0;
  mudmap.rn_start.alloc(1);
  mudmap.rn_start(1) = 1;
  levels.rn_nlev.alloc(1);
  levels.rn_nlev(1) = n;
  orders.ieqnew.alloc(ne);
  for (int i = 1; i <= ne; ++i) orders.ieqnew(i) = i;
  s1stepbacksol.krndback = 1;
  solutions.solns.alloc_b(Bounds{0, ne});
  for (int i = 1; i <= ne; ++i) solutions.solns(i) = u(rng);
  densemme.zhzfull.alloc(ne + 1, ne + 1);
  for (int j = 1; j <= ne; ++j)
    for (int i = j; i <= ne; ++i) densemme.zhzfull(i, j) = i == j ? 0.5 : u(rng) * 0.01;
  numbers.nanim = n;
  singlestep.itvec.alloc(n);
  singlestep.itvec.fill(2);
  singlestep.nanim22 = n;
  singlestep.nanim11 = 0;
  geninverse.gincore.alloc(1);
  geninverse.gincore(1) = true;
  geninverse.ginno_den.alloc(1);
  geninverse.ginno_den(1) = 1;
  geninverse.ggincore.alloc(static_cast<int64_t>(n) * (n + 1) / 2, 1);
  int64_t at = 1;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) geninverse.ggincore(at++, 1) = i == j ? 2.0 : u(rng);
  mems.nsnp = m;
  mems.xmm2.alloc(n, m);
  hhinverse.fvec.alloc(m);
  hhinverse.fvec.fill(0.5);
  for (auto& x : mems.xmm2) x = cnt(rng) - 1.0;
  hhinverse.ss_denom = 1.0 / (0.5 * m);
  hhinverse.hlambda = 1.0;
  replace_text_file(filenames.hmmarkerfile, "0\n");

  const double t0 = bench::now();
  s1sgwas();
  const double t_back = bench::now() - t0;
  std::printf("back-solving: %d genotyped animals, %d SNPs\n", n, m);
  std::printf("  dgemm N x N by N x m   %10.2f s\n", t_ref);
  std::printf("  back-solving (total)   %10.2f s   ratio %.2f (goal <= 3)\n", t_back, t_back / t_ref);
  unit_close_all();
  if (own) std::filesystem::remove_all(work);
  return 0;
}
