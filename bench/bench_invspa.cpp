// The sparse inversion run ("--invspa") on generated matrices, split by
// step, against CHOLMOD's analysis and factorisation of the same matrix and
// a plain read of the same file in the same run; then the Gibbs-sampled
// diagonals with the default rounds against the partial inverse's diagonal.
//
//   bench_invspa [case ...] [-t threads] [-w workdir] [-nogibbs]
//
// Cases: "nrm1e6" (the inverse of the numerator relationship matrix of a
// generated pedigree of 10^6 animals, Henderson's rules, inbreeding
// ignored), "mme1e5" (the generated animal-model equations of 10^5
// animals, bench/mme_gen.h); default both. The file lists the lower
// triangle row by row. Times are wall-clock seconds; CHOLMOD runs with AMD
// as ours does, with the same thread count (default 8) and, for the smaller
// case, also with one thread (the better is the reference); the smaller
// case is run three times and the best time of each step kept.
//
// The plain read is the least any reader of the file does: the file read
// in blocks of 1 MB, two integers and a real converted per line by
// std::from_chars. "readings" are the three readings of the run (two of
// the structure, one of the values); the input pass before them is shown
// apart.
#include <omp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cholmod_logdet.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/iinversion.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/records.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "mme_gen.h"
#include "runmodes/runmodes.h"

using namespace tvn;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The inverse of the numerator relationship matrix by Henderson's rules
// (inbreeding ignored), lower triangle.
symsparse_t nrm_inverse(int32_t nanim) {
  bench::mme_shape s;
  s.nanim = nanim;
  s.ngen = 12;
  const bench::mme_pedigree p = bench::make_pedigree(s);
  struct trip {
    int32_t r, c;
    double v;
  };
  std::vector<trip> t;
  t.reserve(static_cast<size_t>(nanim) * 6);
  for (int32_t a = 1; a <= nanim; ++a) {
    const int32_t par[3] = {a, p.sire[a], p.dam[a]};
    const int known = (par[1] > 0) + (par[2] > 0);
    const double alpha = 4.0 / (4.0 - known);
    const double w[3] = {1.0, -0.5, -0.5};
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y <= x; ++y) {
        if (par[x] == 0 || par[y] == 0) continue;
        const int32_t i = std::max(par[x], par[y]), j = std::min(par[x], par[y]);
        // an off-diagonal pair (x, y) stands for both (x, y) and (y, x)
        const double f = x == y ? 1.0 : (par[x] == par[y] ? 2.0 : 1.0);
        t.push_back({i - 1, j - 1, f * alpha * w[x] * w[y]});
      }
  }
  std::sort(t.begin(), t.end(), [](const trip& a, const trip& b) { return a.c != b.c ? a.c < b.c : a.r < b.r; });
  symsparse_t m;
  m.n = nanim;
  m.colptr.assign(static_cast<size_t>(nanim) + 1, 0);
  for (size_t k = 0; k < t.size();) {
    size_t e = k;
    double v = 0;
    while (e < t.size() && t[e].r == t[k].r && t[e].c == t[k].c) v += t[e++].v;
    m.rowind.push_back(t[k].r);
    m.val.push_back(v);
    ++m.colptr[static_cast<size_t>(t[k].c) + 1];
    k = e;
  }
  for (int32_t j = 0; j < nanim; ++j) m.colptr[j + 1] += m.colptr[j];
  return m;
}

// The lower triangle row by row, 1-based: "row column value" lines.
void write_matrix(const symsparse_t& a, const std::string& name) {
  const int32_t n = a.n;
  std::vector<int64_t> rp(static_cast<size_t>(n) + 1, 0);
  for (int64_t p = 0; p < a.nnz(); ++p) ++rp[static_cast<size_t>(a.rowind[p]) + 1];
  for (int32_t r = 0; r < n; ++r) rp[r + 1] += rp[r];
  std::vector<int32_t> col(static_cast<size_t>(a.nnz()));
  std::vector<double> val(static_cast<size_t>(a.nnz()));
  std::vector<int64_t> next(rp.begin(), rp.end() - 1);
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = a.colptr[j]; p < a.colptr[j + 1]; ++p) {
      const int64_t q = next[a.rowind[p]]++;
      col[q] = j;
      val[q] = a.val[p];
    }
  std::FILE* f = std::fopen(name.c_str(), "w");
  std::string buf;
  char num[32];
  for (int32_t r = 0; r < n; ++r)
    for (int64_t q = rp[r]; q < rp[r + 1]; ++q) {
      buf += std::to_string(r + 1);
      buf += ' ';
      buf += std::to_string(col[q] + 1);
      buf += ' ';
      buf.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, val[q]).ptr - num));
      buf += '\n';
      if (buf.size() > (1u << 20)) {
        std::fwrite(buf.data(), 1, buf.size(), f);
        buf.clear();
      }
    }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
}

// The plain read: blocks of 1 MB, two integers and a real per line.
double plain_read(const std::string& name, int64_t& lines) {
  std::FILE* f = std::fopen(name.c_str(), "r");
  std::vector<char> buf(size_t{1} << 20);
  size_t have = 0;
  double sum = 0;
  lines = 0;
  for (;;) {
    const size_t got = std::fread(buf.data() + have, 1, buf.size() - have, f);
    const size_t end = have + got;
    if (end == 0) break;
    size_t pos = 0;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', end - pos));
      if (!nl) break;
      const char* p = buf.data() + pos;
      int32_t i = 0, j = 0;
      double v = 0;
      p = std::from_chars(p, nl, i).ptr;
      while (p < nl && *p == ' ') ++p;
      p = std::from_chars(p, nl, j).ptr;
      while (p < nl && *p == ' ') ++p;
      std::from_chars(p, nl, v);
      sum += v + i + j;
      ++lines;
      pos = static_cast<size_t>(nl - buf.data()) + 1;
    }
    have = end - pos;
    std::memmove(buf.data(), buf.data() + pos, have);
    if (got == 0) break;
  }
  std::fclose(f);
  return sum;
}

struct cholmod_times {
  double analyse = 0, factorise = 0, logdet = 0;
};

cholmod_times run_cholmod(const symsparse_t& a) {
  cholmod_times t;
  cholmod_common cc;
  bench::cholmod_amd_start(cc);
  cholmod_sparse* A = bench::to_cholmod(a, cc);
  double t0 = now();
  cholmod_factor* L = cholmod_l_analyze(A, &cc);
  t.analyse = now() - t0;
  t0 = now();
  cholmod_l_factorize(A, L, &cc);
  t.factorise = now() - t0;
  if (cc.status != CHOLMOD_OK) std::printf("CHOLMOD status %d\n", cc.status);
  t.logdet = bench::logdet_cholmod(L, a.n);
  std::printf("CHOLMOD: nnz(L) %.0f, flops %.3g\n", cc.lnz, cc.fl);
  cholmod_l_free_factor(&L, &cc);
  cholmod_l_free_sparse(&A, &cc);
  cholmod_l_finish(&cc);
  return t;
}

// One invert-only run of the sparse path on the file, the times of its
// steps by name (and "input pass").
std::map<std::string, double> run_ours(const std::string& file, bool gibbs, int threads) {
  reset_records();
  unit_close_all();
  options.batchrun = true;
  options.invertonly = true;
  iinversion.invmode = "SPA";
  iinversion.matmode = "SPAR";
  options.harville = gibbs;
  filenames.invinfile = file;
  singlestep.nthread = threads;
  apply_threads(threads);
  std::map<std::string, double> t;
  double t0 = now();
  int32_t n = 0;
  int64_t elements = 0;
  inv_1stpass(n, elements);
  t["input pass"] = now() - t0;
  t0 = now();
  try {
    sparse_inverse(n, elements, [&](const char* step) {
      const double t1 = now();
      t[step] = t1 - t0;
      t0 = t1;
    });
  } catch (const tavrin_exit& e) {
    if (e.status != 0) std::printf("run stopped with status %d\n", e.status);
  }
  return t;
}

std::vector<double> diagonal_file(const std::string& name) {
  std::vector<double> d;
  std::ifstream in(name);
  int64_t l = 0;
  double v = 0;
  while (in >> l >> v) d.push_back(v);
  return d;
}

double logdet_file(const std::string& name) {
  std::ifstream in(name);
  double v = 0;
  in >> v;
  return v;
}

void run_case(const std::string& name, int threads, const std::string& work, bool gibbs) {
  symsparse_t a;
  double t0 = now();
  if (name == "nrm1e6") {
    a = nrm_inverse(1000000);
  } else if (name == "mme1e5") {
    bench::mme_shape s;
    s.nanim = 100000;
    a = bench::make_mme(s);
  } else {
    std::printf("unknown case %s\n", name.c_str());
    return;
  }
  const std::string file = work + "/" + name + ".dat";
  write_matrix(a, file);
  std::printf("\n== %s: %d equations, %lld elements of the lower triangle (%.1f s to generate and write, %.0f MB)\n",
              name.c_str(), a.n, static_cast<long long>(a.nnz()), now() - t0,
              std::filesystem::file_size(file) / 1e6);

  // the runs interleaved, best of the repeats each (the machine is shared):
  // plain read, ours, CHOLMOD
  const int repeats = a.n < 500000 ? 3 : 1;
  int64_t lines = 0;
  double plain = 1e300, sum = 0;
  std::map<std::string, double> t;
  cholmod_times ch{1e300, 1e300, 0};
  for (int rep = 0; rep < repeats; ++rep) {
    t0 = now();
    sum = plain_read(file, lines);
    plain = std::min(plain, now() - t0);
    for (const auto& [step, s] : run_ours(file, false, threads)) t[step] = rep == 0 ? s : std::min(t[step], s);
    // CHOLMOD with the run's threads and, where it is cheap, with one (its
    // library's threads lose much on a loaded machine): the better counts
    for (int tc : {threads, 1}) {
      if (tc == 1 && (repeats == 1 || threads == 1)) continue;
      omp_set_num_threads(tc);
      openblas_set_num_threads(tc);
      const cholmod_times c = run_cholmod(a);
      ch.analyse = std::min(ch.analyse, c.analyse);
      ch.factorise = std::min(ch.factorise, c.factorise);
      ch.logdet = c.logdet;
    }
  }
  std::printf("plain read: %.3f s (%lld lines, checksum %.6g)\n", plain, static_cast<long long>(lines), sum);
  const double readings = t["reading 1"] + t["reading 2"] + t["reading 3"];
  // the allocation of the factor's values belongs to the factorisation (as
  // in CHOLMOD's)
  const double facinv = t["storage"] + t["numeric"] + t["inverse"];
  std::printf("ours (%d threads): input pass %.3f  reading 1 %.3f  ordering %.3f  reading 2 %.3f  symbolic %.3f"
              "  factor storage %.3f  reading 3 %.3f  numeric %.3f  inverse %.3f  writing %.3f s\n",
              threads, t["input pass"], t["reading 1"], t["ordering"], t["reading 2"], t["symbolic"],
              t["storage"], t["reading 3"], t["numeric"], t["inverse"], t["writing"]);
  std::printf("CHOLMOD (best of %d threads%s): analyse %.3f  factorise %.3f s\n", threads,
              repeats > 1 ? " and 1" : "", ch.analyse, ch.factorise);
  const double ld = logdet_file(file + ".det");
  std::printf("log det: ours %.10g  CHOLMOD %.10g\n", ld, ch.logdet);
  std::printf("RATIO (storage + numeric) / CHOLMOD factorise: %.2f\n", (t["storage"] + t["numeric"]) / ch.factorise);
  std::printf("RATIO (storage + numeric + partial inverse) / CHOLMOD factorise: %.2f (goal <= 3)\n",
              facinv / ch.factorise);
  std::printf("RATIO (ordering + symbolic) / CHOLMOD analyse: %.2f\n", (t["ordering"] + t["symbolic"]) / ch.analyse);
  std::printf("RATIO three readings / (storage + numeric + partial inverse): %.2f (goal <= 1)\n", readings / facinv);
  std::printf("RATIO three readings / plain read: %.2f (goal <= 4)\n", readings / plain);
  std::printf("RATIO input pass / plain read: %.2f\n", t["input pass"] / plain);
  std::printf("RATIO writing / plain read: %.2f\n", t["writing"] / plain);
  std::filesystem::remove(file + ".inv");  // the partial inverse, gigabytes for the pedigree

  if (!gibbs) return;
  const std::vector<double> exact = diagonal_file(file + ".diainv");
  std::filesystem::rename(file + ".diainv", file + ".diainv.exact");
  auto g = run_ours(file, true, threads);
  const std::vector<double> est = diagonal_file(file + ".diainv");
  double dev = 0, rel = 0, mean = 0;
  for (size_t i = 0; i < est.size() && i < exact.size(); ++i) {
    const double d = std::abs(est[i] - exact[i]);
    dev = std::max(dev, d);
    rel = std::max(rel, d / exact[i]);
    mean += d / exact[i];
  }
  mean /= std::max<size_t>(1, est.size());
  std::printf("Gibbs (defaults 55000, 5000, 50; %d chains): reading %.3f  sampling %.3f  writing %.3f s\n",
              threads, g["reading 1"], g["gibbs"], g["writing"]);
  std::printf("Gibbs: largest deviation from the partial inverse's diagonal %.4g (relative %.4g, mean relative %.4g)\n",
              dev, rel, mean);
  std::printf("RATIO Gibbs sampling / (storage + numeric + partial inverse): %.2f\n", g["gibbs"] / facinv);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases;
  int threads = 8;
  bool gibbs = true;
  std::string work;
  for (int k = 1; k < argc; ++k) {
    const std::string s = argv[k];
    if (s == "-t" && k + 1 < argc) threads = std::atoi(argv[++k]);
    else if (s == "-w" && k + 1 < argc) work = argv[++k];
    else if (s == "-nogibbs") gibbs = false;
    else cases.push_back(s);
  }
  if (cases.empty()) cases = {"mme1e5", "nrm1e6"};
  if (work.empty()) {
    char tmpl[] = "/tmp/bench_invspa.XXXXXX";
    work = mkdtemp(tmpl);
  }
  std::filesystem::create_directories(work);
  work = std::filesystem::absolute(work).string();
  std::filesystem::current_path(work);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::ostringstream quiet;  // the run's own screen lines
  set_screen(&quiet);
  std::printf("work directory %s\n", work.c_str());
  for (const auto& c : cases) run_case(c, threads, work, gibbs);
  return 0;
}
