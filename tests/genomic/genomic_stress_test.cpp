// The team kernels of G, A22 (in full and in APY parts) and the inverses of
// G many times at 2, 4, 8 and 15 threads on orders just above and below
// their tiles (256 rows of the products, 512 of the matrix-vector products,
// 64 tiles of genotyped animals in A22 x): a missed wait or a sum in the
// order of the threads shows only in some runs, so every run must give the
// bytes of one thread.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/hhinverse.h"
#include "common/singlestep.h"
#include "genomic/a22_fixture.h"
#include "genomic/genomic.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

std::vector<double> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

Mat<double> random_mat(int64_t rows, int64_t cols, unsigned seed) {
  Mat<double> m(rows, cols);
  const std::vector<double> v = random_values(static_cast<size_t>(rows * cols), seed);
  std::copy(v.begin(), v.end(), m.begin());
  return m;
}

void append(std::vector<double>& out, const double* x, size_t n) { out.insert(out.end(), x, x + n); }
template <class M>
void append(std::vector<double>& out, const M& m) {
  out.insert(out.end(), m.begin(), m.end());
}

class GenomicStress : public A22Test {
 public:
  void pedigree(const Pedigree& ped, const std::vector<int32_t>& types) { build(ped, types); }
  void again() { restart(); }
  void metafounder(Pedigree& ped) { with_metafounder(ped, 0.3); }
  std::string details() const { return a22_detail_lines(screen_text()); }
  void markers(int n, const Counts& c) {
    genotyped(n);
    set_markers(c);
  }
};

struct kernel_case {
  const char* name;
  // the kernel's results at the thread count in force; set up by the fixture
  std::function<std::vector<double>(GenomicStress&)> run;
  int runs;  // at each thread count
};

// G and its APY parts: 513 animals (two full tiles and one row), 255 core.
std::vector<double> g_and_apy(GenomicStress&) {
  const int64_t n = 513, p = 41, nc = 255;
  const Mat<double> m = random_mat(n, p, 3u);
  Mat<double> g(n, n), core(nc, n);
  Vec<double> diag;
  diag.alloc_b(Bounds{nc + 1, n});
  form_g22(m, 0.5, g);
  form_g22_apy(m, static_cast<int32_t>(nc), 0.5, core, diag);
  std::vector<double> out;
  append(out, g);
  append(out, core);
  append(out, diag);
  return out;
}

// The APY parts of G from counts as bytes, centred by observed
// frequencies: 513 animals, 255 core, three blocks of markers.
std::vector<double> g_apy_counts(GenomicStress&) {
  const int64_t n = 513, p = 1100, nc = 255;
  Mat<uint8_t> m(n, p);
  std::mt19937 rng(21u);
  for (uint8_t& x : m) x = static_cast<uint8_t>(rng() % 3);
  Vec<double> freq(p);
  std::vector<double> tab;
  std::vector<double> out{center_counts(m, freq, true, false, 0.0, tab)};
  Mat<double> core(nc, n);
  Vec<double> diag;
  diag.alloc_b(Bounds{nc + 1, n});
  form_g22_apy_counts(m, tab, static_cast<int32_t>(nc), 1.0 / out[0], core, diag);
  append(out, freq);
  append(out, core);
  append(out, diag);
  return out;
}

// The product kernels on orders about their tiles.
std::vector<double> products(GenomicStress&) {
  const int64_t m = 513, n = 257, k = 300;
  const std::vector<double> a = random_values(static_cast<size_t>(m * k), 5u),
                            b = random_values(static_cast<size_t>(k * n), 6u);
  std::vector<double> out, c(static_cast<size_t>(m * n), 0.0), s(static_cast<size_t>(m * m), 0.0);
  gemm_tiled(false, false, m, n, k, 0.7, a.data(), m, b.data(), k, 0.0, c.data(), m);
  append(out, c.data(), c.size());
  gemm_tiled(true, false, n, n, k, 1.0, b.data(), k, b.data(), k, 0.0, c.data(), n);
  append(out, c.data(), static_cast<size_t>(n * n));
  syrk_tiled(false, m, k, 1.0, a.data(), m, s.data(), m);
  append(out, s.data(), s.size());
  // a well-conditioned lower triangle of order n, rows of m solved
  std::vector<double> l = random_values(static_cast<size_t>(n * n), 7u);
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t i = 0; i < n; ++i) l[static_cast<size_t>(i + j * n)] *= i > j ? 0.05 : 0.0;
    l[static_cast<size_t>(j * (n + 1))] = 2.0;
  }
  std::vector<double> x = random_values(static_cast<size_t>(m * n), 8u);
  trsm_rows_tiled(m, n, 1.0, l.data(), n, x.data(), m);
  append(out, x.data(), x.size());
  const int64_t r = 1025, q = 300;  // results of two full tiles and one element, or of 300
  const std::vector<double> g = random_values(static_cast<size_t>(r * q), 9u), v = random_values(r, 10u);
  std::vector<double> y(r);
  gemv_tiled(false, r, q, 1.0, g.data(), r, v.data(), y.data());
  append(out, y.data(), y.size());
  gemv_tiled(true, r, q, 1.0, g.data(), r, v.data(), y.data());
  append(out, y.data(), static_cast<size_t>(q));
  return out;
}

// A22 by Colleau, the product A22 x (of one vector and of nine side by
// side) and the diagonal of A22: 700 animals, 420 genotyped.
std::vector<double> a22_colleau(GenomicStress& t) {
  const Pedigree ped = generated_pedigree(700, 13u);
  std::vector<int32_t> types(ped.size(), 1);
  for (size_t i = 0; i < types.size(); ++i)
    if (i % 5 < 3) types[i] = 2;
  t.pedigree(ped, types);
  calc_a22(0, false);
  std::vector<double> out;
  append(out, hhinverse.a22);
  std::vector<double> x = random_values(static_cast<size_t>(singlestep.nanim22), 11u);
  calc_aa22x(0, x);
  append(out, x.data(), x.size());
  std::vector<double> d(static_cast<size_t>(singlestep.nanim22));
  calc_a22diag(0, d);
  append(out, d.data(), d.size());
  std::vector<double> xb = random_values(static_cast<size_t>(singlestep.nanim22) * 9, 12u);
  calc_aa22x_block(0, 9, xb.data());
  append(out, xb.data(), xb.size());
  return out;
}

// The APY parts of A22 straight from the columns, with their means and
// details lines: 2601 animals under a metafounder (relationships whose
// sums round), 2080 genotyped, 260 core; with the details from every
// column, in chunks of columns of four per thread, so that every thread
// count takes other chunks, and more non-core rows than a task of the
// column sums adds; without them from the core columns in groups (the last
// one short) and the non-core animals' paths to their ancestors.
std::vector<double> a22_apy_parts(GenomicStress& t, bool details) {
  Pedigree ped = generated_pedigree(2600, 31u);
  t.metafounder(ped);
  std::vector<int32_t> types(ped.size(), 1);
  for (size_t i = 1, g = 0; i < types.size(); ++i)
    if (i % 5 != 0) types[i] = g++ % 8 == 0 ? 3 : 2;
  hhinverse.apy_form = "MISZTA3";
  options.details = details;
  t.pedigree(ped, types);
  calc_a22(1, false);
  std::vector<double> out;
  append(out, hhinverse.a22core);
  append(out, hhinverse.a22diag);
  const double means[] = {hhinverse.a22bar, hhinverse.aa22bar, hhinverse.da22bar, hhinverse.a22min,
                          hhinverse.a22max, hhinverse.da22min, hhinverse.da22max};
  append(out, means, 7);
  for (const char c : t.details()) out.push_back(c);
  return out;
}

// Markers centred by observed frequencies, and the means of a G.
std::vector<double> centred(GenomicStress&) {
  const int64_t n = 600, p = 300;
  Mat<double> m(n, p);
  std::mt19937 rng(12u);
  for (double& x : m) x = static_cast<double>(rng() % 3);
  Vec<double> freq(p);
  std::vector<double> out{center_columns(m, freq, true, false, 0.0)};
  append(out, m);
  append(out, freq);
  singlestep.nanim22 = static_cast<int32_t>(n);
  Mat<double> g(n, n);
  form_g22(m, 0.01, g);
  double v[7];
  means_x22("g", v[0], v[1], v[2], v[3], v[4], v[5], v[6], g);
  append(out, v, 7);
  append(out, g);
  return out;
}

// The APY inverse of parts of a positive definite G: 600 animals, 257 core.
std::vector<double> apy_inverse(GenomicStress&) {
  const int64_t n = 600, p = 700, nc = 257;
  singlestep.nanim22 = static_cast<int32_t>(n);
  singlestep.nanim33 = static_cast<int32_t>(nc);
  const Mat<double> m = random_mat(n, p, 14u);
  Mat<double> core(nc, n);
  Vec<double> diag;
  diag.alloc_b(Bounds{nc + 1, n});
  form_g22_apy(m, static_cast<int32_t>(nc), 1.0 / p, core, diag);
  for (int64_t i = 1; i <= nc; ++i) core(i, i) += 0.05;
  for (int64_t j = nc + 1; j <= n; ++j) diag(j) += 0.05;
  // Gcc^-1 Gcn in one block, then in blocks of 100 non-core columns
  Mat<double> core2 = core;
  Vec<double> diag2 = diag;
  double logdet = 0, logdet2 = 0;
  gapy_parts(core, diag, "stress", &logdet);
  gapy_parts(core2, diag2, "stress", &logdet2, nc * 100);
  std::vector<double> out{logdet, logdet2};
  append(out, core);
  append(out, diag);
  append(out, core2);
  append(out, diag2);
  return out;
}

// G-inverse by the Woodbury identity, the epsilon and the blended forms:
// 600 animals, more than two tiles of the products.
std::vector<double> woodbury(GenomicStress& t) {
  const int n = 600, p = 150;
  const Counts c = random_counts(n, p, 9u);
  std::vector<double> out;
  for (const bool blended : {false, true}) {
    t.again();
    t.markers(n, c);
    hhinverse.apy_form = "WOODBUR";
    if (blended) {
      alloc_a22(true);
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) hhinverse.a22(i, j) = (i == j ? 1.0 : 0.0) + 0.2 / (1 + std::abs(i - j));
      hhinverse.a22_content = "A22";
      hhinverse.hlambda = 0.7, hhinverse.hepsil = 0, hhinverse.halpha = 0.1;
    } else {
      hhinverse.hlambda = 1, hhinverse.hepsil = 0.01, hhinverse.halpha = 0;
    }
    double logdet = 0;
    g22inv_wood(3, "g22", logdet);
    out.push_back(logdet);
    for (int j = 1; j <= n; ++j)
      for (int i = j; i <= n; ++i) out.push_back(hhinverse.g22(i, j));
  }
  return out;
}

// The tiled Cholesky factor and inverse of order 600: panels of 256 and
// their remainder.
std::vector<double> tiled_inverse(GenomicStress&) {
  const int64_t n = 600;
  std::vector<double> a = random_values(static_cast<size_t>(n * n), 12u);
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = 0; i < j; ++i) a[static_cast<size_t>(j + i * n)] = a[static_cast<size_t>(i + j * n)] *= 0.02;
  for (int64_t i = 0; i < n; ++i) a[static_cast<size_t>(i * (n + 1))] = 3.0;
  std::vector<double> out;
  if (potrf_tiled(n, a.data(), n) != 0) return out;
  append(out, a.data(), a.size());
  potri_tiled(n, a.data(), n);
  append(out, a.data(), a.size());
  return out;
}

const kernel_case kKernels[] = {
    {"G and its APY parts", g_and_apy, 6},
    {"APY parts of G from counts as bytes", g_apy_counts, 4},
    {"products in tiles", products, 6},
    {"A22 by Colleau and A22 x", a22_colleau, 4},
    {"APY parts of A22 from the columns", [](GenomicStress& t) { return a22_apy_parts(t, true); }, 3},
    {"APY parts of A22 from the core columns", [](GenomicStress& t) { return a22_apy_parts(t, false); }, 4},
    {"centred markers and the means of G", centred, 6},
    {"APY inverse", apy_inverse, 4},
    {"Woodbury inverse", woodbury, 3},
    {"Cholesky factor and inverse in tiles", tiled_inverse, 4},
};

class GenomicKernelsStress : public GenomicStress, public ::testing::WithParamInterface<kernel_case> {};

TEST_P(GenomicKernelsStress, EveryRunGivesTheBytesOfOneThread) {
  const kernel_case& c = GetParam();
  const int old = omp_get_max_threads();
  const auto at = [&](int threads) {
    restart();
    omp_set_num_threads(threads);
    std::vector<double> r = c.run(*this);
    omp_set_num_threads(old);
    return r;
  };
  const std::vector<double> one = at(1);
  ASSERT_FALSE(one.empty());
  int differ = 0;
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < c.runs; ++r) {
      const std::vector<double> x = at(threads);
      differ += x.size() != one.size() || std::memcmp(x.data(), one.data(), one.size() * sizeof(double)) != 0;
    }
  EXPECT_EQ(differ, 0) << "runs unlike the one-thread results";
}

INSTANTIATE_TEST_SUITE_P(Kernels, GenomicKernelsStress, ::testing::ValuesIn(kKernels),
                         named_by([](const kernel_case& c) { return c.name; }));

}  // namespace
}  // namespace tvn::test
