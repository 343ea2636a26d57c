// The dense path of the invert-only run: LAPACK's Cholesky inversion in
// full, packed and RFP storage, pivoting on the largest diagonal, and the
// two eigen-decomposition modes, with their result files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/eigendec_lapack.h"
#include "runmodes/inv_fixture.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

// The Jacobi routine stops once the off-diagonal sum of squares is below
// 1e-12: its inverses hold to about 1e-7.
constexpr double kJacobi = 1e-6;

// The eigenvalues of a symmetric matrix, increasing.
std::vector<double> eigenvalues(const Dense& a) {
  const int n = a.rows();
  std::vector<double> m = a.colmajor(n), w(static_cast<size_t>(n));
  EXPECT_EQ(syevr_all(false, n, m.data(), n, 0.0, w.data(), nullptr, 1), 0);
  return w;
}

// The symmetric matrix V diag(e) V' for orthonormal V from a seed.
Dense with_eigenvalues(const std::vector<double>& e, unsigned seed) {
  const int n = static_cast<int>(e.size());
  Dense s = random_spd(n, seed);
  std::vector<double> m = s.colmajor(n), w(static_cast<size_t>(n)), z(static_cast<size_t>(n) * n);
  EXPECT_EQ(syevr_all(true, n, m.data(), n, 0.0, w.data(), z.data(), n), 0);
  const Dense v = Dense::from_colmajor(z.data(), n, n, n);
  Dense d(n);
  for (int k = 1; k <= n; ++k) d(k, k) = e[static_cast<size_t>(k - 1)];
  return v * d * transpose(v);
}

struct ModeCase {
  std::vector<std::string> opts;
};

const ModeCase kModes[] = {{{"--invert"}}, {{"--invlap"}}, {{"--invlapf"}}, {{"--invlapp"}},
                           {{"--invdjv"}}, {{"--inveig"}}, {{"--invfig"}}};

std::string mode_label(const ModeCase& c) { return c.opts[0]; }

using EveryDenseMode = CaseTest<InvTest, ModeCase>;

// The 2 x 2 matrix (4, 2; 2, 3), given by its lower or its upper triangle.
TEST_P(EveryDenseMode, TwoByTwoInverseFilesAndLogDeterminant) {
  for (const char* m : {"1 1 4\n2 1 2\n2 2 3\n", "1 1 4\n1 2 2\n2 2 3\n"}) {
    restart();
    write_file("m.dat", m);
    std::vector<std::string> args = GetParam().opts;
    args.push_back("m.dat");
    ASSERT_EQ(run(args), 0) << screen_text();
    const auto inv = rows_of("m.dat.inv");
    ASSERT_EQ(inv.size(), 3u) << read_file("m.dat.inv");
    const double want[3][3] = {{1, 1, 0.375}, {1, 2, -0.25}, {2, 2, 0.5}};
    for (int k = 0; k < 3; ++k) {
      ASSERT_EQ(inv[k].size(), 3u);
      EXPECT_EQ(inv[k][0], want[k][0]);
      EXPECT_EQ(inv[k][1], want[k][1]);
      EXPECT_NEAR(inv[k][2], want[k][2], 1e-14) << k;
    }
    const auto dia = rows_of("m.dat.diainv");
    ASSERT_EQ(dia.size(), 2u);
    EXPECT_NEAR(dia[0][1], 0.375, 1e-14);
    EXPECT_NEAR(dia[1][1], 0.5, 1e-14);
    EXPECT_NEAR(det_of("m.dat.det"), std::log(8.0), 1e-13);
    EXPECT_NE(read_file("m.dat.det").find("log determinant of matrix in \"m.dat\""), std::string::npos);
    EXPECT_TRUE(shown(inv::f2("No. of non-zero elements ", 3)));
    EXPECT_TRUE(shown(inv::f2("Rank of matrix found     ", 2)));
  }
}

INSTANTIATE_TEST_SUITE_P(Inversion, EveryDenseMode, ::testing::ValuesIn(kModes), named_by(mode_label));

// The identity has log determinant 0: the file says so.
TEST_F(InvTest, IdentityWritesALogDeterminantOfZero) {
  write_file("i.dat", "1 1 1\n2 2 1\n3 3 1\n");
  ASSERT_EQ(run({"--invert", "i.dat"}), 0);
  EXPECT_EQ(rows_of("i.dat.det").size(), 1u);
  EXPECT_EQ(det_of("i.dat.det"), 0.0);
}

// Singular matrices: pivoting gives a generalised inverse of rank 1, the
// LAPACK eigen-decomposition the Moore-Penrose inverse.
TEST_F(InvTest, SingularMatricesGiveGeneralisedInverses) {
  write_file("s.dat", "1 1 1\n2 1 1\n2 2 1\n");
  ASSERT_EQ(run({"--invdjv", "s.dat"}), 0) << screen_text();
  const Dense a{{1, 1}, {1, 1}};
  Dense g = matrix_of("s.dat.inv", 2);
  EXPECT_TRUE(shown(inv::f2("Rank of matrix found     ", 1)));
  EXPECT_TRUE(same_matrix(a * g * a, a));
  // the row not pivoted: its zero diagonal in ".diainv" only
  EXPECT_EQ(rows_of("s.dat.inv").size(), 1u);
  EXPECT_EQ(rows_of("s.dat.diainv").size(), 2u);

  // rank 3 of 5, eigenvalues 4, 2, 1, 0, 0
  restart();
  const Dense b = with_eigenvalues({0, 0, 1, 2, 4}, 7);
  write_file("b.dat", matrix_text(b));
  ASSERT_EQ(run({"--inveig", "b.dat"}), 0) << screen_text();
  g = matrix_of("b.dat.inv", 5);
  EXPECT_TRUE(shown(inv::f2("Rank of matrix found     ", 3)));
  EXPECT_TRUE(same_matrix(b * g * b, b));
  EXPECT_TRUE(same_matrix(g * b * g, g));
  EXPECT_TRUE(same_matrix(transpose(b * g), b * g));
  EXPECT_TRUE(same_matrix(transpose(g * b), g * b));
  EXPECT_NEAR(det_of("b.dat.det"), std::log(8.0), 1e-12);
  EXPECT_FALSE(shown("Smallest eigenvalue"));  // the kept values end with zeros
  // the eigenvalue file, largest first, with cumulative percentages
  const auto e = rows_of("b.dat.eigs");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0][0], 5);
  EXPECT_NEAR(e[0][1], 4, 1e-8);
  EXPECT_NEAR(e[0][2], 100 * 4.0 / 7, 0.01);
  EXPECT_NEAR(e[4][2], 100, 0.01);
}

// "FIG" raises eigenvalues below the minimum to it: the floored matrix is
// written and inverted, at full rank; the log determinant leaves out what
// was below the minimum.
TEST_F(InvTest, FloorOfTheEigenvaluesInvertsTheModifiedMatrix) {
  const std::vector<double> e = {0.001, 0.5, 1, 2, 3};
  const Dense a = with_eigenvalues(e, 11);
  write_file("f.dat", matrix_text(a));
  ASSERT_EQ(run({"--invfig0.01", "f.dat"}), 0) << screen_text();
  ASSERT_TRUE(fs::exists("f.dat.new"));
  const Dense m = matrix_of("f.dat.new", 5);
  const auto w = eigenvalues(m);
  EXPECT_NEAR(w[0], 0.01, 1e-12);
  EXPECT_NEAR(w[4], 3, 1e-12);
  EXPECT_TRUE(is_inverse(m, matrix_of("f.dat.inv", 5)));
  EXPECT_TRUE(shown(inv::f2("Rank of matrix found     ", 5)));
  EXPECT_NEAR(det_of("f.dat.det"), std::log(0.5 * 1 * 2 * 3), 1e-10);
  EXPECT_TRUE(shown(inv::f3("INVERSE: \"New\" matrix written out to file", "\"f.dat.new\"")));

  // a tiny eigenvalue with the default minimum 0 is left out of the inverse
  restart();
  const Dense b = with_eigenvalues({1e-15, 1, 2}, 3);
  write_file("t.dat", matrix_text(b));
  ASSERT_EQ(run({"--invfig", "t.dat"}), 0) << screen_text();
  const Dense g = matrix_of("t.dat.inv", 3);
  EXPECT_LT(norm(g), 2.0);  // no 1e15 in it
  EXPECT_TRUE(shown(inv::f2("Rank of matrix found     ", 2)));
  EXPECT_TRUE(within_roundings(scaled_difference(b * g * b, b, norm(b) * norm(g) * norm(b))));
}

// A positive definite matrix in "FIG" with the minimum 0: no floored
// matrix, the Cholesky inverse; a negative eigenvalue drops the percentages
// and warns.
TEST_F(InvTest, FloorLeavesAPositiveDefiniteMatrixAloneAndWarnsOfNegatives) {
  const Dense a = random_spd(6, 5);
  write_file("p.dat", matrix_text(a));
  ASSERT_EQ(run({"--invfig", "p.dat"}), 0);
  EXPECT_FALSE(fs::exists("p.dat.new"));
  EXPECT_LT(norm(a * matrix_of("p.dat.inv", 6) - Dense::identity(6)), kJacobi);
  EXPECT_TRUE(shown("Smallest eigenvalue"));

  restart();
  write_file("n.dat", matrix_text(with_eigenvalues({-1e-3, 1, 2}, 9)));
  ASSERT_EQ(run({"--invfig", "n.dat"}), 0);
  EXPECT_TRUE(shown(" Input matrix not positive definite - negative eigenvalues"));
  for (const auto& r : rows_of("n.dat.eigs")) EXPECT_EQ(r.size(), 2u);
}

struct SizeCase {
  const char* opt;
  int n;
};

const SizeCase kSizes[] = {{"--invert", 50},  {"--invert", 500}, {"--invlapf", 200}, {"--invlapp", 301},
                           {"--invdjv", 120}, {"--inveig", 500}, {"--inveig", 77},   {"--invfig", 60}};

using RandomSpd = CaseTest<InvTest, SizeCase>;

// Random positive definite matrices: A A^-1 = I to rounding, relative to
// ||A|| ||A^-1|| n eps, and the log determinant the sum of the logarithms
// of the eigenvalues.
TEST_P(RandomSpd, ScaledResidualSmallAndLogDeterminantOfTheEigenvalues) {
  const int n = GetParam().n;
  const Dense a = random_spd(n, 100 + static_cast<unsigned>(n));
  write_file("r.dat", matrix_text(a));
  ASSERT_EQ(run({GetParam().opt, "r.dat"}), 0) << screen_text();
  const Dense x = matrix_of("r.dat.inv", n);
  if (std::string(GetParam().opt) == "--invfig")
    EXPECT_LT(norm(a * x - Dense::identity(n)), kJacobi);
  else
    EXPECT_LT(scaled_difference(a * x, Dense::identity(n), norm(a) * norm(x)), 10.0);
  double ld = 0;
  for (double w : eigenvalues(a)) ld += std::log(w);
  EXPECT_NEAR(det_of("r.dat.det"), ld, 1e-10 * n);
}

INSTANTIATE_TEST_SUITE_P(Inversion, RandomSpd, ::testing::ValuesIn(kSizes),
                         named_by([](const SizeCase& c) { return std::string(c.opt) + std::to_string(c.n); }));

// The inverse is the same, byte for byte, whatever the thread count.
TEST_F(InvTest, SameFilesAtOneAndFourThreads) {
  const Dense a = random_spd(300, 41);
  for (const char* opt : {"--invert", "--invlapp", "--inveig", "--invfig", "--invspa"}) {
    std::string first;
    for (const char* threads : {"--threads1", "--threads4"}) {
      restart();
      write_file("t.dat", matrix_text(a));
      ASSERT_EQ(run({opt, "t.dat", threads}), 0) << opt;
      const std::string now = read_file("t.dat.inv") + read_file("t.dat.det");
      if (first.empty()) first = now;
      else EXPECT_TRUE(now == first) << opt << " differs at 4 threads";
    }
  }
}

}  // namespace
}  // namespace tvn::test
