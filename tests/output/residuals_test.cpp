// The residuals file of the textbook animal model from the solutions of a
// dense solve: residual, fitted value, observation and adjusted phenotype
// or outlier statistics per record, the sums of squares, and the runs in
// which no residuals can be formed.
#include <cmath>
#include <filesystem>

#include "blup_fixture.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "output/residuals.h"

namespace tvn::test {
namespace {

// Solves a small animal model densely and checks what write_residuals makes of those solutions in
// Residuals.dat, on the screen and in the summary file. SetUp keeps the solution in want_ by
// equation number and stores it in solutions.solsave through nnew, the order the writer gets. The
// tests compute expected values from want_ and y_, so they never depend on that reordering. Global
// records such as options, means and residualvars carry the settings and must be filled before the
// writer is called.
class ResidualsTest : public BlupCase {
 protected:
  void SetUp() override {
    BlupCase::SetUp();
    numbers.nsrow = neq;
    want_ = solve();
    solutions.solsave.alloc_b(Bounds{0, neq});
    solutions.solsave.fill(0.0);
    // Equations count from 1, so want_[0] is not copied and solsave(0) keeps the zero filled in
    // above.
    for (int32_t e = 1; e <= neq; ++e) solutions.solsave(nnew(e)) = want_[static_cast<size_t>(e)];
    solutions.solns.alloc_b(Bounds{0, 1});  // replaced by the copy of solsave
    means.tr_xbar.alloc(1);
    means.tr_xbar(1) = 0.0;
  }
  // b_sex + u_calf of record k (0-based)
  double fitted(size_t k) const {
    // The recoded scale: for centred traits the mean must still be added to get the fitted value
    // as written.
    return want_[static_cast<size_t>(sex_eq(sex_[k]))] + want_[static_cast<size_t>(anim_eq(calf_[k]))];
  }
  std::vector<double> want_;
};

TEST_F(ResidualsTest, ObservationIsResidualPlusFittedValue) {
  struct Case {
    bool adjusted;
    bool centred;
    std::string header;
  };
  const std::vector<Case> cases = {
      {false, false, "    Residual          Y-hat        Observation"},
      {true, false, "    Residual          Y-hat        Observation      Adj.pheno."},
      {true, true, "    Residual          Y-hat        Observation      Adj.pheno."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + (c.centred ? " centred" : ""));
    // Without this, the search for the sum of squares could match the output of the previous case.
    clear_screen();
    // centred traits: the recoded value is the deviation from the mean
    options.ycenter = c.centred;
    // y_ stays the same and is now read as a deviation. With y = 2 and a fitted value of 1.5, the
    // row should hold residual 0.5, fitted 11.5 and observation 12.
    means.tr_xbar(1) = c.centred ? 10.0 : 0.0;
    // Rewritten for each case, because the final comparison expects this text followed by exactly
    // one appended line.
    write_file("SumEstimates.out", " summary\n");
    write_residuals(c.adjusted, cfactor_t{});
    const std::string text = read_file("Residuals.dat");
    EXPECT_EQ(text.substr(0, text.find('\n')), c.header);
    const auto rows = numbers_of(text, 1);
    ASSERT_EQ(rows.size(), y_.size());
    double ss = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
      const auto& v = rows[k];
      ASSERT_EQ(v.size(), c.adjusted ? 4u : 3u);
      const double o = y_[k] + means.tr_xbar(1), e = y_[k] - fitted(k);
      EXPECT_NEAR(v[0], e, 5e-6 * (1 + std::fabs(e))) << "residual " << k;
      EXPECT_NEAR(v[1], fitted(k) + means.tr_xbar(1), 5e-6 * (1 + std::fabs(fitted(k)) + means.tr_xbar(1))) << "fitted " << k;
      EXPECT_NEAR(v[2], o, 1e-12) << "observation " << k;
      EXPECT_NEAR(v[2], v[0] + v[1], 1e-5 * std::fabs(o)) << "observation = residual + fitted, record " << k;
      if (c.adjusted) {
        // Only the sex effect is removed, so the result equals residual plus animal effect plus
        // mean.
        const double adj = o - want_[static_cast<size_t>(sex_eq(sex_[k]))];
        EXPECT_NEAR(v[3], adj, 5e-6 * (1 + std::fabs(adj))) << "adjusted phenotype " << k;
      }
      ss += e * e;
    }
    // the sums of squares: screen, and appended to the summary file
    const std::string want = fformat("(1x,a,(8g14.6))", {"SS residuals", ss});
    EXPECT_NE(screen_text().find(want), std::string::npos) << screen_text();
    EXPECT_EQ(read_file("SumEstimates.out"), " summary\n" + fformat("(1x,a,(8g14.6))", {" SS residuals", ss}) + "\n");
    // the solutions read are those kept
    for (int32_t e = 0; e <= neq; ++e) EXPECT_EQ(solutions.solns(e), solutions.solsave(e));
  }
}

TEST_F(ResidualsTest, OutlierStatisticsFromTheFactor) {
  options.aomres = true;
  // One flag per combination, all set so that every record gets its statistics.
  residualvars.zzdiag.alloc(combinations.ncombi);
  residualvars.zzdiag.fill(true);
  // the factor of the coefficient matrix, full storage
  const Dense C = coefficients(), inv = inverse();
  densemme = densemme_t{};
  densemme.how_factor = "dpotrf";
  densemme.zhzfull.alloc(neq, neq);
  for (int32_t a = 1; a <= neq; ++a)
    for (int32_t b = 1; b <= neq; ++b) densemme.zhzfull(nnew(a), nnew(b)) = C(a, b);
  int info = 0;
  const int nn = neq;
  // Overwrites the lower triangle with the Cholesky factor; info is positive if the matrix is not
  // positive definite. The last argument is the hidden length of the string "L".
  dpotrf_("L", &nn, densemme.zhzfull.data(), &nn, &info, 1);
  ASSERT_EQ(info, 0);
  cfactor_t L;
  // L only points to densemme, which must therefore keep the factor until write_residuals returns.
  L.dense = &densemme;
  L.n = neq;
  write_residuals(true, L);
  const std::string text = read_file("Residuals.dat");
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "    Residual          Y-hat        Observation        P_ii          (R^{-1}e)_i      AOMstat      Hat_ii");
  const auto rows = numbers_of(text, 1);
  ASSERT_EQ(rows.size(), y_.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& v = rows[k];
    ASSERT_EQ(v.size(), 7u) << "no adjusted phenotypes with outlier statistics";
    // P_ii = 1/40 - t'M^-1 t, t = W'R^-1 of the record (sex and calf)
    const int32_t s = sex_eq(sex_[k]), a = anim_eq(calf_[k]);
    // t holds 1/40 at the sex and the calf equation, so the form reduces to four elements of the
    // inverse, the off-diagonal one counted twice. If they sum to 16, q = 16/1600 = 0.01 and p =
    // 0.025 - 0.01 = 0.015.
    const double q = (inv(s, s) + 2 * inv(s, a) + inv(a, a)) / (40.0 * 40.0);
    const double p = 1.0 / 40.0 - q, e = y_[k] - fitted(k), r = e / 40.0;
    EXPECT_NEAR(v[3], p, 5e-6 * p) << "P_ii " << k;
    EXPECT_NEAR(v[4], r, 1e-6 * (1 + std::fabs(r))) << "(R^-1 e)_i " << k;
    EXPECT_NEAR(v[5], r / std::sqrt(p), 1e-4) << "AOMstat " << k;
    // Since 1 - 40p = 40q, this is the sum of the inverse elements again: p = 0.015 gives 40 x 0.4
    // = 16.
    EXPECT_NEAR(v[6], 40.0 * (1.0 - 40.0 * p), 1e-4) << "Hat_ii " << k;
  }
}

TEST_F(ResidualsTest, NoFileWhereResidualsCannotBeFormed) {
  struct Case {
    std::string what, msg;
  };
  for (const Case& c : {Case{"single step", "Single step analyis: residuals & y-hat not calculated"},
                        Case{"groups", "genetic groups in a reduced-rank model"}}) {
    SCOPED_TRACE(c.what);
    // A file left by an earlier run would fail the existence check, and an old log could satisfy
    // the message check.
    std::filesystem::remove("Residuals.dat");
    std::filesystem::remove("TAVRIN.log");
    clear_screen();
    // Each flag is assigned in both cases, so single step is off again when the groups case runs.
    options.s1step = c.what == "single step";
    geneticgroups.gengroups = options.principal = c.what == "groups";
    numbers.nq = c.what == "groups" ? 112 : 1;
    write_residuals(true, cfactor_t{});
    EXPECT_FALSE(std::filesystem::exists("Residuals.dat"));
    EXPECT_NE(screen_text().find(c.msg), std::string::npos) << screen_text();
    EXPECT_NE(screen_text().find("\"Residuals.dat\" not written"), std::string::npos);
    EXPECT_NE(log_text().find(c.msg), std::string::npos);
    EXPECT_EQ(screen_text().find("SS residuals"), std::string::npos);
  }
}

TEST_F(ResidualsTest, InvalidResidualMatrixStopsBeforeAnyRecordLine) {
  // A negative diagonal element rules out a positive definite matrix.
  residualvars.sige(1, 1) = -40.0;
  EXPECT_STOP(write_residuals(false, cfactor_t{}), "Residuals: residual covariance matrix not valid at the estimates");
  const auto rows = numbers_of(read_file("Residuals.dat"), 1);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace tvn::test
