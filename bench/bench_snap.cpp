// The SNP-by-SNP analysis ("--snap") on a generated animal model against
// the one factorisation of its base equations and against CHOLMOD's
// factorisation of the same base equations, in one run:
//   - the base: build of the equations and our supernodal factorisation
//     (what the analysis does once);
//   - CHOLMOD (its own ordering, supernodal) on the leading block of the
//     equations without the SNP rows, the base equations;
//   - per SNP, from the whole analysis (snp_vireri on every SNP of the
//     count file: (its time - the base) / SNPs), and a breakdown on the
//     first SNPs: the count line, the data pass, the forward elimination
//     and the small solve.
//
//   bench_snap [-a animals] [-s snps] [-b breakdown] [-w workdir]
//
// Defaults: 10^5 animals (one record each; herd and sex fixed, the SNP
// covariable, the animal effect with the NRM of bench/mme_gen.h), 10^4
// SNPs, a breakdown over the first 200. The data, pedigree, parameter
// file and count file (one line of a digit per animal per SNP) are written
// into the work directory (default a fresh one in /tmp, removed at the
// end) and taken through the set-up of a run. One thread throughout.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/storage_setup.h"
#include "bench_clock.h"
#include "cholmod_logdet.h"
#include "common/blasthreads.h"
#include "common/estimates.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/records.h"
#include "common/runoptions.h"
#include "common/snp_analyses.h"
#include "common/sparse.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "covariance/covinv.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "mme_gen.h"
#include "ordering/ordering.h"
#include "recode/recode.h"
#include "snp/counts.h"
#include "snp/snp.h"
#include "snp/snprows.h"

using namespace tvn;

namespace {

using bench::now;

void write_files(const std::filesystem::path& d, const bench::mme_shape& s, int32_t nsnp) {
  const bench::mme_pedigree p = bench::make_pedigree(s);
  bench::write_pedigree(d / "ped.dat", p);
  std::mt19937 rng(4711u);
  std::normal_distribution<double> e(0, 1);
  {
    std::ofstream f(d / "data.dat");
    char buf[128];
    for (int32_t a = 1; a <= s.nanim; ++a) {
      std::snprintf(buf, sizeof buf, "%.4f %d %d %d %d\n", 10 + e(rng), a, p.herd[a], 1 + p.male[a], 1 + a % 3);
      f << buf;
    }
  }
  {
    std::ofstream f(d / "tavrin.par");
    f << "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd " << s.nherd << "\n  sex 2\n  snp\nEND\n"
      << "MODEL\n  FIX herd\n  FIX sex\n  COV snp(1)\n  RAN animal NRM\n  TR y\nEND\n"
      << "VAR residual 1\n  2.0\nVAR animal 1\n  1.0\nSPECIAL\n  SNPEFF snp(1)\nEND\n";
  }
  // counts of each SNP drawn at an allele frequency of its own
  std::ofstream f(d / "SNPCounts.dat");
  std::uniform_real_distribution<double> u(0, 1);
  std::string line(static_cast<size_t>(s.nanim) + 1, '\n');
  for (int32_t k = 0; k < nsnp; ++k) {
    const double q = 0.05 + 0.45 * u(rng);
    for (int32_t a = 0; a < s.nanim; ++a)
      line[static_cast<size_t>(a)] = static_cast<char>('0' + (u(rng) < q) + (u(rng) < q));
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
}

struct chol_result {
  double factorise = 0, lnz = 0, logdet = 0;
};

// CHOLMOD on the leading n1 x n1 block of the equations held in sp (built,
// not factorised), its own ordering, supernodal.
chol_result cholmod_base(const factor_t& sp, int32_t n1) {
  std::vector<int64_t> colp(static_cast<size_t>(n1) + 1, 0);
  std::vector<int64_t> rows;
  std::vector<double> vals;
  for (int32_t c = 1; c <= n1; ++c) {
    colp[static_cast<size_t>(c - 1)] = static_cast<int64_t>(rows.size());
    rows.push_back(c - 1);
    vals.push_back(sp.dia(c));
    const int64_t p0 = sp.ixvec1(c), p1 = sp.ixvec1(c + 1), shift = sp.ixvec2(c) - p0;
    for (int64_t p = p0; p < p1; ++p) {
      const int32_t r = sp.ixsub(shift + p);
      if (r > n1) break;
      if (sp.xspars(p) == 0.0) continue;  // fill of our pattern, not an element
      rows.push_back(r - 1);
      vals.push_back(sp.xspars(p));
    }
  }
  colp[static_cast<size_t>(n1)] = static_cast<int64_t>(rows.size());
  cholmod_common cc;
  cholmod_l_start(&cc);
  cc.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_sparse* A = cholmod_l_allocate_sparse(n1, n1, rows.size(), 1, 1, -1, CHOLMOD_REAL, &cc);
  std::copy(colp.begin(), colp.end(), static_cast<SuiteSparse_long*>(A->p));
  std::copy(rows.begin(), rows.end(), static_cast<SuiteSparse_long*>(A->i));
  std::copy(vals.begin(), vals.end(), static_cast<double*>(A->x));
  const blas_one_thread one;
  cholmod_factor* L = cholmod_l_analyze(A, &cc);
  chol_result r;
  r.lnz = cc.lnz;
  double best = 1e300;
  for (int k = 0; k < 3; ++k) {
    const double t0 = now();
    cholmod_l_factorize(A, L, &cc);
    best = std::min(best, now() - t0);
  }
  r.factorise = best;
  r.logdet = bench::logdet_cholmod(L, n1);
  cholmod_l_free_factor(&L, &cc);
  cholmod_l_free_sparse(&A, &cc);
  cholmod_l_finish(&cc);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bench::mme_shape shape;
  shape.nanim = 100000;
  int32_t nsnp = 10000, nbreak = 200;
  std::filesystem::path work;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-a" && i + 1 < argc) shape.nanim = std::atoi(argv[++i]);
    else if (a == "-s" && i + 1 < argc) nsnp = std::atoi(argv[++i]);
    else if (a == "-b" && i + 1 < argc) nbreak = std::atoi(argv[++i]);
    else if (a == "-w" && i + 1 < argc) work = argv[++i];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool own = work.empty();
  if (own) {
    char tmpl[] = "/tmp/bench_snap.XXXXXX";
    work = mkdtemp(tmpl);
  }
  double t0 = now();
  write_files(work, shape, nsnp);
  std::printf("== %d animals, %d SNPs: files written in %.1f s\n", shape.nanim, nsnp, now() - t0);
  const auto back = std::filesystem::current_path();
  std::filesystem::current_path(work);
  std::ostringstream quiet;
  try {
    reset_records();
    unit_close_all();
    set_screen(&quiet);
    options.batchrun = true;
    command_args = {"--snap", "--threads1"};
    start_clocks();
    runoptions();
    int32_t threads = 1;
    set_threads(threads);
    t0 = now();
    test::set_up_to_storage();
    const double setup = now() - t0;
    auto& s = snp_analyses;
    const int32_t n = numbers.nsrow, n1 = s.nsrow1;

    // the base: covariance inverses, build and factorisation, as the analysis does once
    bool invalid = false, redo = false;
    int32_t kcurr = 0;
    rinverse(estimates.parvec.data(), estimates.nparm, 0, invalid);
    g_inverse(estimates.parvec.data(), estimates.nparm, 0, kcurr, invalid);
    t0 = now();
    build_mmm(redo, invalid);
    const double build = now() - t0;
    const factor_t built = sparse;  // for CHOLMOD
    double factorise = 1e300;
    for (int k = 0; k < 3; ++k) {
      sparse.dia = built.dia;
      sparse.xspars = built.xspars;
      t0 = now();
      jvgsfct_right_nodes(n, sparse);
      factorise = std::min(factorise, now() - t0);
    }
    double logdet = 0;
    for (int32_t i = 1; i <= n1; ++i) logdet += 2 * std::log(sparse.dia(i));
    const chol_result chol = cholmod_base(built, n1);

    // the breakdown on the first SNPs
    const snp_layout_t lay = snp_layout(s);
    l11_t l11;
    l11.f = &sparse;
    l11.n = n1;
    std::vector<double> t1(static_cast<size_t>(n1));
    for (int32_t i = 1; i <= n1; ++i) t1[static_cast<size_t>(i - 1)] = sparse.xrhs(i);
    forward_l11(l11, t1.data());
    s.xdense.alloc_b(Bounds{1, s.nsrow2}, Bounds{n1 + 1, s.nsrow2});
    alloc_qhq(numbers.maxnrgg);
    t0 = now();
    snp_kernel_t kern;
    snp_kernel(kern, s, lay, sparse, randomvars, residualvars, ddvecs, int64_t{1} << 33);
    const double t_kernel = now() - t0;
    const snp_kernel_t no_kernel;
    check_snpcounts(s);
    allelcounts_t counts;
    setup_allelcounts(counts, s, numbers.nsubject);
    double t_read = 0, t_pass = 0, t_fwd = 0, t_small = 0, t_data = 0, sum = 0;
    int32_t done = 0;
    for (; done < std::min(nbreak, nsnp); ++done) {
      int32_t nread = 0;
      double a = now();
      get_allelcounts(counts, s, 1, nread);
      double b = now();
      t_read += b - a;
      if (done < 20) {
        // the same rows from a pass over the data, as without the kernel
        build_mmm_part(s, lay, no_kernel, sparse, randomvars, residualvars, ddvecs);
        a = now();
        t_data += a - b;
        b = a;
      }
      build_mmm_part(s, lay, kern, sparse, randomvars, residualvars, ddvecs);
      a = now();
      t_pass += a - b;
      complete_cholfact(s, l11);
      b = now();
      t_fwd += b - a;
      const double* l = &s.xdense(1, s.nsrow2);
      double ll = 0, tl = 0;
      for (int32_t i = 0; i < n1; ++i) {
        ll += l[i] * l[i];
        tl += t1[static_cast<size_t>(i)] * l[i];
      }
      sum += (sparse.xrhs(s.nsrow2) - tl) / (s.xdense(s.nsrow2, s.nsrow2) - ll);
      t_small += now() - b;
      ++s.mqtl;
    }
    counts.text.close();

    // the whole analysis
    reset_records();
    unit_close_all();
    command_args = {"--snap", "--threads1"};
    runoptions();
    set_threads(threads);
    test::set_up_to_storage();
    t0 = now();
    try {
      snp_vireri();
    } catch (const tavrin_exit& e) {
      if (e.status != 0) throw;
    }
    const double whole = now() - t0;
    set_screen(nullptr);
    const double base = build + factorise;
    const double per_snp = (whole - base) / nsnp;
    const double brk = (t_read + t_pass + t_fwd + t_small) / std::max(done, 1);
    std::printf("set-up of the run (not timed against): %.1f s; %d base equations, nnz(L) %lld\n", setup, n1,
                static_cast<long long>(sparse.maxlnz));
    std::printf("base: build %.3f s, supernodal factorisation %.3f s; CHOLMOD factorisation %.3f s (nnz(L) %.3g)\n",
                build, factorise, chol.factorise, chol.lnz);
    std::printf("log det of the base equations: ours %.10g, CHOLMOD %.10g\n", logdet, chol.logdet);
    std::printf("whole analysis of %d SNPs: %.1f s, %.4f s per SNP\n", nsnp, whole, per_snp);
    std::printf("kernel of the SNP rows: %.3f s once, %lld terms\n", t_kernel, static_cast<long long>(kern.terms.size()));
    std::printf("breakdown over %d SNPs, per SNP: count line %.5f s, rows from the kernel %.5f s (a pass over "
                "the data instead: %.5f s), forward elimination %.5f s, small solve %.6f s (total %.4f s; mean "
                "estimate %.3g)\n",
                done, t_read / done, t_pass / done, t_data / std::min(done, 20), t_fwd / done, t_small / done, brk,
                sum / done);
    std::printf("RATIO per SNP with a pass over the data / base factorisation: %.3f\n",
                (brk - t_pass / done + t_data / std::min(done, 20)) / factorise);
    std::printf("RATIO per SNP / base factorisation: %.3f (/ build + factorisation %.3f)\n", per_snp / factorise,
                per_snp / base);
    std::printf("RATIO per SNP / CHOLMOD factorisation of the base equations: %.3f\n", per_snp / chol.factorise);
    std::printf("RATIO forward elimination / CHOLMOD factorisation: %.3f\n", t_fwd / done / chol.factorise);
  } catch (const tavrin_exit& e) {
    set_screen(nullptr);
    std::printf("the run stopped (status %d)\n%s\n", e.status, quiet.str().substr(quiet.str().size() > 3000 ? quiet.str().size() - 3000 : 0).c_str());
  }
  std::filesystem::current_path(back);
  if (own) std::filesystem::remove_all(work);
  return 0;
}
