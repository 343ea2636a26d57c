// The penalty of penalised REML in the log likelihood: -2 log L of the data
// plus the penalty at the point, the best point recording the log L
// evaluated without the penalty and half the raw penalty.
#include <cmath>

#include "common/penalties.h"
#include "loglike_fixture.h"
#include "penalty/penalty.h"
#include "support/pen_source.h"

namespace tvn::test {
namespace {

class PenalisedTest : public LoglikeTest {
 protected:
  void SetUp() override {
    LoglikeTest::SetUp();
    make_model(2, false);
    x_ = point(start_covs());
    sparse_storage(false);
    m2_ = 0;
    eval(x_, 1, &m2_);
    likelihood_storage();
  }
  // A penalty on the animal matrix towards a target, tuning factor ptune.
  void penalise(const char* kind, double ptune) {
    options.penalize = true;
    auto& p = penalties;
    p.penchoice = kind;
    p.ptune = ptune;
    p.iirndpen.alloc_b(Bounds{0, numbers.krand});
    p.iirndpen(1) = ++p.nmatpen;
    p.pentarget.alloc(numbers.mfit, numbers.mfit);
    p.pentarget(1, 1) = 2.5;
    p.pentarget(2, 2) = 1.0;
    p.pentarget(1, 2) = p.pentarget(2, 1) = 0.3;
    alloc_penalty_arrays(penalties, penpac);
  }
  std::vector<double> x_;
  double m2_ = 0;  // unpenalised -2 log L at x_
};

TEST_F(PenalisedTest, PenaltyAddedAndTheUnpenalisedLogLKept) {
  for (const char* kind : {"COVARM", "CORREL"}) {
    SCOPED_TRACE(kind);
    likelihood_storage();
    penalise(kind, 0.4);
    bool invalid = true;
    const double pen = penalty_term(start_covs(), 2, invalid);
    ASSERT_FALSE(invalid);
    const double raw = penalties.penpen;
    double m2 = 0;
    const double l = eval(x_, 1, &m2);
    EXPECT_NEAR(m2, m2_ + pen, 1e-10 * m2_);
    EXPECT_NE(pen, 0.0);
    EXPECT_EQ(estimates.xbest, l);
    EXPECT_NEAR(estimates.xbest00, -0.5 * m2_, 1e-10 * m2_);
    EXPECT_NEAR(estimates.bestpen, 0.5 * raw, 1e-12 * std::fabs(raw));
    penalties = penalties_t{};
  }
}

// A tuning factor of 0 without a Beta-type penalty adds nothing.
TEST_F(PenalisedTest, ZeroTuningFactorAddsNothing) {
  penalise("COVARM", 0.0);
  penalties.penscale = -7.0;
  double m2 = 0;
  eval(x_, 1, &m2);
  EXPECT_EQ(m2, m2_);
  EXPECT_EQ(penalties.penscale, -7.0);
  EXPECT_EQ(estimates.xbest00, -0.5 * m2_);
}

}  // namespace
}  // namespace tvn::test
