// Speed of the whole H-inverse run with its files (binary form), split into
// its steps, beside the dense kernels and Colleau's A22 timed alone in the
// same run:
//   - the run: markers, A22 (Colleau), G, the genomic block (inversions,
//     Delta), the writer (merge and writing, codes, summary), against dsyrk
//     of M + dpotrf/dpotri of G and of A22 + Colleau's A22. Goal: within 1.5
//     times that sum;
//   - the writer, binary and text forms, beside a plain write of the same
//     bytes (the H-inverse file and its codes file, each by one fwrite into
//     the same directory). Goal: within 1.5 times;
//   - the diagonal of H in "AFTER" beside Colleau's A22 + the dense
//     products it needs here (dpotrf/dpotri of A22, A22^-1 G and the columns
//     of K: two dgemm of order nanim22). Goal: within 2 times; the older
//     reference of Colleau + one dgemm printed beside it. "TLIKE" beside
//     "AFTER". Goal: within 3 times;
//   - the log determinant of H beside the CHOLMOD factorisation of A^11
//     alone (analysis and factorisation of the same matrix).
// Ratios are of CPU seconds of the process (all threads), the ratios of
// wall-clock seconds beside them.
//
//   bench_hinvfiles [animals genotyped markers [notlike|files]]   (default 100000 10000 5000;
//   "notlike" leaves out "TLIKE", whose solves dominate at the full size;
//   "files" stops after the writer)
#include <omp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "common/hhinverse.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/sparse_rows.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "pedigree_gen.h"
#include "relinv/relinv.h"

using namespace tvn;
using bench::now;
using bench::secs;
using bench::stamp;
using bench::tick;
using bench::timed;

namespace {

constexpr int ngen = 12;


// The run's records up to its markers: the pedigree, the NRM inverse, the
// genotyped animals (the last three generations), the marker file read.
void setup(int n, int ngeno, int p, bool need_deth) {
  reset_records();
  const bench::generated_pedigree ped = bench::generate_pedigree(n, ngen, 20240601u + n, 0.02);
  bench::load_records(ped);
  options.hinvonly = true;
  hhinverse_t& h = hhinverse;
  h.hepsil = 0.01;
  h.hlambda = 0.95;
  h.need_deth = need_deth;
  h.need_hdiag = false;
  pedigreelist.idvec.alloc(n);
  for (int i = 1; i <= n; ++i) pedigreelist.idvec(i) = 100000 + i;
  options.nrm_incore = hinv_nrm_incore();
  gen_inverses();
  std::mt19937 rng(7u + static_cast<unsigned>(n));
  std::vector<int32_t> geno;
  for (int i = (ngen - 3) * ped.per + 1; i <= n; ++i) geno.push_back(i);
  std::shuffle(geno.begin(), geno.end(), rng);
  geno.resize(std::min<size_t>(static_cast<size_t>(ngeno), geno.size()));
  std::sort(geno.begin(), geno.end());
  singlestep.itvec.alloc(n);
  singlestep.itvec.fill(1);
  for (const int32_t a : geno) singlestep.itvec(a) = 2;
  count_genos();
  renumber_genos(0);
  const int32_t n22 = singlestep.nanim22;
  singlestep.jeqkk.alloc(n22);
  for (const int32_t a : geno) singlestep.jeqkk(singlestep.ieqkk(a)) = a;
  h.nanim11r = singlestep.nanim11;
  if (!std::filesystem::exists("bench.BIN")) {
    std::mt19937_64 r2(20240611u);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> q(static_cast<size_t>(p));
    for (double& x : q) x = 0.05 + 0.9 * u(r2);
    RecWriter w("bench.BIN");
    std::vector<char> rec(4 + static_cast<size_t>(p));
    for (const int32_t a : geno) {
      const int32_t id = 100000 + a;
      std::memcpy(rec.data(), &id, 4);
      for (int j = 0; j < p; ++j)
        rec[4 + static_cast<size_t>(j)] =
            static_cast<char>((u(r2) < q[static_cast<size_t>(j)]) + (u(r2) < q[static_cast<size_t>(j)]));
      w.write(rec.data(), rec.size());
    }
    w.close();
  }
  filenames.hmmarkerfile = "bench.BIN";
  filenames.hinvfile2 = "Hinverse.BIN";
  h.how_houtput = "BIN";
  mems.nsnp = mems.msnp = p;
}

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

// The bytes of the files, written again by one fwrite each into the same
// directory: the writer's best wall time of three (again() writes the files
// once more, after they are removed untimed, as the plain writes remove
// theirs) beside that of the plain write.
void files_line(const char* form, tick t_write, const std::vector<std::string>& names,
                const std::function<tick()>& again) {
  for (int r = 0; r < 2; ++r) {
    for (const std::string& name : names) std::filesystem::remove(name);
    const tick t = again();
    if (t.wall < t_write.wall) t_write = t;
  }
  std::vector<std::vector<char>> bytes;
  size_t total = 0;
  for (const std::string& name : names) {
    std::ifstream f(name, std::ios::binary);
    bytes.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    total += bytes.back().size();
  }
  tick best{1e30, 1e30};
  for (int r = 0; r < 3; ++r) {
    const tick t = timed([&] {
      for (size_t k = 0; k < bytes.size(); ++k) {
        FILE* f = std::fopen(("plain" + std::to_string(k)).c_str(), "wb");
        std::fwrite(bytes[k].data(), 1, bytes[k].size(), f);
        std::fflush(f);
        std::fclose(f);
      }
    });
    if (t.wall < best.wall) best = t;
    for (size_t k = 0; k < bytes.size(); ++k) std::filesystem::remove("plain" + std::to_string(k));
  }
  std::printf("files %s         %s   plain write of their %zu bytes %s   ratio %.2f (wall %.2f)   (goal 1.5)\n", form,
              secs(t_write).c_str(), total, secs(best).c_str(), t_write.cpu / best.cpu, t_write.wall / best.wall);
}

// A digest of each file (64-bit FNV-1a of its bytes), printed so that the
// files of two builds can be compared from their bench output.
void digest_line(const char* what, const std::vector<std::string>& names) {
  std::printf("digest %-10s", what);
  for (const std::string& name : names) {
    std::ifstream f(name, std::ios::binary);
    uint64_t h = 1469598103934665603ull;
    std::vector<char> b(size_t{1} << 20);
    while (f.read(b.data(), static_cast<std::streamsize>(b.size())) || f.gcount() > 0) {
      for (std::streamsize k = 0; k < f.gcount(); ++k) h = (h ^ static_cast<unsigned char>(b[static_cast<size_t>(k)])) * 1099511628211ull;
    }
    std::printf("  %s %016llx", name.c_str(), static_cast<unsigned long long>(h));
  }
  std::printf("\n");
}

void run(int n, int ngeno, int p, bool tlike, bool files_only) {
  const bench::scratch_dir scratch("bench_hinvfiles");
  std::ostringstream quiet;
  set_screen(&quiet);
  hhinverse_t& h = hhinverse;

  // ---- the run, step by step
  setup(n, ngeno, p, false);
  const int32_t n22 = singlestep.nanim22;
  std::printf("animals %d  genotyped %d  markers %d  threads %d\n", n, n22, p, omp_get_max_threads());
  const tick t_mark = timed([] { get_markmatrix(); });
  std::vector<double> m(mems.xmm2.data(), mems.xmm2.data() + mems.xmm2.size());
  const tick t_a22 = timed([] { calc_a22(0); });
  const Mat<double> a22 = h.a22;
  const tick t_g = timed([] { calc_g22(); });
  Mat<double> g = h.g22;
  const tick t_h22 = timed([] { h22_arithm(); });
  // the writer changes the genomic block (A-inverse merged in) and clears
  // the genotyped animals' numbers: both kept to write the files again
  const Mat<double> g22_written = h.g22;
  const Vec<int32_t> jeqkk_written = singlestep.jeqkk;
  const auto write_files = [&] {
    h.g22 = g22_written;
    singlestep.jeqkk = jeqkk_written;
    return timed([] {
      try {
        write_hinv();
      } catch (const tavrin_exit&) {
      }
    });
  };
  const tick t_write = timed([] {
    try {
      write_hinv();
    } catch (const tavrin_exit&) {
    }
  });
  const tick t_run = t_mark + t_a22 + t_g + t_h22 + t_write;
  // the kernels alone
  std::vector<double> c(static_cast<size_t>(n22) * n22);
  const double one = 1, zero = 0;
  const tick k_syrk = timed([&] { dsyrk_("L", "N", &n22, &p, &one, m.data(), &n22, &zero, c.data(), &n22, 1, 1); });
  for (int64_t i = 1; i <= n22; ++i) g(i, i) += h.hepsil;
  const tick k_g = dense_inverse(g), k_a = dense_inverse(a22);
  const tick kernels = k_syrk + k_g + k_a + t_a22;
  std::printf("run               %s = markers %s + A22 %s + G %s + genomic block %s + files %s\n",
              secs(t_run).c_str(), secs(t_mark).c_str(), secs(t_a22).c_str(), secs(t_g).c_str(),
              secs(t_h22).c_str(), secs(t_write).c_str());
  std::printf("kernels           %s = dsyrk %s + dpotrf/dpotri G %s, A22 %s + Colleau %s\n",
              secs(kernels).c_str(), secs(k_syrk).c_str(), secs(k_g).c_str(), secs(k_a).c_str(), secs(t_a22).c_str());
  std::printf("run / kernels     %.2f   (goal 1.5)\n", t_run.cpu / kernels.cpu);

  // ---- the writer beside a plain write of its bytes
  files_line("BIN", t_write, {"Hinverse.BIN", "Hinverse.codes"}, write_files);
  digest_line("BIN", {"Hinverse.BIN", "Hinverse.codes"});
  {
    // the text form of the same run
    setup(n, ngeno, p, false);
    filenames.hinvfile2 = "Hinverse.gin";
    h.how_houtput = "GIN";
    get_markmatrix();
    calc_a22(0);
    calc_g22();
    h22_arithm();
    files_line("GIN", write_files(), {"Hinverse.gin", "Hinverse.codes"}, write_files);
    digest_line("GIN", {"Hinverse.gin", "Hinverse.codes"});
  }
  if (files_only) {
    set_screen(nullptr);
    unit_close_all();
    reset_records();
    return;
  }

  // ---- the diagonal of H, "AFTER": on the modified G and A22 of a fresh run
  setup(n, ngeno, p, false);
  get_markmatrix();
  calc_a22(0);
  calc_g22();
  h.need_hdiag = true;
  h.how_hdiag = "AFTER";
  g = h.g22;
  for (int64_t i = 1; i <= n22; ++i) g(i, i) += h.hepsil;
  for (int64_t j = 1; j <= n22; ++j)
    for (int64_t i = 1; i <= n22; ++i) g(i, j) = 0.95 * g(i, j) + 0.05 * a22(i, j);
  h.g22 = g;
  const tick t_after = timed([] { get_hdiag_leg(); });
  digest_line("AFTER", {"Hinverse.hdiags"});
  const tick k_gemm = timed([&] {
    gemm_tiled(false, false, n22, n22, n22, 1.0, g.data(), n22, a22.data(), n22, 0.0, c.data(), n22);
  });
  const tick ref = t_a22 + k_a + k_gemm + k_gemm;
  std::printf("H diagonal AFTER  %s   Colleau %s + dpotrf/dpotri A22 %s + 2 dgemm %s   ratio %.2f (wall %.2f)   (goal 2)\n",
              secs(t_after).c_str(), secs(t_a22).c_str(), secs(k_a).c_str(), secs(k_gemm).c_str(),
              t_after.cpu / ref.cpu, t_after.wall / ref.wall);
  std::printf("                  against Colleau + one dgemm: ratio %.2f (wall %.2f)\n",
              t_after.cpu / (t_a22 + k_gemm).cpu, t_after.wall / (t_a22 + k_gemm).wall);

  // ---- "TLIKE"
  if (tlike) {
    setup(n, ngeno, p, false);
    get_markmatrix();
    h.need_hdiag = true;
    h.how_hdiag = "TLIKE";
    const tick t_tlike = timed([] {
      try {
        get_hdiag_leg();
      } catch (const tavrin_exit&) {
      }
    });
    std::printf("H diagonal TLIKE  %s   ratio to AFTER %.2f (wall %.2f)   (goal 3)   to Colleau + dgemm %.2f\n",
                secs(t_tlike).c_str(), t_tlike.cpu / t_after.cpu, t_tlike.wall / t_after.wall,
                t_tlike.cpu / (t_a22 + k_gemm).cpu);
    digest_line("TLIKE", {"Hinverse.hdiags"});
  }

  // ---- the log determinant beside the factorisation alone
  setup(n, ngeno, p, true);
  const tick t_det = timed([] { pardiso_deta11(); });
  count_ainv(1, -1, numbers.nanim);
  get_a11(1, -1);
  const linked_list_t& l = linked_list;
  const csr_view a11 = csr_of(singlestep.nanim11, singlestep.nanim11, l.ifirst, l.ivcol, l.zhz);
  sparse_cholesky f;
  const tick t_fact = timed([&] {
    f.analyse(a11, "A^11");
    f.factorise(a11);
  });
  std::printf("log det A^11      %s   CHOLMOD factorisation alone %s   ratio %.2f\n", secs(t_det).c_str(),
              secs(t_fact).c_str(), t_det.cpu / t_fact.cpu);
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
  try {
    const std::string mode = argc > 4 ? argv[4] : "";
    run(n, ng, p, mode != "notlike" && mode != "files", mode == "files");
  } catch (const tavrin_exit& e) {
    std::printf("stopped with status %d\n", e.status);
    return 1;
  }
  return 0;
}
