// Speed of the marker input and of the genomic relationship matrix, each
// beside a reference on the same input in the same run:
//   - get_markmatrix of a ".BIN" (1-byte) and a ".dat" (text) marker file
//     beside a plain sequential read of the same file into a row-major array
//     of the same doubles (no checks, no scattering into columns);
//   - calc_g22 (centring, product, mirror, means) beside the bare dsyrk of
//     the same M, on 1 and 8 threads;
//   - our read of the ".BIN" form, "YANG" centring with observed frequencies
//     and calc_g22 beside plink2 --make-rel square bin on the same counts as
//     a PLINK 1 binary file set, with the largest difference of the two
//     matrices relative to the largest element.
//
//   bench_genomic [animals [markers [plink2 threads]]]   (default 10000 50000 8)
//
// The files are written in a fresh directory below /tmp and removed at the
// end. Needs plink2 on the PATH for the last part (skipped without it).
#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/hhinverse.h"
#include "common/mems.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"

extern char** environ;

using namespace tvn;

namespace {

using bench::now;
using bench::reset_peak;
using bench::rss_mb;

void set_threads_to(int t) {
  omp_set_num_threads(t);
  openblas_set_num_threads(t);
  omp_set_num_threads(t);
}

// Counts, row-major: animal i, marker j at c[i * p + j]; no marker monomorphic.
std::vector<int8_t> draw_counts(int n, int p) {
  std::vector<int8_t> c(static_cast<size_t>(n) * p);
  std::mt19937_64 rng(20240611u);
  std::uniform_real_distribution<double> u(0, 1);
  for (int j = 0; j < p; ++j) {
    const double q = 0.05 + 0.9 * u(rng);
    int first = -1;
    bool same = true;
    for (int i = 0; i < n; ++i) {
      const int k = (u(rng) < q) + (u(rng) < q);
      c[static_cast<size_t>(i) * p + j] = static_cast<int8_t>(k);
      if (first < 0) first = k;
      same = same && k == first;
    }
    if (same) c[static_cast<size_t>(j)] = static_cast<int8_t>(first == 2 ? 1 : first + 1);
  }
  return c;
}

void write_files(const std::vector<int8_t>& c, int n, int p) {
  {
    RecWriter w("bench.BIN");
    std::vector<char> rec(4 + static_cast<size_t>(p));
    for (int i = 0; i < n; ++i) {
      const int32_t id = i + 1;
      std::memcpy(rec.data(), &id, 4);
      std::memcpy(rec.data() + 4, &c[static_cast<size_t>(i) * p], static_cast<size_t>(p));
      w.write(rec.data(), rec.size());
    }
    w.close();
  }
  {
    TextOut out("bench.dat");
    std::string line;
    for (int i = 0; i < n; ++i) {
      line = std::to_string(i + 1);
      for (int j = 0; j < p; ++j) {
        line += ' ';
        line += static_cast<char>('0' + c[static_cast<size_t>(i) * p + j]);
      }
      line += '\n';
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    out.close();
  }
  // PLINK 1 binary set, SNP-major: 2 copies of A1 -> 00, 1 -> 10, 0 -> 11
  {
    TextOut bed("bench.bed");
    const char magic[3] = {0x6c, 0x1b, 0x01};
    bed.write(magic, 3);
    const size_t nb = (static_cast<size_t>(n) + 3) / 4;
    std::vector<unsigned char> b(nb);
    for (int j = 0; j < p; ++j) {
      std::fill(b.begin(), b.end(), 0);
      for (int i = 0; i < n; ++i) {
        const int k = c[static_cast<size_t>(i) * p + j];
        const unsigned code = k == 2 ? 0u : k == 1 ? 2u : 3u;
        b[static_cast<size_t>(i) / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
      }
      bed.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(nb));
    }
    bed.close();
    TextOut bim("bench.bim"), fam("bench.fam");
    for (int j = 0; j < p; ++j) bim << "1\tsnp" << j + 1 << "\t0\t" << j + 1 << "\tA\tC\n";
    for (int i = 0; i < n; ++i) fam << i + 1 << ' ' << i + 1 << " 0 0 0 -9\n";
    bim.close();
    fam.close();
  }
}

// Reads the whole file through the page cache once (not timed).
void warm(const std::string& name) {
  std::vector<char> b(1 << 23);
  const int fd = ::open(name.c_str(), O_RDONLY);
  while (::read(fd, b.data(), b.size()) > 0) {
  }
  ::close(fd);
}

// Plain sequential reads: records in file order into a row-major array of
// doubles, without checks.
void plain_read_bin(const std::string& name, int n, int p, std::vector<double>& out) {
  const int fd = ::open(name.c_str(), O_RDONLY);
  std::vector<char> rec(8 + 4 + static_cast<size_t>(p));
  for (int i = 0; i < n; ++i) {
    size_t got = 0;
    while (got < rec.size()) got += static_cast<size_t>(::read(fd, rec.data() + got, rec.size() - got));
    const int8_t* v = reinterpret_cast<const int8_t*>(rec.data() + 8);
    double* o = out.data() + static_cast<size_t>(i) * p;
    for (int j = 0; j < p; ++j) o[j] = v[j];
  }
  ::close(fd);
}

void plain_read_dat(const std::string& name, int n, int p, std::vector<double>& out) {
  const int fd = ::open(name.c_str(), O_RDONLY);
  std::vector<char> b(1 << 23);
  size_t at = 0, end = 0;
  auto next = [&]() -> int {  // next byte, -1 at the end
    if (at == end) {
      const ssize_t k = ::read(fd, b.data(), b.size());
      if (k <= 0) return -1;
      at = 0;
      end = static_cast<size_t>(k);
    }
    return static_cast<unsigned char>(b[at++]);
  };
  for (int i = 0; i < n; ++i) {
    int ch = next();
    while (ch != ' ') ch = next();  // the ID
    double* o = out.data() + static_cast<size_t>(i) * p;
    for (int j = 0; j < p; ++j) {
      ch = next();
      while (ch == ' ') ch = next();
      int64_t v = 0;
      while (ch >= '0' && ch <= '9') {
        v = v * 10 + (ch - '0');
        ch = next();
      }
      o[j] = static_cast<double>(v);
    }
    while (ch != '\n' && ch != -1) ch = next();
  }
  ::close(fd);
}

// The records of an H-inverse run of n genotyped animals with IDs 1..n.
void genotyped_run(int n, int p) {
  reset_records();
  options.batchrun = true;
  options.hinvonly = true;
  numbers.nanim = n;
  pedigreelist.idvec.alloc(n);
  singlestep.itvec.alloc(n);
  for (int i = 1; i <= n; ++i) {
    pedigreelist.idvec(i) = i;
    singlestep.itvec(i) = 2;
  }
  count_genos();
  renumber_genos(0);
  mems.nsnp = mems.msnp = p;
}

void fill_m(const std::vector<int8_t>& c, int n, int p) {
  Mat<double>& m = mems.xmm2;
  m.clear();
  m.alloc(n, p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) m(i + 1, j + 1) = c[static_cast<size_t>(i) * p + j];
}

struct Child {
  double seconds = 0;
  double peak_mb = 0;
  int status = -1;
};

Child run_child(const std::vector<std::string>& args, const std::string& log) {
  Child r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const double t0 = now();
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  r.seconds = now() - t0;
  r.peak_mb = ru.ru_maxrss / 1024.0;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int p = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int tp = argc > 3 ? std::atoi(argv[3]) : 8;
  char tmpl[] = "/tmp/tvnbench_genomic.XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::ostringstream quiet;
  set_screen(&quiet);
  std::printf("genomic benchmark: %d animals x %d markers in %s\n", n, p, dir.c_str());

  double t0 = now();
  const std::vector<int8_t> counts = draw_counts(n, p);
  write_files(counts, n, p);
  std::printf("counts drawn and written (not timed): %.1f s; .BIN %.0f MB, .dat %.0f MB, .bed %.0f MB\n",
              now() - t0, std::filesystem::file_size("bench.BIN") / 1e6,
              std::filesystem::file_size("bench.dat") / 1e6, std::filesystem::file_size("bench.bed") / 1e6);

  // ---- marker input
  set_threads_to(8);
  std::printf("\n%-44s %10s %10s %8s\n", "marker input", "plain (s)", "ours (s)", "ratio");
  double read_bin = 0;
  for (const char* name : {"bench.BIN", "bench.dat"}) {
    warm(name);
    double plain = 0;
    {
      t0 = now();
      std::vector<double> out(static_cast<size_t>(n) * p);  // allocated as ours is
      (std::string(name).ends_with(".BIN") ? plain_read_bin : plain_read_dat)(name, n, p, out);
      plain = now() - t0;
    }
    genotyped_run(n, p);
    filenames.hmmarkerfile = name;
    const double base = rss_mb("VmRSS:");
    reset_peak();
    t0 = now();
    get_markmatrix();
    const double ours = now() - t0;
    const double peak = rss_mb("VmHWM:") - base;
    bool same = true;
    for (int i = 0; i < n && same; i += 997)
      for (int j = 0; j < p; j += 13) same = same && mems.xmm2(i + 1, j + 1) == counts[static_cast<size_t>(i) * p + j];
    std::printf("%-44s %10.2f %10.2f %8.2f   (peak +%.0f MB, M %.0f MB, %s)\n",
                (std::string("get_markmatrix ") + name).c_str(), plain, ours, ours / plain, peak,
                8.0 * n * p / 1e6, same ? "counts agree" : "COUNTS DIFFER");
    if (std::string(name).ends_with(".BIN")) read_bin = ours;
    mems.xmm2.clear();
  }

  // ---- G against the bare dsyrk of the same M
  std::printf("\n%-44s %10s %10s %8s\n", "G = M M'/d", "dsyrk (s)", "ours (s)", "ratio");
  for (int t : {1, 8}) {
    set_threads_to(t);
    genotyped_run(n, p);
    fill_m(counts, n, p);
    double bare = 0;
    {
      const double one = 1.0 / p, zero = 0.0;
      t0 = now();
      std::vector<double> g(static_cast<size_t>(n) * n);  // allocated as calc_g22 allocates G
      dsyrk_("L", "N", &n, &p, &one, mems.xmm2.data(), &n, &zero, g.data(), &n, 1, 1);
      bare = now() - t0;
    }
    const double base = rss_mb("VmRSS:");
    reset_peak();
    t0 = now();
    calc_g22();
    const double ours = now() - t0;
    const double peak = rss_mb("VmHWM:") - base;
    std::printf("%-44s %10.2f %10.2f %8.2f   (peak +%.0f MB beside M, G %.0f MB)\n",
                ("calc_g22, " + std::to_string(t) + " thread" + (t > 1 ? "s" : "")).c_str(), bare, ours,
                ours / bare, peak, 8.0 * n * n / 1e6);
  }

  // ---- plink2 as an outside reference
  std::printf("\n%-44s %10s %10s %8s\n", "read + YANG centring + G", "plink2 (s)", "ours (s)", "ratio");
  Child pl = run_child({"plink2", "--bfile", "bench", "--make-rel", "square", "bin", "--threads",
                        std::to_string(tp), "--memory", "6000", "--out", "bench"},
                       "plink2.out");
  if (pl.status != 0) {
    std::printf("plink2 did not run (status %d): see %s/plink2.out\n", pl.status, dir.c_str());
    std::filesystem::current_path(old);
    return 0;
  }
  set_threads_to(tp);
  genotyped_run(n, p);
  hhinverse.how_grm = "YANG";
  hhinverse.how_center = "FREQ";
  filenames.hmmarkerfile = "bench.BIN";
  warm("bench.BIN");
  const double base = rss_mb("VmRSS:");
  reset_peak();
  t0 = now();
  get_markmatrix();
  calc_g22();
  const double ours = now() - t0;
  const double peak = rss_mb("VmHWM:") - base;
  std::printf("%-44s %10.2f %10.2f %8.2f   (peak: plink2 %.0f MB, ours +%.0f MB)\n",
              ("plink2 --make-rel, " + std::to_string(tp) + " threads").c_str(), pl.seconds, ours,
              ours / pl.seconds, pl.peak_mb, peak);
  std::printf("   (our read of the .BIN form alone, 8 threads: %.2f s)\n", read_bin);
  // plink2's matrix row by row against ours (rows in .fam order, IDs 1..n)
  double diff = 0, big = 0;
  {
    std::ifstream in("bench.rel.bin", std::ios::binary);
    std::vector<double> row(static_cast<size_t>(n));
    for (int i = 1; i <= n && in; ++i) {
      in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(8 * n));
      for (int j = 1; j <= n; ++j) {
        big = std::max(big, std::fabs(row[j - 1]));
        diff = std::max(diff, std::fabs(row[j - 1] - hhinverse.g22(i, j)));
      }
    }
    if (!in) std::printf("bench.rel.bin is shorter than %d x %d\n", n, n);
  }
  std::printf("largest |plink2 - ours| / largest |plink2| = %.3g (goal 1e-10)\n", diff / big);

  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  return 0;
}
