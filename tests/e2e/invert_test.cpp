// Invert-only runs of the executable: the matrix file named after the
// option, no parameter file, the result files beside the matrix, the
// normal end or a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(InvertRun, DenseAndSparseRunsEndNormallyWithTheirFiles) {
  RunDir d;
  d.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
  RunResult r = d.run(TAVRIN_EXE, {"--invert", "m.dat"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.log(), " TAVRIN: Run to invert a matrix only"));
  EXPECT_TRUE(has(r.log(), " \"TAVRIN\" has finished !"));
  // the inverse (0.375, -0.25; -0.25, 0.5) to rounding, one line per element
  const std::string inv = r.file("m.dat.inv");
  EXPECT_EQ(inv.rfind(" 1 1 0.375\n 1 2 -0.2", 0), 0u) << inv;
  EXPECT_TRUE(has(inv, "\n 2 2 0.")) << inv;
  EXPECT_EQ(r.file("m.dat.det"), " 2.079441541679836 log determinant of matrix in \"m.dat\"\n");
  EXPECT_FALSE(r.has("Iterates"));
  EXPECT_FALSE(r.has("tavrin.par"));

  d.write("Hinverse.gin", "-1.5 DENSE\n1 1 4\n2 1 2\n2 2 3\n");
  d.write("Hinverse.codes", "1 7001\n2 7002\n");
  r = d.run(TAVRIN_EXE, {"--hdiag", "Hinverse.gin", "--threads2"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string h = r.file("Hinverse.hdiags");
  EXPECT_EQ(h.rfind(" 1 7001 0.375\n 2 7002 0.", 0), 0u) << h;
  EXPECT_TRUE(r.has("Hinverse.gin.det"));
  EXPECT_FALSE(r.has("Hinverse.gin.inv"));
}

TEST(InvertRun, AResultOverTheInputStops) {
  RunDir d;
  d.write("H.hdiags", "1 1 4\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--hdiag", "H.hdiags"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "INVERSION: result file \"H.hdiags\" would overwrite the input matrix file"));
  EXPECT_EQ(r.file("H.hdiags"), "1 1 4\n");
}

}  // namespace

namespace {

// A matrix of condition 1e16 whose pivots stand well above rounding, L L'
// with L = (1, 0; 1e4, 1): the Cholesky modes warn on the screen, in the
// log and in ".det"; the eigenvalue floor of an indefinite matrix gives no
// condition number.
TEST(InvertRun, ANumericallySingularMatrixIsSaidSoAndNoNegativeConditionIsPrinted) {
  const std::string warning = "WARNING: matrix numerically singular - reciprocal condition number";
  for (const char* option : {"--invert", "--invlapp", "--invlapf"}) {
    SCOPED_TRACE(option);
    RunDir d;
    d.write("m.dat", "1 1 1\n2 1 1e4\n2 2 100000001\n");
    const RunResult r = d.run(TAVRIN_EXE, {option, "m.dat"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, warning)) << r.out;
    EXPECT_TRUE(has(r.log(), warning));
    EXPECT_TRUE(has(r.file("m.dat.det"), warning)) << r.file("m.dat.det");
    EXPECT_TRUE(has(r.out, "its inverse, rank and log determinant are not to be trusted"));
  }
  // well conditioned: the estimate, no warning
  RunDir w;
  w.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
  const RunResult r = w.run(TAVRIN_EXE, {"--invert", "m.dat"});
  EXPECT_TRUE(has(r.out, "Reciprocal condition number (estimate)")) << r.out;
  EXPECT_FALSE(has(r.out, warning));
  EXPECT_EQ(r.file("m.dat.det").find('\n'), r.file("m.dat.det").size() - 1);
  // eigenvalues 3 and -1, floored at 0.5
  RunDir e;
  e.write("n.dat", "1 1 1\n2 1 2\n2 2 1\n");
  const RunResult f = e.run(TAVRIN_EXE, {"--invfig0.5", "n.dat"});
  EXPECT_EQ(f.status, 0) << f.out;
  EXPECT_TRUE(has(f.out, "Input matrix not positive definite - negative eigenvalues"));
  EXPECT_FALSE(has(f.out, "Condition number")) << f.out;
}

}  // namespace

namespace {

// The Laplacian of the ring of n nodes (unit weights) plus shift on the
// diagonal, as element lines and densely.
struct Ring {
  int n;
  std::vector<double> a;  // row-major n x n
  std::string lines;
  Ring(int order, double shift) : n(order), a(static_cast<size_t>(order) * order, 0.0) {
    for (int i = 0; i < n; ++i) {
      const int j = (i + 1) % n;
      at(i, i) = 2 + shift;
      at(i, j) = at(j, i) = -1;
      lines += std::to_string(i + 1) + " " + std::to_string(i + 1) + " " + std::to_string(2 + shift) + "\n";
      lines += std::to_string(std::max(i, j) + 1) + " " + std::to_string(std::min(i, j) + 1) + " -1\n";
    }
  }
  double& at(int i, int j) { return a[static_cast<size_t>(i) * n + j]; }
};

// The inverse of the positive definite a of order n by Gauss-Jordan
// elimination, and its log determinant.
std::vector<double> dense_inverse(std::vector<double> a, int n, double& logdet) {
  std::vector<double> x(a.size(), 0.0);
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i) * n + i] = 1;
  logdet = 0;
  for (int k = 0; k < n; ++k) {
    const double p = a[static_cast<size_t>(k) * n + k];
    logdet += std::log(p);
    for (int j = 0; j < n; ++j) {
      a[static_cast<size_t>(k) * n + j] /= p;
      x[static_cast<size_t>(k) * n + j] /= p;
    }
    for (int i = 0; i < n; ++i) {
      if (i == k) continue;
      const double m = a[static_cast<size_t>(i) * n + k];
      for (int j = 0; j < n; ++j) {
        a[static_cast<size_t>(i) * n + j] -= m * a[static_cast<size_t>(k) * n + j];
        x[static_cast<size_t>(i) * n + j] -= m * x[static_cast<size_t>(k) * n + j];
      }
    }
  }
  return x;
}

// The lines of a result file as rows of numbers.
std::vector<std::vector<double>> rows_of(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::vector<double> r;
    for (double v; ls >> v;) r.push_back(v);
    rows.push_back(r);
  }
  return rows;
}

// The Cholesky modes, dense and sparse, on a singular matrix whose last
// pivot is rounded to a small positive number (the Laplacian of a ring,
// rank n - 1) and on the same plus identity: the first stops as a matrix
// that is not positive definite, with no result file; the second gives
// the dense inverse and its log determinant.
TEST(InvertRun, ASingularMatrixStopsAndAPositiveDefiniteOneGivesItsInverse) {
  const int n = 60;
  struct Mode {
    const char* option;
    const char* diagonal;  // the file of the inverse's diagonal
    bool full;             // ".inv" holds every element of at least 1e-12
  };
  for (const Mode m : {Mode{"--invert", "ring.dat.diainv", true}, Mode{"--invspa", "ring.dat.diainv", false},
                       Mode{"--hdiag", "ring.hdiags", false}}) {
    SCOPED_TRACE(m.option);
    {
      RunDir d;
      d.write("ring.dat", Ring(n, 0).lines);
      const RunResult r = d.run(TAVRIN_EXE, {m.option, "ring.dat"});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(has(r.out, " INVERSE: matrix in \"ring.dat\" is ")) << r.out;
      EXPECT_TRUE(has(r.out, "not positive definite")) << r.out;
      EXPECT_TRUE(has(r.out, " ... pivot of row")) << r.out;
      EXPECT_TRUE(has(r.out, "generalised (pseudo-)inverse: run option \"--inveig\"")) << r.out;
      EXPECT_TRUE(has(r.log(), "generalised (pseudo-)inverse: run option \"--inveig\""));
      for (const char* f : {"ring.dat.inv", "ring.dat.diainv", "ring.dat.det", "ring.hdiags"})
        EXPECT_FALSE(r.has(f)) << f;
    }
    Ring pd(n, 1);
    double logdet = 0;
    const std::vector<double> x = dense_inverse(pd.a, n, logdet);
    RunDir d;
    d.write("ring.dat", pd.lines);
    const RunResult r = d.run(TAVRIN_EXE, {m.option, "ring.dat"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NEAR(rows_of(r.file("ring.dat.det"))[0][0], logdet, 1e-10 * std::abs(logdet));
    const auto dia = rows_of(r.file(m.diagonal));
    ASSERT_EQ(dia.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(dia[static_cast<size_t>(i)].size(), 2u);
      EXPECT_EQ(dia[static_cast<size_t>(i)][0], i + 1);
      EXPECT_NEAR(dia[static_cast<size_t>(i)][1], x[static_cast<size_t>(i) * n + i], 1e-12) << i + 1;
    }
    if (!m.full) continue;
    std::vector<double> got(x.size(), 0.0);
    for (const auto& e : rows_of(r.file("ring.dat.inv"))) {
      ASSERT_EQ(e.size(), 3u);
      const int i = static_cast<int>(e[0]) - 1, j = static_cast<int>(e[1]) - 1;
      got[static_cast<size_t>(i) * n + j] = got[static_cast<size_t>(j) * n + i] = e[2];
    }
    for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(got[k], x[k], 1e-12) << k;
  }
}

// The Jacobi eigen-decomposition ("--invfig") of a positive definite matrix
// of condition 1e9, Q diag(lambda) Q' with lambda from 1 down to 1e-9 in
// equal ratios and Q a product of reflections: the inverse is the
// matrix's to working precision, A A^-1 = I, and the log determinant is
// the sum of the logarithms of the lambdas, -9 ln(10) n / 2.
TEST(InvertRun, AnIllConditionedMatrixIsDecomposedToWorkingPrecision) {
  const int n = 80;
  std::vector<double> q(static_cast<size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) q[static_cast<size_t>(i) * n + i] = 1;
  for (int k = 0; k < 8; ++k) {
    std::vector<double> v(static_cast<size_t>(n));
    double vv = 0;
    for (int i = 0; i < n; ++i) {
      v[static_cast<size_t>(i)] = std::sin(1.3 * (i + 1) * (k + 1) + 0.7 * k) + 0.1 * (k + 1);
      vv += v[static_cast<size_t>(i)] * v[static_cast<size_t>(i)];
    }
    // q = q (I - 2 v v' / v'v)
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (int j = 0; j < n; ++j) s += q[static_cast<size_t>(i) * n + j] * v[static_cast<size_t>(j)];
      for (int j = 0; j < n; ++j) q[static_cast<size_t>(i) * n + j] -= 2 * s / vv * v[static_cast<size_t>(j)];
    }
  }
  std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
  std::string lines;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k)
        s += q[static_cast<size_t>(i) * n + k] * std::pow(10.0, -9.0 * k / (n - 1)) * q[static_cast<size_t>(j) * n + k];
      a[static_cast<size_t>(i) * n + j] = a[static_cast<size_t>(j) * n + i] = s;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%d %d %.17g\n", i + 1, j + 1, s);
      lines += buf;
    }
  RunDir d;
  d.write("c.dat", lines);
  const RunResult r = d.run(TAVRIN_EXE, {"--invfig", "c.dat"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Rank of matrix found                              =           80\n")) << r.out;
  EXPECT_NEAR(rows_of(r.file("c.dat.det"))[0][0], -9 * std::log(10.0) * n / 2, 1e-6);
  std::vector<double> x(a.size(), 0.0);
  for (const auto& e : rows_of(r.file("c.dat.inv"))) {
    ASSERT_EQ(e.size(), 3u);
    const int i = static_cast<int>(e[0]) - 1, j = static_cast<int>(e[1]) - 1;
    x[static_cast<size_t>(i) * n + j] = x[static_cast<size_t>(j) * n + i] = e[2];
  }
  double worst = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = i == j ? -1.0 : 0.0;
      for (int k = 0; k < n; ++k) s += a[static_cast<size_t>(i) * n + k] * x[static_cast<size_t>(k) * n + j];
      worst = std::max(worst, std::abs(s));
    }
  EXPECT_LT(worst, 1e-6);
}

}  // namespace
