// The set-up of a standard run against a tight reference of the pedigree
// work, measured in one run: the reference reads the pedigree file, numbers
// the animals, computes inbreeding coefficients by Meuwissen and Luo's
// algorithm and builds the inverse of the relationship matrix by
// Henderson's rules (single thread, written to a file); then tavrin runs
// the set-up of the same data set (-v, screen lines time-stamped) and the
// times of its stages are listed beside the reference's.
//
// Usage: bench_setup_ref TAVRIN_EXE DATASET_DIR [threads] [workdir]
// DATASET_DIR holds ped.dat, data.dat and tavrin.par (bench/gen_setup.py
// DIR 1000000 800000 4711 400 single writes the standard one).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------ reference

struct Pedigree {
  std::vector<int32_t> id, sire, dam;  // running numbers from 1, 0 unknown
};

std::vector<char> slurp(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Three integers per line; identities numbered in order of appearance (a
// parent seen first as a parent gets its number then).
Pedigree read_pedigree(const std::string& name) {
  const std::vector<char> buf = slurp(name);
  Pedigree p;
  p.id.push_back(0);
  p.sire.push_back(0);
  p.dam.push_back(0);
  std::unordered_map<int32_t, int32_t> no;
  no.reserve(buf.size() / 12);
  auto number = [&](int32_t v) -> int32_t {
    if (v <= 0) return 0;
    auto [it, fresh] = no.try_emplace(v, static_cast<int32_t>(p.id.size()));
    if (fresh) {
      p.id.push_back(v);
      p.sire.push_back(0);
      p.dam.push_back(0);
    }
    return it->second;
  };
  const char* s = buf.data();
  const char* end = s + buf.size();
  while (s < end) {
    int32_t v[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      while (s < end && (*s == ' ' || *s == '\t')) ++s;
      s = std::from_chars(s, end, v[k]).ptr;
    }
    while (s < end && *s != '\n') ++s;
    ++s;
    if (v[0] <= 0) continue;
    const int32_t sn = number(v[1]), dn = number(v[2]);
    const int32_t a = number(v[0]);
    p.sire[a] = sn;
    p.dam[a] = dn;
  }
  return p;
}

// Meuwissen and Luo (1992): F and the Mendelian-sampling variances d. The
// ancestors of an animal are taken in decreasing order from a heap, as the
// algorithm needs every descendant before its ancestors; what one ancestor
// needs lies in one place (the walk is bound by its cache misses).
void inbreeding(const Pedigree& p, std::vector<double>& f, std::vector<double>& d) {
  const size_t n = p.id.size() - 1;
  struct Anc {
    int32_t s, d;
    double l, dd, f;
  };
  std::vector<Anc> a(n + 1);
  a[0] = {0, 0, 0.0, 0.0, -1.0};
  for (size_t i = 1; i <= n; ++i) a[i] = {p.sire[i], p.dam[i], 0.0, 0.0, 0.0};
  std::vector<int32_t> heap;
  heap.reserve(4096);
  for (size_t i = 1; i <= n; ++i) {
    Anc& ai = a[i];
    ai.dd = 0.5 - 0.25 * (a[ai.s].f + a[ai.d].f);
    if (ai.s == 0 || ai.d == 0) continue;
    if (a[i - 1].s == ai.s && a[i - 1].d == ai.d) {
      ai.f = a[i - 1].f;  // full sib of the animal before
      continue;
    }
    double fi = -1.0;
    heap.assign(1, static_cast<int32_t>(i));
    ai.l = 1.0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      Anc& aj = a[heap.back()];
      heap.pop_back();
      for (int32_t q : {aj.s, aj.d}) {
        if (q == 0) continue;
        Anc& aq = a[q];
        if (aq.l == 0.0) {
          heap.push_back(q);
          std::push_heap(heap.begin(), heap.end());
        }
        aq.l += 0.5 * aj.l;
      }
      fi += aj.l * aj.l * aj.dd;
      aj.l = 0.0;
    }
    ai.f = fi;
  }
  f.assign(n + 1, 0.0);
  d.assign(n + 1, 0.0);
  for (size_t i = 1; i <= n; ++i) f[i] = a[i].f, d[i] = a[i].dd;
}

// Henderson's rules into the lower triangle by rows (columns ascending,
// repeats merged); the log determinant of A is the sum of log d.
struct Lower {
  std::vector<int64_t> first;
  std::vector<int32_t> col;
  std::vector<double> val;
};

Lower henderson(const Pedigree& p, const std::vector<double>& d) {
  const size_t n = p.id.size() - 1;
  Lower a;
  std::vector<int64_t> count(n + 2, 0);
  auto each = [&](auto&& put) {
    for (size_t i = 1; i <= n; ++i) {
      const int32_t s = p.sire[i], m = p.dam[i], k = static_cast<int32_t>(i);
      const double w = 1.0 / d[i];
      put(k, k, w);
      if (s) put(k, s, -0.5 * w), put(s, s, 0.25 * w);
      if (m) put(k, m, -0.5 * w), put(m, m, 0.25 * w);
      if (s && m) put(std::max(s, m), std::min(s, m), 0.25 * w);
    }
  };
  each([&](int32_t r, int32_t, double) { ++count[r + 1]; });
  for (size_t i = 1; i <= n + 1; ++i) count[i] += count[i - 1];
  std::vector<int64_t> at(count.begin(), count.end());
  std::vector<int32_t> c(static_cast<size_t>(count[n + 1]));
  std::vector<double> v(c.size());
  each([&](int32_t r, int32_t k, double w) {
    c[at[r]] = k;
    v[at[r]++] = w;
  });
  a.first.assign(n + 2, 0);
  std::vector<std::pair<int32_t, double>> row;
  for (size_t r = 1; r <= n; ++r) {
    row.clear();
    for (int64_t e = count[r]; e < count[r + 1]; ++e) row.emplace_back(c[e], v[e]);
    std::sort(row.begin(), row.end(), [](auto& x, auto& y) { return x.first < y.first; });
    for (size_t q = 0; q < row.size(); ++q) {
      if (!a.col.empty() && a.first[r] < static_cast<int64_t>(a.col.size()) && a.col.back() == row[q].first)
        a.val.back() += row[q].second;
      else
        a.col.push_back(row[q].first), a.val.push_back(row[q].second);
    }
    a.first[r + 1] = static_cast<int64_t>(a.col.size());
  }
  return a;
}

void write_lower(const std::string& name, const Lower& a) {
  FILE* f = std::fopen(name.c_str(), "wb");
  std::vector<char> buf(1 << 20);
  std::setvbuf(f, buf.data(), _IOFBF, buf.size());
  const size_t n = a.first.size() - 2;
  for (size_t r = 1; r <= n; ++r)
    for (int64_t e = a.first[r]; e < a.first[r + 1]; ++e) {
      const int32_t rec[2] = {a.col[e], static_cast<int32_t>(r)};
      std::fwrite(rec, sizeof rec, 1, f);
      std::fwrite(&a.val[e], sizeof(double), 1, f);
    }
  std::fclose(f);
}

struct RefTimes {
  double read = 0, inbr = 0, inverse = 0, total = 0;
  size_t n = 0, nnz = 0;
  double logdet = 0, meanf = 0;
};

RefTimes reference(const std::string& ped, const std::string& out) {
  RefTimes t;
  const double t0 = now();
  const Pedigree p = read_pedigree(ped);
  const double t1 = now();
  std::vector<double> f, d;
  inbreeding(p, f, d);
  const double t2 = now();
  const Lower a = henderson(p, d);
  write_lower(out, a);
  const double t3 = now();
  t.read = t1 - t0;
  t.inbr = t2 - t1;
  t.inverse = t3 - t2;
  t.total = t3 - t0;
  t.n = p.id.size() - 1;
  t.nnz = a.col.size();
  for (size_t i = 1; i <= t.n; ++i) t.logdet += std::log(d[i]), t.meanf += f[i];
  t.meanf /= static_cast<double>(std::max<size_t>(t.n, 1));
  return t;
}

// ------------------------------------------------------------ the set-up

struct Line {
  double t;
  std::string text;
};

// Runs tavrin in dir with its screen read line by line as it comes.
std::vector<Line> run_setup(const std::string& exe, const fs::path& dir, int threads, double& wall) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(2);
  const double t0 = now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // line-buffered, so that every line is timed when it is written
    const std::string th = "--threads" + std::to_string(threads);
    ::execlp("stdbuf", "stdbuf", "-oL", exe.c_str(), "-v", th.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::vector<Line> lines;
  std::string part;
  char buf[65536];
  for (;;) {
    const ssize_t k = ::read(pipefd[0], buf, sizeof buf);
    if (k <= 0) break;
    const double t = now() - t0;
    for (ssize_t i = 0; i < k; ++i) {
      if (buf[i] == '\n') {
        lines.push_back({t, part});
        part.clear();
      } else {
        part += buf[i];
      }
    }
  }
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  wall = now() - t0;
  return lines;
}

// Stages of the set-up: each ends at the last screen line with its text.
const std::pair<const char*, const char*> stages[] = {
    {"options + parameter file", "End of parameter file reached"},
    {"sort check + repeats", "Data file appers to be sorted"},
    {"pedigree reduction", "no. of IDs \"linked\" to data"},
    {"pedigree list", "Total no. of animal IDs found"},
    {"pruning", "New no. of animals"},
    {"first data scan", "Maximum no. of records/individual"},
    {"  NRM inverse: count", "NRMInv Count"},
    {"  NRM inverse: inbreeding", "amongst inbred animals"},
    {"  NRM inverse: pruned file", "PrunedPedFile1.dat\" written"},
    {"  NRM inverse: build", "No. of elements ="},
    {"equation numbers", "Zero out"},
    {"recoding + summaries (to stop)", "Exit TAVRIN"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_setup_ref TAVRIN_EXE DATASET_DIR [threads] [workdir]\n";
    return 2;
  }
  const std::string exe = fs::absolute(argv[1]).string();
  const fs::path ds = fs::absolute(argv[2]);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const fs::path work = argc > 4 ? fs::absolute(argv[4]) : fs::temp_directory_path() / "bench_setup_ref";
  fs::create_directories(work);

  // the reference: best of three (the file is in the page cache after the first)
  RefTimes ref;
  for (int k = 0; k < 3; ++k) {
    const RefTimes t = reference((ds / "ped.dat").string(), (work / "ref_inverse.bin").string());
    if (k == 0 || t.total < ref.total) ref = t;
  }
  std::printf("reference: %zu animals, %zu elements, log det %.6f, mean F %.6f\n", ref.n, ref.nnz,
              ref.logdet, ref.meanf);
  std::printf("reference: read %.2f s, inbreeding %.2f s, inverse %.2f s, total %.2f s\n", ref.read,
              ref.inbr, ref.inverse, ref.total);

  const fs::path run = work / ("run_t" + std::to_string(threads));
  fs::remove_all(run);
  fs::create_directories(run);
  fs::create_symlink(ds / "ped.dat", run / "ped.dat");
  fs::create_symlink(ds / "data.dat", run / "data.dat");
  fs::copy_file(ds / "tavrin.par", run / "tavrin.par");
  double wall = 0;
  const std::vector<Line> lines = run_setup(exe, run, threads, wall);
  {
    std::ofstream scr(run / "screen.txt");
    for (const auto& l : lines) scr << l.t << ' ' << l.text << '\n';
  }
  double prev = 0;
  std::printf("%-32s %8s\n", "set-up stage", "seconds");
  for (const auto& [name, key] : stages) {
    double end = prev;
    for (const auto& l : lines)
      if (l.text.find(key) != std::string::npos) end = l.t;
    std::printf("%-32s %8.2f\n", name, end - prev);
    prev = end;
  }
  std::printf("%-32s %8.2f   (wall %.2f s, %d thread%s)\n", "set-up total", prev, wall, threads,
              threads == 1 ? "" : "s");
  std::printf("set-up / reference = %.2f (goal: at most 1.5)\n", prev / ref.total);
  return 0;
}
