// The eigen-decomposition of a genotyped-block matrix: the identity, a
// singular matrix of known eigenvalues with its table and generalised
// inverse, the inverse of a positive definite G, eigenvalues only, and the
// rank alone of the APY forms.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "genomic/genomic_fixture.h"

namespace tvn::test {
namespace {

// The fixture passes each matrix through one call of eigdec_x22; the tests then read the scalar
// results from Result, counts and settings from hhinverse, the overwritten matrix from x_, and the
// table and vectors from files named without a directory.
class EigTest : public GenomicTest {
 protected:
  struct Result {
    // The APY test expects a log determinant of 0, so the start value of -1 shows that the call
    // itself wrote it.
    int32_t rank = -1;
    double logdet = -1, emax = 0, emin = 0;
  };
  Result decompose(const Dense& a, const std::string& name = "g22") {
    // The number of genotyped animals has to equal the order of the matrix, so it is set from the
    // matrix before the call.
    genotyped(a.rows());
    set_matrix(x_, a);
    Result r;
    eigdec_x22(x_, 3, name, r.rank, r.logdet, r.emax, r.emin);
    return r;
  }
  // The lines of the table as numbers.
  static std::vector<std::vector<double>> table(const std::string& file) {
    // Reading ends at the first line that does not give four numbers; a heading would leave the
    // table empty, so the row counts asserted below also check the layout.
    std::istringstream in(read_file(file));
    std::vector<std::vector<double>> rows;
    double a, b, c, d;
    while (in >> a >> b >> c >> d) rows.push_back({a, b, c, d});
    return rows;
  }
  // Mirrors the lower triangle, so the tests make no claim about what the upper triangle of x
  // holds.
  static Dense lower(const Mat<double>& x) {
    const int n = static_cast<int>(x.extent(1));
    return Dense::of(n, n, [&](int i, int j) { return i >= j ? x(i, j) : x(j, i); });
  }
  // Input and output share this matrix: with g22inv_out set, the call replaces it by the inverse,
  // in the lower triangle at least.
  Mat<double> x_;
};

TEST_F(EigTest, TheIdentityHasFullRankLogDeterminantZeroAndConditionOne) {
  const Result r = decompose(Dense::identity(20));
  EXPECT_EQ(r.rank, 20);
  EXPECT_NEAR(r.logdet, 0, 1e-13);
  EXPECT_NEAR(hhinverse.condno_g22, 1, 1e-13);
  EXPECT_EQ(hhinverse.n95, 19);  // 19/20 = 95 per cent
  // Each eigenvalue adds 5 per cent, so 19 reach only 95 and the 99 per cent mark needs all 20.
  EXPECT_EQ(hhinverse.n99, 20);
  EXPECT_EQ(table("GRMEig.dat").size(), 20u);
}

TEST_F(EigTest, EigenvaluesThreeOneZeroGiveTheTableAndTheGeneralisedInverse) {
  // orthonormal x1, x2, x3; the matrix 3 x1 x1' + x2 x2'
  const double s = 1 / std::sqrt(2.0), t = 1 / std::sqrt(3.0);
  const Dense x1 = {{t}, {t}, {t}}, x2 = {{s}, {-s}, {0}};  // x3 = (1, 1, -2)/sqrt(6)
  Dense a = x1 * transpose(x1);
  const Dense p2 = x2 * transpose(x2);
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) a(i, j) = 3 * a(i, j) + p2(i, j);
  // Without this request the tests have no inverse to read back from x_.
  hhinverse.g22inv_out = true;
  const Result r = decompose(a);
  EXPECT_EQ(r.rank, 2);
  // Only the nonzero eigenvalues enter: log 3 + log 1. The zero one would make the sum minus
  // infinity.
  EXPECT_NEAR(r.logdet, std::log(3.0), 1e-13);
  EXPECT_NEAR(r.emax, 3, 1e-14);
  EXPECT_NEAR(r.emin, 0, 1e-14);
  // A singular matrix reports condition number 0, not the infinite ratio 3/0.
  EXPECT_EQ(hhinverse.condno_g22, 0);
  // The first eigenvalue covers 3/4 = 75 per cent and the second brings the sum to 100, so all
  // three marks are reached at 2.
  EXPECT_EQ(hhinverse.n95, 2);
  EXPECT_EQ(hhinverse.n98, 2);
  EXPECT_EQ(hhinverse.n99, 2);
  EXPECT_NE(screen_text().find("GRM is not safely positive definite: no. of eigenvalues > 10^{-12} is"),
            std::string::npos);
  const auto rows = table("GRMEig.dat");
  // The columns are the number, the eigenvalue, the running sum and the running per cent; the
  // tolerance is wide because the values come from text.
  const std::vector<std::vector<double>> want = {{1, 3, 3, 75}, {2, 1, 4, 100}, {3, 0, 4, 100}};
  ASSERT_EQ(rows.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(rows[k][c], want[k][c], 1e-5) << k << " " << c;
  // The generalised inverse takes 1/3 and 1/1 on the two nonzero directions and leaves 0 on x3.
  Dense inv = x1 * transpose(x1);
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) inv(i, j) = inv(i, j) / 3 + p2(i, j);
  EXPECT_TRUE(same_matrix(lower(x_), inv));
  EXPECT_EQ(hhinverse.ff_g22inv, "GRMInv.dat");
  EXPECT_TRUE(std::filesystem::exists("GRMInv.dat"));
}

TEST_F(EigTest, ThePositiveDefiniteInverseFromTheEigenvectorsTimesGIsTheIdentity) {
  const Counts c = random_counts(12, 40, 3u);
  Dense g = dense(c) * transpose(dense(c));
  // M M' has no negative eigenvalue, so adding 1 to the diagonal keeps all of them at 1 or above.
  for (int i = 1; i <= 12; ++i) g(i, i) += 1;
  hhinverse.g22inv_out = true;
  hhinverse.how_eigs = "EIGVECS";
  const Result r = decompose(g);
  EXPECT_EQ(r.rank, 12);
  EXPECT_NEAR(r.logdet, logdet(g), 1e-10);
  EXPECT_NEAR(hhinverse.condno_g22, r.emax / r.emin, 1e-9 * r.emax / r.emin);
  EXPECT_TRUE(is_inverse(g, lower(x_)));
  // the eigenvectors from the largest eigenvalue down, one line each
  std::istringstream in(read_file("GRMEVecs.dat"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 12);
  EXPECT_FALSE(hhinverse.v22.allocated());
}

TEST_F(EigTest, EigenvaluesOnlyComputeNoVectorsAndTheSameTable) {
  const Counts c = random_counts(9, 30, 8u);
  const Dense g = dense(c) * transpose(dense(c));
  hhinverse.how_eigs = "EIGVECS";
  const Result with = decompose(g);
  const auto t1 = table("GRMEig.dat");
  // The file of the first run would otherwise still be there and fail the check that the second
  // run writes none.
  std::filesystem::remove("GRMEVecs.dat");
  restart();
  hhinverse.how_eigs = "EIGONLY";
  const Result only = decompose(g);
  EXPECT_EQ(hhinverse.v22.extent(1), 1);  // no vectors
  EXPECT_FALSE(std::filesystem::exists("GRMEVecs.dat"));
  EXPECT_EQ(only.rank, with.rank);
  EXPECT_NEAR(only.logdet, with.logdet, 1e-10);
  const auto t2 = table("GRMEig.dat");
  ASSERT_EQ(t1.size(), t2.size());
  // The tolerance is relative for entries above 1 and absolute below, where a relative one would
  // be too strict near zero.
  for (size_t k = 0; k < t1.size(); ++k)
    for (size_t j = 0; j < 4; ++j) EXPECT_NEAR(t1[k][j], t2[k][j], 1e-9 * std::max(1.0, std::fabs(t1[k][j])));
}

TEST_F(EigTest, AnApyFormSetsTheRankAlone) {
  hhinverse.apy_form = "MISZTAL";
  Dense a = Dense::identity(5);
  a(5, 5) = 1e-9;  // below the operational zero
  const Result r = decompose(a);
  EXPECT_EQ(r.rank, 4);
  // The zero replaces the start value of -1 in Result; it is not a log determinant of this matrix,
  // whose smallest eigenvalue is 1e-9.
  EXPECT_EQ(r.logdet, 0);
  EXPECT_FALSE(std::filesystem::exists("GRMEig.dat"));
}

TEST_F(EigTest, TheTableOfH22HasItsOwnNameAndOtherNamesStop) {
  // The name argument selects the output file, and a name that is not known stops the run with
  // that name in the message.
  decompose(Dense::identity(3), "h22");
  EXPECT_TRUE(std::filesystem::exists("H^22Eig.dat"));
  restart();
  EXPECT_STOP(decompose(Dense::identity(3), "x22"), "eigdec_x22 x22");
}

}  // namespace
}  // namespace tvn::test
