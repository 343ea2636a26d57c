// Random-effect covariance inverses, log determinants and derivative matrices.
#include <cmath>

#include "covinv_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using g_inverse_detail::g_inverse_with;

// Shared steps of these tests: effects() describes the model and its matrices, alloc_out() sizes
// the results from that model, and run() calls the inversion and keeps its outcome.
class GinvTest : public CovFixture {
 protected:
  // Random effects with the given matrices (row-major), residual of order 1.
  void effects(const std::vector<Dense>& ms, int32_t mfit) {
    covariance_model(static_cast<int32_t>(ms.size()), mfit, 1);
    matrix_order(0, 1);
    for (size_t k = 1; k <= ms.size(); ++k) {
      matrix_order(static_cast<int32_t>(k), static_cast<int32_t>(ms[k - 1].rows()));
      give(static_cast<int32_t>(k), ms[k - 1]);
    }
    // The residual's single parameter comes before those of the random effects.
    estimates.nrparm = 1;
  }
  // Must follow any change to the rank, the diagonal flag or the PEQ mark, because the number of
  // parameters depends on them. Orders 2 and 3 at full rank give 3 + 6 = 9, and a PEQ effect adds
  // none.
  void alloc_out() {
    const int32_t K = numbers.krand, mfit = numbers.mfit;
    int32_t np = 0;
    for (int32_t k = 1; k <= K; ++k)
      if (model.kovrnd(k) != "PEQ") np += nparams(k);
    estimates.ngdstrt = 0;
    estimates.ngdend = np;
    estimates.nparm = np;
    randomvars.sigs.alloc(mfit, mfit, K);
    randomvars.detran.alloc(K);
    randomvars.td.alloc(mfit, mfit, np);
    randomvars.td0.alloc(mfit, mfit, np);
    randomvars.trran1.alloc(np);
    randomvars.lltd.alloc(mfit, mfit, np);
    penalties.ddsig.alloc(mfit, mfit, np);
    penalties.td00.alloc(mfit, mfit, np);
  }
  void run(int32_t lder, bool expect_ok = true) {
    int32_t kcurr = 0;
    // Starts as true so that success has to be reported by the call.
    bool fail = true;
    g_inverse_with(randomvars, x_, 0, lder, kcurr, fail, source());
    if (expect_ok) {
      // A fatal assertion leaves only this helper, not the test, and the two members below then
      // keep their old values.
      ASSERT_FALSE(fail);
    }
    kcurr_ = kcurr;
    fail_ = fail;
  }
  int32_t kcurr_ = 0;
  bool fail_ = false;
};

// Hand inverses: [[4,2],[2,3]] has det 8, inverse [[3,-2],[-2,4]]/8;
// [[2,1,0],[1,2,1],[0,1,2]] det 4, inverse [[3,-2,1],[-2,4,-2],[1,-2,3]]/4.
const Dense A2 = {{4, 2}, {2, 3}};
const Dense A2inv = {{3 / 8.0, -2 / 8.0}, {-2 / 8.0, 4 / 8.0}};
const Dense A3 = {{2, 1, 0}, {1, 2, 1}, {0, 1, 2}};
const Dense A3inv = {{0.75, -0.5, 0.25}, {-0.5, 1, -0.5}, {0.25, -0.5, 0.75}};

class HandInverses : public CaseTest<GinvTest, const char*> {};

TEST_P(HandInverses, InBothFormsWithPeqEffectSkipped) {
  const char* form = GetParam();
  effects({A2, {{9.0}}, A3}, 3);
  model.kovrnd(2) = "PEQ";
  estimates.para_form.fill(form);
  // In this form the source has to return the Cholesky factor, yet the inverses and determinants
  // expected are the same as in the other form.
  if (std::string(form) == "Variance") {
    give(1, cholesky(A2));
    give(3, cholesky(A3));
  }
  alloc_out();
  int32_t seen_pos = -1;
  auto src = source();
  // the third effect's parameters follow the residual's and the first's
  auto check = [&](double* x, int32_t k, int32_t& ipos, int32_t n, double* c, bool& inv) {
    // Records the position before the source moves it on. Effect 2 is skipped and uses no
    // parameters, so effect 3 starts after 1 + 3 = 4.
    if (k == 3) seen_pos = ipos;
    src(x, k, ipos, n, c, inv);
  };
  int32_t kcurr = 0;
  bool fail = true;
  g_inverse_with(randomvars, x_, 0, 0, kcurr, fail, check);
  ASSERT_FALSE(fail);
  EXPECT_EQ(seen_pos, 1 + 3);
  EXPECT_EQ(kcurr, 3);
  EXPECT_EQ(estimates.mestep, 1);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      // Every slice has the largest order, 3, so the inverse of order 2 sits in the leading corner
      // and the rest must be zero.
      EXPECT_NEAR(randomvars.sigs(i, j, 1), i <= 2 && j <= 2 ? A2inv(i, j) : 0.0, 1e-12);
      EXPECT_EQ(randomvars.sigs(i, j, 2), 0.0);
      EXPECT_NEAR(randomvars.sigs(i, j, 3), A3inv(i, j), 1e-12);
    }
  // The determinant is 4 * 3 - 2 * 2 = 8.
  EXPECT_NEAR(randomvars.detran(1), std::log(8.0), 1e-12);
  EXPECT_EQ(randomvars.detran(2), 0.0);
  EXPECT_NEAR(randomvars.detran(3), std::log(4.0), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Ginv, HandInverses, ::testing::Values("Original", "Variance"),
                         named_by([](const char* f) { return std::string(f); }));

TEST_F(GinvTest, NoRandomEffectsClearsAndSucceeds) {
  covariance_model(0, 1, 1);
  matrix_order(0, 1);
  // Any value other than 1 will do; the call must reset it even when there is no effect to invert.
  estimates.mestep = 7;
  run(1);
  EXPECT_EQ(estimates.mestep, 1);
}

TEST_F(GinvTest, DiagonalMatrixTakesReciprocalsWithoutRankCheck) {
  effects({{{1e-9, 0}, {0, 4}}}, 2);
  // Set before the allocation, because a diagonal matrix of order 2 has 2 parameters rather than
  // 3.
  model.diagonal(1) = true;
  alloc_out();
  run(0);
  // The elements differ by a factor of 4e9, but a diagonal matrix is inverted element by element,
  // so the small one is kept rather than dropped as a zero eigenvalue.
  EXPECT_DOUBLE_EQ(randomvars.sigs(1, 1, 1), 1e9);
  EXPECT_DOUBLE_EQ(randomvars.sigs(2, 2, 1), 0.25);
  EXPECT_NEAR(randomvars.detran(1), std::log(1e-9) + std::log(4.0), 1e-12);
  EXPECT_EQ(screen_text().find("Potential"), std::string::npos);
}

TEST_F(GinvTest, RankDeficientMatrixWarnsAndGivesGeneralisedInverse) {
  // [[1,1],[1,1]]: eigenvalues 2 and 0; its generalised inverse is itself / 4
  effects({{{1, 1}, {1, 1}}}, 2);
  alloc_out();
  run(0);
  const std::string s = screen_text();
  // The numbers are printed in a fixed width, so the blanks are part of the expected text.
  EXPECT_NE(s.find("Potential numerical problem for covariance for RE           1"), std::string::npos) << s;
  EXPECT_NE(s.find("Rank: fitted            2 found           1"), std::string::npos) << s;
  EXPECT_NE(s.find("covariance matrix - this may lead to a big jump in log L"), std::string::npos);
  EXPECT_NE(s.find(" eig           2"), std::string::npos) << s;
  EXPECT_NE(log_text().find("Ignored eigenvalue(s)"), std::string::npos);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_NEAR(randomvars.sigs(i, j, 1), 0.25, 1e-12);
  // Only the eigenvalue that was kept enters the log determinant, hence log 2 and not the log of
  // zero.
  EXPECT_NEAR(randomvars.detran(1), std::log(2.0), 1e-12);
  // fitted rank 1: the zero eigenvalue is expected, no warning
  clear_screen();
  model.krfit(1) = 1;
  // Sized again, since rank 1 at order 2 has 2 parameters instead of 3.
  alloc_out();
  run(0);
  EXPECT_EQ(screen_text().find("Potential"), std::string::npos);
}

TEST_F(GinvTest, InvalidMatrixIsAFlagNamingTheEffect) {
  effects({A2, A3}, 3);
  alloc_out();
  // Effect 1 is handled before the failure, so its inverse must be complete, while the slice of
  // effect 2 stays zero and kcurr names it.
  invalid_[2] = true;
  run(0, false);
  EXPECT_TRUE(fail_);
  EXPECT_EQ(kcurr_, 2);
  EXPECT_NEAR(randomvars.sigs(1, 1, 1), 3 / 8.0, 1e-12);
  EXPECT_EQ(randomvars.sigs(1, 1, 2), 0.0);
  // With this analysis type the same invalid matrix ends the run instead of returning a flag.
  model.anal_type = 5;
  EXPECT_STOP(run(0, false), "ginverse");
}

TEST_F(GinvTest, ElementFormDerivativesMatchFiniteDifferences) {
  effects({A2, A3}, 3);
  // Needed for the copies in ddsig and td00 that are checked below.
  options.penalize = true;
  alloc_out();
  run(1);
  const double h = 1e-6;
  // Counts parameters across both effects, by rows of the upper triangle: (1,1), (1,2), (2,2) of
  // the first are 1 to 3, and the second starts at 4.
  int32_t ip = 0;
  for (int32_t k = 1; k <= 2; ++k) {
    const Dense S = k == 1 ? A2 : A3;
    const Dense Si = k == 1 ? A2inv : A3inv;
    const int32_t q = static_cast<int32_t>(S.rows());
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) {
        ++ip;
        SCOPED_TRACE(testing::Message() << "k " << k << " (" << i << "," << j << ")");
        Dense up = S, dn = S;
        // An off-diagonal parameter stands for two elements, so both have to move together.
        up(i, j) += h, up(j, i) = up(i, j);
        dn(i, j) -= h, dn(j, i) = dn(i, j);
        const double dlog = (logdet(up) - logdet(dn)) / (2 * h);
        EXPECT_NEAR(randomvars.trran1(ip), dlog, 1e-7);
        // The trace of the inverse times the derivative picks up an off-diagonal element twice:
        // for (1,2) of the first matrix it is 2 * (-2/8) = -0.5.
        EXPECT_NEAR(randomvars.trran1(ip), i == j ? Si(i, i) : 2 * Si(i, j), 1e-12);
        for (int32_t a = 1; a <= q; ++a)
          for (int32_t b = 1; b <= q; ++b) {
            const double d = (up(a, b) - dn(a, b)) / (2 * h);
            EXPECT_NEAR(randomvars.td0(a, b, ip), d, 1e-9);
            double t = 0;
            // td is the inverse times the plain derivative td0, built here from the inverse worked
            // out by hand.
            for (int32_t c = 1; c <= q; ++c) t += Si(a, c) * randomvars.td0(c, b, ip);
            EXPECT_NEAR(randomvars.td(a, b, ip), t, 1e-12);
            // lltd marks the elements of td that are not zero; the cut allows for rounding in the
            // sum above.
            EXPECT_EQ(bool(randomvars.lltd(a, b, ip)), std::abs(t) > 1e-14);
            EXPECT_EQ(penalties.ddsig(a, b, ip), randomvars.td0(a, b, ip));
            EXPECT_EQ(penalties.td00(a, b, ip), randomvars.td(a, b, ip));
          }
      }
  }
  // Fails if the loops and the allocation disagree on the number of parameters, which is 9 here.
  EXPECT_EQ(ip, estimates.ngdend);
  // a call without derivatives keeps them
  const double keep = randomvars.td(1, 1, 1);
  run(0);
  EXPECT_EQ(randomvars.td(1, 1, 1), keep);
}

// Cholesky form: parameter (i, j) is L(index(j), i), its log for j = i with
// log diagonals. The factor below is the Cholesky factor of a pivoted matrix
// with its rows put back into trait order.
class CholeskyFormDerivatives : public CaseTest<GinvTest, bool> {};

TEST_P(CholeskyFormDerivatives, MatchFiniteDifferences) {
  const bool logd = GetParam();
  // pivot order 2, 3, 1: rows of the pivoted factor are traits 2, 3, 1
  const Dense Lp = {{2.0, 0, 0}, {0.5, 1.5, 0}, {-0.4, 0.3, 1.2}};
  const int32_t piv[3] = {2, 3, 1};
  Dense L(3);
  // Puts row r of the pivoted factor back at its trait. Trait 1 comes last in the pivot order, so
  // its row is the full one, (-0.4, 0.3, 1.2), and L is not triangular in trait order.
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) L(piv[r - 1], c) = Lp(r, c);
  effects({L}, 3);
  estimates.para_form(1) = "Cholesky";
  estimates.logdiagonals(1) = logd;
  // The pivot order has to be given to the code, which uses it to find the element that each
  // parameter belongs to.
  for (int r = 1; r <= 3; ++r) estimates.index(r, 1) = piv[r - 1];
  options.penalize = true;
  alloc_out();
  run(1);
  // In this form the inversion leaves the log determinant at zero and passes on the factor instead
  // of an inverse.
  EXPECT_EQ(randomvars.detran(1), 0.0);
  EXPECT_DOUBLE_EQ(randomvars.sigs(2, 1, 1), L(2, 1));  // the factor itself
  const Dense S = L * transpose(L);
  const double h = 1e-6;
  int32_t ip = 0;
  for (int32_t i = 1; i <= 3; ++i)
    for (int32_t j = i; j <= 3; ++j) {
      ++ip;
      SCOPED_TRACE(testing::Message() << "(" << i << "," << j << ")");
      // Parameter (1,2), for example, is row piv[1] = 3, column 1 of L, with value 0.5.
      const int32_t m = piv[j - 1];
      Dense Lu = L, Ld = L;
      double& eu = Lu(m, i);
      double& ed = Ld(m, i);
      if (logd && i == j) {
        // A step h in the log multiplies the element by exp(h), so its derivative is the element
        // itself: 2.0 for the first parameter, against 1 without logs.
        eu *= std::exp(h), ed *= std::exp(-h);
      } else {
        eu += h, ed -= h;
      }
      const Dense Su = Lu * transpose(Lu), Sd = Ld * transpose(Ld);
      double tr = 0;
      for (int32_t a = 1; a <= 3; ++a) {
        tr += penalties.td00(a, a, ip);
        for (int32_t b = 1; b <= 3; ++b) {
          EXPECT_NEAR(randomvars.td0(a, b, ip), (Lu(a, b) - Ld(a, b)) / (2 * h), 1e-8);
          EXPECT_NEAR(penalties.ddsig(a, b, ip), (Su(a, b) - Sd(a, b)) / (2 * h), 1e-7);
        }
      }
      // The trace of td00 must equal the derivative of the log determinant of L L', although
      // detran itself is zero in this form.
      EXPECT_NEAR(tr, (logdet(Su) - logdet(Sd)) / (2 * h), 1e-7);
      // td = dSigma Sigma^-1 L = dSigma (L')^-1, so td L' = dSigma
      for (int32_t a = 1; a <= 3; ++a)
        for (int32_t b = 1; b <= 3; ++b) {
          double v = 0;
          for (int32_t c = 1; c <= 3; ++c) v += randomvars.td(a, c, ip) * L(b, c);
          EXPECT_NEAR(v, penalties.ddsig(a, b, ip), 1e-10);
        }
    }
  EXPECT_EQ(ip, 6);
  (void)S;
}

INSTANTIATE_TEST_SUITE_P(Ginv, CholeskyFormDerivatives, ::testing::Bool(),
                         named_by([](bool l) { return std::string(l ? "log_diagonals" : "plain"); }));

TEST_F(GinvTest, CholeskyFormWithSuperAiStoresDSigmaAndReducedRankCounts) {
  // rank 1 of order 3: 3 parameters, columns 2..3 of td zero
  const Dense L = {{1.0, 0, 0}, {0.5, 0, 0}, {2.0, 0, 0}};
  effects({L}, 3);
  // Set before the allocation; rank 1 at order 3 gives 1 * (6 - 1 + 1) / 2 = 3 parameters, one for
  // each element of the single column.
  model.krfit(1) = 1;
  estimates.para_form(1) = "Cholesky";
  alloc_out();
  EXPECT_EQ(estimates.ngdend, 3);
  run(1);
  for (int32_t ip = 1; ip <= 3; ++ip)
    for (int32_t a = 1; a <= 3; ++a)
      for (int32_t b = 2; b <= 3; ++b) EXPECT_EQ(randomvars.td(a, b, ip), 0.0);
  // With this switch td takes the derivative of L L' itself, so columns 2 and 3 are no longer
  // zero. For L(2,1) = 0.5, element (2,2) is 2 * 0.5 = 1 and (2,3) is L(3,1) = 2.
  options.superai = true;
  run(1);
  // parameter (1,2) is L(2,1): dSigma has row and column 2 = L(b,1), (2,2) = 2 L(2,1)
  EXPECT_DOUBLE_EQ(randomvars.td(2, 2, 2), 1.0);
  EXPECT_DOUBLE_EQ(randomvars.td(2, 3, 2), 2.0);
  EXPECT_DOUBLE_EQ(randomvars.td(1, 2, 2), 1.0);
  // L(2,1) does not enter element (1,1), so its derivative there is zero.
  EXPECT_DOUBLE_EQ(randomvars.td(1, 1, 2), 0.0);
}

TEST_F(GinvTest, AccMatmulLeavesCancellationsAtZeroAndChecksSizes) {
  const double a[4] = {1, 1e-15, 1, 0};   // (2x2) columns (1, 1e-15), (1, 0)
  const double b[4] = {1, -1, 3, 0};      // columns (1, -1), (3, 0)
  // The 9s show that every element is overwritten, including those that end up as zero.
  double p[4] = {9, 9, 9, 9};
  tvn::acc_matmul(a, b, p, 2, 2, 2, 2, 2, 2);
  EXPECT_EQ(p[0], 0.0);            // 1 - 1 cancels exactly
  EXPECT_EQ(p[1], 0.0);            // 1e-15 below the cut
  EXPECT_EQ(p[2], 3.0);
  EXPECT_EQ(p[3], 0.0);            // 3e-15 below the cut as well
  // Only the first size differs from the valid call above, and the stop names it; the last check
  // does the same for the second size.
  EXPECT_STOP(tvn::acc_matmul(a, b, p, 3, 2, 2, 2, 2, 2), "accmul na");
  EXPECT_NE(screen_text().find(" acc_matmul           3           2           2           2"), std::string::npos);
  EXPECT_STOP(tvn::acc_matmul(a, b, p, 2, 3, 2, 2, 2, 2), "accmul nb");
}

}  // namespace
}  // namespace tvn::test
