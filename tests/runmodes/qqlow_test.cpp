// The pivoted factor of the sampling covariance matrix: Q Q' = A for a
// positive definite matrix, the rank of a singular one, and the choice of
// pivots.
#include <sstream>
#include <string>
#include <vector>

#include "common/freefmt.h"
#include "common/options.h"
#include "runmodes/sampleai.h"
#include "runmodes_fixture.h"

namespace tvn::test {
namespace {

class QqLow : public RunModeTest {
 protected:
  // Factors A; returns Q.
  Dense factor(const Dense& A) {
    const int n = A.rows();
    r.aihalf.clear();
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) r.aihalf.push_back(A(i, j));
    r.qq.alloc(n, n);
    r.get_qqlow(n);
    return Dense::of(n, n, [&](int i, int j) { return r.qq(i, j); });
  }
  sample_aimatrix_detail::SampleRun r;
};

TEST_F(QqLow, PositiveDefiniteMatrixReproduced) {
  const Dense A = Dense::from_upper(4, {4.0, 1.0, 0.5, 0.2, 3.0, 0.4, 0.1, 5.0, 0.3, 2.0});
  const Dense Q = factor(A);
  EXPECT_EQ(r.nvalid, 4);
  EXPECT_TRUE(same_matrix(Q * transpose(Q), A));
  EXPECT_FALSE(shown("no. of valid pivots"));
}

// Rank 2 of order 3 (a parameter without variance), and rank 1.
TEST_F(QqLow, SingularMatrixGivesItsRank) {
  const Dense B = Dense::from_upper(3, {2.0, 0.5, 0.0, 1.0, 0.0, 0.0});
  const Dense Q = factor(B);
  EXPECT_EQ(r.nvalid, 2);
  EXPECT_TRUE(shown(ff("no. of valid pivots =", 2, "<", 3))) << screen_text();
  EXPECT_TRUE(same_matrix(Q * transpose(Q), B));
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(Q(3, j), 0.0) << j;
    EXPECT_EQ(Q(j, 3), 0.0) << j;
  }
  const Dense C = Dense::from_upper(3, {1.0, 1.0, 2.0, 1.0, 2.0, 4.0});  // rows 1 and 2 equal, row 3 twice
  const Dense QC = factor(C);
  EXPECT_TRUE(same_matrix(QC * transpose(QC), C));
  EXPECT_EQ(r.nvalid, 1);
}

// Equal largest diagonals: the first in the current order is the pivot.
TEST_F(QqLow, TiesGoToTheFirstInOrder) {
  options.verbose = true;
  const Dense A = Dense::from_upper(3, {2.0, 0.5, 0.3, 2.0, 0.2, 2.0});
  const Dense Q = factor(A);
  EXPECT_TRUE(shown(ff("pivot", 1, 1, 2.0) + "\n")) << screen_text();
  // the first column of the factor belongs to parameter 1
  for (int i = 1; i <= 3; ++i) EXPECT_DOUBLE_EQ(Q(i, 1), A(i, 1) / std::sqrt(2.0)) << i;
  // after it, parameter 3 has the larger diagonal left: 2 - 0.09 against 2 - 0.25
  EXPECT_TRUE(shown(ff("pivot", 2, 3))) << screen_text();
}

// A pivot is valid while what is left of its element's variance, given the
// elements before it, is more than 1e-8 of that variance: in any unit of
// the elements (a variance of 1e-8 on its own is valid).
TEST_F(QqLow, PivotAbove1e8OfItsOwnVarianceIsValid) {
  const double r2 = 1 - 1.01e-8, r3 = 1 - 0.99e-8;  // squared correlations
  const struct {
    double v1, v2, corr2;
    int valid;
  } cases[] = {{1.0, 1e-8, 0.0, 2}, {1.0, 0.99e-8, 0.0, 2}, {1.0, 1.0, r2, 2},
               {1.0, 1.0, r3, 1}, {1e-12, 1e6, r2, 2},     {1e6, 1e-12, r3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.v2) + " " + std::to_string(c.corr2));
    const Dense A = Dense::from_upper(2, {c.v1, std::sqrt(c.corr2 * c.v1 * c.v2), c.v2});
    const Dense Q = factor(A);
    EXPECT_EQ(r.nvalid, c.valid);
    if (c.valid == 2) {
      EXPECT_TRUE(same_matrix(Q * transpose(Q), A));
    }
  }
  const Dense N = Dense::from_upper(2, {1.0, 0.0, -0.5});  // a negative diagonal is a zero pivot
  EXPECT_EQ(factor(N)(2, 2), 0.0);
  EXPECT_EQ(r.nvalid, 1);
}

// The elements in other units, D A D: the same pivots, the factor D Q.
TEST_F(QqLow, FactorFollowsTheUnitsOfTheElements) {
  const Dense A = Dense::from_upper(4, {4.0, 1.0, 0.5, 0.2, 3.0, 0.4, 0.1, 5.0, 0.3, 2.0});
  options.verbose = true;
  const Dense Q = factor(A);
  const std::string order = screen_text();
  for (const std::vector<double>& d : {std::vector<double>{1e-3, 1, 1e3, 1}, std::vector<double>{1e4, 1e-4, 1, 30}}) {
    clear_screen();
    const Dense D = Dense::of(4, 4, [&](int i, int j) { return i == j ? d[static_cast<size_t>(i - 1)] : 0.0; });
    const Dense QD = factor(D * A * D);
    EXPECT_EQ(r.nvalid, 4);
    const Dense want = D * Q;
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j)
        EXPECT_NEAR(QD(i, j), want(i, j), 1e-12 * d[static_cast<size_t>(i - 1)]) << i << " " << j;
    // the pivots in the same order: the lines "pivot k m d" with the same k and m
    std::istringstream a(order), b(screen_text());
    for (std::string la, lb; std::getline(a, la) && std::getline(b, lb);) {
      std::istringstream wa(la), wb(lb);
      std::string pa, pb;
      int ka = 0, ma = 0, kb = 0, mb = 0;
      wa >> pa >> ka >> ma;
      wb >> pb >> kb >> mb;
      EXPECT_EQ(ka, kb);
      EXPECT_EQ(ma, mb) << la << " / " << lb;
    }
  }
}

}  // namespace
}  // namespace tvn::test
