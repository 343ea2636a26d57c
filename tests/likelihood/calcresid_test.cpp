// Residuals of the current subject: the fitted value of each record from
// its design row and the solutions, subtracted in place.
#include "common/records.h"
#include "likelihood/likelihood.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

class CalcResid : public TvnTest {
 protected:
  // Two records of traits 1 and 2; per trait a fixed effect (position 1),
  // a covariable and a random effect (position 2). The subject's equation
  // list jvec(1..4) = rows 11, 12, 13, 14 with solutions 0.1 * row;
  // covariable equations 1, 2 of the model at rows 21 and 0 (left out).
  void SetUp() override {
    TvnTest::SetUp();
    numbers.nq = 2;
    for (auto* v : {&numbers.nfxx, &numbers.neff, &numbers.nfr, &numbers.nrand}) v->alloc(2);
    numbers.nfxx.fill(1);
    numbers.neff.fill(2);
    numbers.nfr.fill(1);
    numbers.nrand.fill(1);
    auto& d = datavecs;
    d.nobs = 2;
    d.yvec.alloc(2);
    d.ynq.alloc(2);
    d.ynq(1) = 1;
    d.ynq(2) = 2;
    d.ieqnr.alloc(2, 2);
    d.xcov.alloc(1, 2);
    d.icov.alloc(1, 2);
    d.jvec.alloc(4);
    for (int32_t p = 1; p <= 4; ++p) d.jvec(p) = 10 + p;
    auto& dv = ddvecs;
    dv.dd.alloc(2, 2);
    dv.lldd.alloc(2, 2);
    dv.l1dd.alloc(2, 2);
    orders.ieqnew.alloc(2);
    orders.ieqnew(1) = 21;
    orders.ieqnew(2) = 0;
    solutions.solns.alloc_b(Bounds{0, 30});
    for (int32_t r = 0; r <= 30; ++r) solutions.solns(r) = 0.1 * r;
  }
  // record i: fixed at list position pf, random at pr with incidence value
  // w, covariable model equation c with value x
  void record(int32_t i, double y, int32_t pf, int32_t pr, double w, int32_t c, double x) {
    auto& d = datavecs;
    d.yvec(i) = y;
    d.ieqnr(1, i) = pf;
    d.ieqnr(2, i) = pr;
    d.icov(1, i) = c;
    d.xcov(1, i) = x;
    ddvecs.dd(1, i) = 1.0;
    ddvecs.l1dd(1, i) = true;
    ddvecs.lldd(1, i) = true;
    ddvecs.dd(2, i) = w;
    ddvecs.l1dd(2, i) = w == 1.0;
    ddvecs.lldd(2, i) = w != 0.0;
  }
};

TEST_F(CalcResid, FittedValuesOfFixedAndRandomTerms) {
  struct Case {
    std::string what;
    int32_t pf, pr;
    double w;
    int32_t c;
    double x;
    double fixed_part, random_part;  // of record 1
  };
  const std::vector<Case> cases = {
      {"unit incidences", 1, 2, 1.0, 1, 2.0, 1.1 + 2.0 * 2.1, 1.2},
      {"incidence value", 1, 2, 0.5, 1, 2.0, 1.1 + 4.2, 0.5 * 1.2},
      {"zero incidence", 1, 2, 0.0, 1, 2.0, 1.1 + 4.2, 0.0},
      {"fixed equation removed", 0, 2, 1.0, 1, 2.0, 4.2, 1.2},
      {"covariable equation left out", 1, 2, 1.0, 2, 2.0, 1.1, 1.2},
      {"covariable value zero", 1, 2, 1.0, 1, 0.0, 1.1, 1.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool fixed_only : {true, false}) {
      record(1, 10.0, c.pf, c.pr, c.w, c.c, c.x);
      record(2, 20.0, 3, 4, 1.0, 1, 1.0);
      calc_residuals(fixed_only);
      const double f1 = c.fixed_part + (fixed_only ? 0.0 : c.random_part);
      const double f2 = 1.3 + 2.1 + (fixed_only ? 0.0 : 1.4);
      EXPECT_NEAR(datavecs.yvec(1), 10.0 - f1, 1e-12) << fixed_only;
      EXPECT_NEAR(datavecs.yvec(2), 20.0 - f2, 1e-12) << fixed_only;
    }
  }
  // one trait: every record is of trait 1, whatever its trait number says
  numbers.nq = 1;
  numbers.nfr(2) = 0;  // trait 2 would skip the covariable
  record(1, 10.0, 1, 2, 1.0, 1, 2.0);
  datavecs.ynq(1) = 2;
  datavecs.nobs = 1;
  calc_residuals(false);
  EXPECT_NEAR(datavecs.yvec(1), 10.0 - (1.1 + 4.2 + 1.2), 1e-12);
  // no records: nothing changes
  datavecs.nobs = 0;
  datavecs.yvec(1) = 7.0;
  calc_residuals(false);
  EXPECT_EQ(datavecs.yvec(1), 7.0);
}

TEST_F(CalcResid, RandomRegressionWithGeneticGroupsStops) {
  options.randreg = true;
  geneticgroups.gengroups = true;
  record(1, 10.0, 1, 2, 1.0, 1, 2.0);
  record(2, 20.0, 3, 4, 1.0, 1, 1.0);
  calc_residuals(true);  // the fixed part does not reach the test
  EXPECT_STOP(calc_residuals(false), "Calculation of residuals for explicit genetic groups & RR model");
}

}  // namespace
}  // namespace tvn::test
