// Reproducibility of the threaded supernodal factorisation and sparse
// inverse, at length: each pattern ordered by METIS and analysed as a run
// analyses its equations, factorised and inverted many times at each
// thread count, every run compared bit for bit with one thread, and the
// log determinant and the inverse on the pattern compared with LAPACK's
// dense dpotrf and dpotri of the same matrix.
//
//   bench_factor_stress [-r runs] [-t threads,...] [case ...]
//
// Cases: "rows5000" (5000 rows, each with 4 random earlier columns: heavy
// fill, wide supernodes over many rows), "rows3000" (3000 rows, 6 each),
// "rows8000" (8000 rows, 6 each),
// "cliques" (cliques of 300 to 900 columns joined to a tail of 1500 rows:
// wide supernodes of several column blocks). Default: all, 50 runs at 2, 4,
// 8 and 15 threads. Prints, per case and thread count, the runs whose factor
// or inverse differ from one thread's, and the errors against the dense
// computation relative to the log determinant and to sqrt(z_ii z_jj).
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/analysed.h"
#include "bench_clock.h"
#include "common/extlibs.h"

using namespace tvn;

namespace {

symsparse_t cliques(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  const std::vector<int32_t> sizes = {300, 2, 3, 900, 1, 4, 520, 2, 700, 3, 1, 610};
  const int32_t tail = 1500;
  int32_t n = tail;
  for (int32_t s : sizes) n += s;
  // lower triangle by columns, 0-based
  std::vector<std::vector<std::pair<int32_t, double>>> col(static_cast<size_t>(n));
  auto add = [&](int32_t i, int32_t j) {
    if (i < j) std::swap(i, j);
    if (i != j) col[static_cast<size_t>(j)].push_back({i, u(rng)});
  };
  const int32_t t0 = n - tail;
  int32_t b0 = 0;
  for (int32_t s : sizes) {
    for (int32_t j = b0; j < b0 + s; ++j)
      for (int32_t i = j + 1; i < b0 + s; ++i) add(i, j);
    for (int k = 0; k < 40; ++k)
      add(t0 + static_cast<int32_t>(rng() % tail), b0 + static_cast<int32_t>(rng() % static_cast<uint32_t>(s)));
    b0 += s;
  }
  for (int32_t j = t0; j < n; ++j)
    for (int32_t i = j + 1; i < n; ++i)
      if (rng() % 10 == 0) add(i, j);
  symsparse_t m;
  m.n = n;
  m.colptr.assign(static_cast<size_t>(n) + 1, 0);
  std::vector<double> rowsum(static_cast<size_t>(n), 0.0);
  for (int32_t j = 0; j < n; ++j) {
    auto& c = col[static_cast<size_t>(j)];
    std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    c.erase(std::unique(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            c.end());
    for (const auto& [r, v] : c) {
      rowsum[static_cast<size_t>(r)] += std::fabs(v);
      rowsum[static_cast<size_t>(j)] += std::fabs(v);
    }
  }
  for (int32_t j = 0; j < n; ++j) {
    m.rowind.push_back(j);
    m.val.push_back(rowsum[static_cast<size_t>(j)] + 0.3);
    for (const auto& [r, v] : col[static_cast<size_t>(j)]) {
      m.rowind.push_back(r);
      m.val.push_back(v);
    }
    m.colptr[static_cast<size_t>(j) + 1] = static_cast<int64_t>(m.rowind.size());
  }
  return m;
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void run_case(const std::string& name, int runs, const std::vector<int>& threads) {
  symsparse_t a;
  if (name == "rows5000") a = test::random_rows_sparse(5000, 4, 11);
  else if (name == "rows3000") a = test::random_rows_sparse(3000, 6, 14);
  else if (name == "rows8000") a = test::random_rows_sparse(8000, 6, 12);
  else if (name == "cliques") a = cliques(13);
  else {
    std::printf("unknown case %s\n", name.c_str());
    return;
  }
  test::analysed_t m(std::move(a));
  int32_t widest = 0, team = 0;
  for (int32_t d = 1; d <= m.f.nnode; ++d) {
    const int32_t s = m.f.inode(d) - m.f.inode(d + 1);
    widest = std::max(widest, s);
    team += s > 40;
  }
  std::printf("\n== %s: %d rows, nnz(L) %lld, %d supernodes (%d of more than 40 columns, widest %d)\n",
              name.c_str(), m.a.n, static_cast<long long>(m.f.maxlnz), m.f.nnode, team, widest);
  std::vector<double> fac1, inv1, v;
  if (!m.factor(1, fac1)) {
    std::printf("not positive definite\n");
    return;
  }
  const double ld = m.logdet();
  m.inverse(1, inv1);
  // the dense reference
  const int n = m.a.n;
  std::vector<double> z(static_cast<size_t>(n) * n, 0.0);
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = m.a.colptr[j]; p < m.a.colptr[j + 1]; ++p)
      z[static_cast<size_t>(m.a.rowind[p]) + static_cast<size_t>(j) * n] = m.a.val[p];
  int info = 0;
  dpotrf_("L", &n, z.data(), &n, &info, 1);
  double dl = 0;
  for (int i = 0; i < n; ++i) dl += 2 * std::log(z[static_cast<size_t>(i) * (n + 1)]);
  dpotri_("L", &n, z.data(), &n, &info, 1);
  double worst = 0;
  for (int32_t j = 0; j < n; ++j)
    for (int64_t p = m.a.colptr[j]; p < m.a.colptr[j + 1]; ++p) {
      const size_t i = static_cast<size_t>(m.a.rowind[p]), jj = static_cast<size_t>(j);
      const double ref = z[i + jj * n];
      worst = std::max(worst, std::fabs(m.at(inv1, p) - ref) / std::sqrt(z[i * (n + 1)] * z[jj * (n + 1)]));
    }
  std::printf("log det %.15g, dense %.15g, relative error %.2e; inverse on the pattern: largest error %.2e\n",
              ld, dl, std::fabs(ld - dl) / std::fabs(dl), worst);
  for (int t : threads) {
    int bf = 0, bi = 0;
    const double t0 = bench::now();
    for (int r = 0; r < runs; ++r) {
      m.factor(t, v);
      bf += !same(v, fac1);
      m.inverse(t, v);
      bi += !same(v, inv1);
    }
    std::printf("%2d threads: %d runs, factor unlike one thread's in %d, inverse in %d (%.1f s)\n", t, runs,
                bf, bi, bench::now() - t0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  std::vector<int> threads = {2, 4, 8, 15};
  std::vector<std::string> cases;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "-r" && k + 1 < argc) {
      runs = std::atoi(argv[++k]);
    } else if (a == "-t" && k + 1 < argc) {
      threads.clear();
      for (char* p = argv[++k]; *p;) {
        threads.push_back(static_cast<int>(std::strtol(p, &p, 10)));
        if (*p == ',') ++p;
      }
    } else {
      cases.push_back(a);
    }
  }
  if (cases.empty()) cases = {"rows5000", "rows3000", "rows8000", "cliques"};
  for (const auto& c : cases) run_case(c, runs, threads);
  return 0;
}
