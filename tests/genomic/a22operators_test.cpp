// The indirect operators: A22-inverse from the blocks and the factor of
// A^11 (with and without the unit-vector shortcut), A22 by Colleau's passes
// and G22 from the markers, against dense matrices; every animal genotyped;
// the same bits on 1 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/a22indirect.h"
#include "genomic/a22_fixture.h"

namespace tvn::test {
namespace {

class OperatorTest : public A22Test {
 protected:
  static std::vector<double> column(const Dense& a, int j) {
    std::vector<double> c;
    for (int i = 1; i <= a.rows(); ++i) c.push_back(a(i, j));
    return c;
  }
  static std::vector<double> unit(int n, int j) {
    std::vector<double> e(static_cast<size_t>(n), 0.0);
    e[static_cast<size_t>(j - 1)] = 1.0;
    return e;
  }
  static void expect_near(const std::vector<double>& x, const std::vector<double>& y, double tol, const std::string& what) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], tol) << what << " element " << i + 1;
  }
  static std::vector<double> times(const Dense& a, const std::vector<double>& x) {
    std::vector<double> y(static_cast<size_t>(a.rows()), 0.0);
    for (int j = 1; j <= a.cols(); ++j)
      for (int i = 1; i <= a.rows(); ++i) y[static_cast<size_t>(i - 1)] += a(i, j) * x[static_cast<size_t>(j - 1)];
    return y;
  }
  // A generated pedigree of n animals, the last ng genotyped with snps
  // random centred counts (seed), G22 blended with A22; the operators set up.
  void last_genotyped(int n, int ng, int snps, unsigned seed) {
    std::vector<int32_t> types(static_cast<size_t>(n), 1);
    for (int i = n - ng; i < n; ++i) types[static_cast<size_t>(i)] = 2;
    build(generated_pedigree(n, 5u), types);
    Counts c(static_cast<size_t>(ng), std::vector<double>(static_cast<size_t>(snps)));
    std::mt19937 rng(seed);
    for (auto& r : c)
      for (double& x : r) x = std::uniform_int_distribution<int>(0, 2)(rng) - 1.0;
    set_markers(c);
    hhinverse.hlambda = 0.7;
    hhinverse.ss_denom = 1e-3;
    setup_a22indirect();
  }
  static std::vector<double> random_vector(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<double> x(static_cast<size_t>(n));
    for (double& v : x) v = std::uniform_real_distribution<double>(-1, 1)(rng);
    return x;
  }
};

TEST_F(OperatorTest, A22InverseColumnsWithAndWithoutTheShortcut) {
  const Pedigree ped = fixture_pedigree();
  build(ped, fixture_types());
  const Dense a22 = genotyped_block(tabular_nrm(ped));
  const Dense inv = spd_inverse(a22);
  setup_a22indirect();
  EXPECT_EQ(my_pardiso.par_nrhs, 1);
  const int n = a22.rows();
  for (int j = 1; j <= n; ++j) {
    std::vector<double> x = unit(n, j), y = unit(n, j);
    proc_a22x(true, j, x);
    proc_a22x(false, j, y);
    expect_near(x, column(inv, j), 1e-12, "unit");
    expect_near(y, x, 1e-13, "general");
  }
  // the columns of running numbers 2..n-1 together, as units and as vectors
  {
    const int nb = n - 2;
    std::vector<double> xb(static_cast<size_t>(n * nb), 0.0);
    for (int b = 0; b < nb; ++b) xb[static_cast<size_t>((b + 1) + b * n)] = 1;
    std::vector<double> yb = xb;
    proc_a22x_block(true, 2, nb, xb.data());
    proc_a22x_block(false, 0, nb, yb.data());
    for (int b = 0; b < nb; ++b) {
      const auto col = [&](const std::vector<double>& v) {
        return std::vector<double>(v.begin() + b * n, v.begin() + (b + 1) * n);
      };
      expect_near(col(xb), column(inv, b + 2), 1e-12, "block unit " + std::to_string(b));
      expect_near(col(yb), column(inv, b + 2), 1e-12, "block " + std::to_string(b));
    }
  }
  // A22 x, and the round trip of a vector
  const std::vector<double> v = random_vector(n, 4);
  std::vector<double> w = v;
  calc_aa22x(0, w);
  expect_near(w, times(a22, v), 1e-13, "A22 x");
  EXPECT_TRUE(a22indirect.a22mmm_set);
  proc_a22x(false, 0, w);
  expect_near(w, v, 1e-12, "A22^-1 A22 x");
  // the file is not read again: the operator works from the blocks
  std::filesystem::remove("nrminvers1.bin");
  std::vector<double> x = unit(n, 3);
  proc_a22x(true, 3, x);
  expect_near(x, column(inv, 3), 1e-12, "after the file");
}

TEST_F(OperatorTest, EveryAnimalGenotypedMultipliesByAInverse) {
  build(fixture_pedigree(), std::vector<int32_t>(25, 2));
  setup_a22indirect();
  EXPECT_EQ(hhinverse.nanim11r, 0);
  const Dense ainv = file_inverse(1, 25);
  for (int j : {1, 11, 25}) {
    std::vector<double> x = unit(25, j);
    proc_a22x(true, j, x);
    expect_near(x, column(ainv, j), 1e-15, "A^22");
  }
}

TEST_F(OperatorTest, G22BlendedWithA22) {
  const Pedigree ped = fixture_pedigree();
  build(ped, fixture_types());
  const int n = singlestep.nanim22, p = 40;
  const Dense a22 = genotyped_block(tabular_nrm(ped));
  std::mt19937 rng(9);
  Counts c(static_cast<size_t>(n), std::vector<double>(p));
  for (auto& r : c)
    for (double& x : r) x = std::uniform_real_distribution<double>(-1, 1)(rng);
  set_markers(c);
  const Dense m = dense(c);
  hhinverse_t& h = hhinverse;
  h.hbeta = 0.9;
  h.hepsil = 0.01;
  h.halpha = 0.05;
  h.ss_denom = 1.0 / 12.5;
  const std::vector<double> x = random_vector(n, 6);
  for (const double lambda : {1.0, 0.5, 0.0}) {
    h.hlambda = lambda;
    Dense g = m * transpose(m);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i)
        g(i, j) = lambda * (h.hbeta * g(i, j) * h.ss_denom + (i == j ? h.hepsil : 0.0) + h.halpha) +
                  (1 - lambda) * a22(i, j);
    std::vector<double> y = x;
    proc_g22x(y);
    expect_near(y, times(g, x), 1e-13, "lambda " + std::to_string(lambda));
    // three columns together: the second x, the others units
    std::vector<double> xb(static_cast<size_t>(3 * n), 0.0);
    xb[0] = 1;
    std::copy(x.begin(), x.end(), xb.begin() + n);
    xb[static_cast<size_t>(2 * n + n - 1)] = 1;
    proc_g22x_block(3, xb.data());
    expect_near(std::vector<double>(xb.begin() + n, xb.begin() + 2 * n), times(g, x), 1e-13, "block");
    expect_near(std::vector<double>(xb.begin(), xb.begin() + n), times(g, unit(n, 1)), 1e-13, "block 1");
    expect_near(std::vector<double>(xb.begin() + 2 * n, xb.end()), times(g, unit(n, n)), 1e-13, "block n");
  }
  h.halpha = -0.5;  // ignored
  h.hlambda = 1.0;
  h.hepsil = 0;
  std::vector<double> y = x, want = times(m * transpose(m), x);
  for (double& v : want) v *= h.hbeta * h.ss_denom;
  proc_g22x(y);
  expect_near(y, want, 1e-13, "alpha < 0");
  h.how_grm = "YANG";
  EXPECT_STOP(proc_g22x(y), "proc_g22x YANG");
}

TEST_F(OperatorTest, TheSameBitsOnOneAndEightThreads) {
  const int ng = 300;
  last_genotyped(1400, ng, 1500, 2);
  const std::vector<double> x = random_vector(ng, 8);
  const int old = omp_get_max_threads();
  std::vector<std::vector<double>> out;
  for (int threads : {1, 8}) {
    omp_set_num_threads(threads);
    std::vector<double> a = x, b = x, g = x, e = unit(ng, 7);
    proc_a22x(false, 0, a);
    calc_aa22x(0, b);
    proc_g22x(g);
    proc_a22x(true, 7, e);
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), g.begin(), g.end());
    a.insert(a.end(), e.begin(), e.end());
    out.push_back(a);
  }
  omp_set_num_threads(old);
  EXPECT_TRUE(out[0] == out[1]);
}

// The operators on a block of columns give each column the bits it has in
// a narrower block (widths multiples of 64, as the diagonal of H takes
// them): three blocks of 64 on one thread against one block of 192, many
// times at 2, 4, 8 and 15 threads; A22-inverse of unit vectors and of
// general ones, G22 blended with A22.
using OperatorStress = OperatorTest;

TEST_F(OperatorStress, AWideBlockGivesTheBitsOfNarrowOnesOnOneThread) {
  const int ng = 300, nb = 192, narrow = 64;
  last_genotyped(1400, ng, 700, 3);
  const std::vector<double> x = random_vector(ng * nb, 12);
  // the columns of units (animals 1..nb), of G22 x and of A22-inverse x in
  // blocks of width w
  const auto products = [&](int w) {
    std::vector<double> e(static_cast<size_t>(ng * nb), 0.0), g = x, a = x;
    for (int b = 0; b < nb; ++b) e[static_cast<size_t>(b + b * ng)] = 1;
    for (int j0 = 0; j0 < nb; j0 += w) {
      const int64_t at = static_cast<int64_t>(j0) * ng;
      proc_a22x_block(true, j0 + 1, w, e.data() + at);
      proc_g22x_block(w, g.data() + at);
      proc_a22x_block(false, 0, w, a.data() + at);
    }
    e.insert(e.end(), g.begin(), g.end());
    e.insert(e.end(), a.begin(), a.end());
    return e;
  };
  const int old = omp_get_max_threads();
  omp_set_num_threads(1);
  const std::vector<double> one = products(narrow);
  int differ = 0;
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < 2; ++r) {
      omp_set_num_threads(threads);
      const std::vector<double> wide = products(nb);
      differ += std::memcmp(wide.data(), one.data(), one.size() * sizeof(double)) != 0;
    }
  omp_set_num_threads(old);
  EXPECT_EQ(differ, 0) << "wide blocks unlike the narrow ones on one thread";
}

}  // namespace
}  // namespace tvn::test
