// Random-regression records: the residual matrix of a subject, the
// components through the basis functions, repeated records at one level of
// the control variable, and the social effects of group mates.
#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/levels.h"
#include "common/means.h"
#include "common/model.h"
#include "common/phimat.h"
#include "common/socialeffects.h"
#include "sim_fixture.h"

namespace tvn {
namespace {

using test::SimTest;

// ----------------------------------------------------------- residuals

struct ResCase {
  const char* name;
  std::vector<int32_t> trait, level, cls;
  bool rr0;
  std::vector<double> want;  // half-stored
};
void PrintTo(const ResCase& c, std::ostream* os) { *os << c.name; }


// Two traits; class 1: var 2, 3 and covariance 0.5; class 2: var 7, 9, cov 1.
Mat<double> two_classes() {
  Mat<double> e(3, 2);
  e(1, 1) = 2, e(2, 1) = 0.5, e(3, 1) = 3;
  e(1, 2) = 7, e(2, 2) = 1, e(3, 2) = 9;
  return e;
}

class RrResiduals : public ::testing::TestWithParam<ResCase> {};

TEST_P(RrResiduals, FollowTheClassOfTheLevel) {
  const ResCase& c = GetParam();
  const int32_t n = static_cast<int32_t>(c.trait.size());
  std::vector<double> r(static_cast<size_t>(n * (n + 1) / 2), -1.0);
  rr_residual_matrix(n, c.trait.data(), c.level.data(), c.cls.data(), two_classes(), 2, c.rr0, r);
  EXPECT_EQ(r, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rreg, RrResiduals,
    ::testing::Values(
        // "HOM": every level in class 1; other levels independent
        ResCase{"OneClassIndependentLevels", {1, 1, 1}, {1, 2, 3}, {1, 1, 1}, false, {2, 0, 0, 2, 0, 2}},
        // "HET": the class of each level
        ResCase{"ClassOfEachLevel", {1, 1}, {1, 4}, {1, 2}, false, {2, 0, 7}},
        // two traits at one level covary as the class says
        ResCase{"TraitsAtOneLevel", {1, 2, 2}, {4, 4, 5}, {2, 2, 2}, false, {7, 1, 0, 9, 0, 9}},
        // one trait twice at one level: uncorrelated only with RRCRPT0
        ResCase{"RepeatsCorrelated", {1, 1}, {3, 3}, {1, 1}, false, {2, 2, 2}},
        ResCase{"RepeatsUncorrelated", {1, 1}, {3, 3}, {1, 1}, true, {2, 0, 2}}),
    [](const auto& i) { return std::string(i.param.name); });

// ----------------------------------------------------------- records

const char* const kRrData =
    "11.0 1 10 1\n12.5 1 20 1\n9.0 2 10 2\n14.0 2 40 2\n10.5 3 20 1\n13.0 3 30 2\n";

std::string rr_par(const std::string& special = "") {
  return "ANALYSIS RR\nDATA data.dat\n  y\n  animal 20\n  age 10\n  herd 5\nEND\n"
         "MODEL\n  FIX herd\n  RAN animal(2,LEG,age) IDE\n  RRC age\n  TR y -9\nEND\n"
         "VAR residual 1 HET 2 age\n  10 20 2.0\n  30 40 5.0\nVAR animal 2\n  3.0 0.5\n  1.0\n" +
         special;
}

// Level of a code in an ascending list.
int32_t level_of(int32_t code, const int32_t* list, int32_t n) {
  for (int32_t l = 1; l <= n; ++l)
    if (list[l - 1] == code) return l;
  ADD_FAILURE() << "no level for code " << code;
  return 1;
}

class Rreg : public SimTest {
 protected:
  // phi'(age) times the coefficients of level lev of matrix kk.
  double phi_times(int32_t kk, int32_t lev, int32_t age, int32_t nfit, int32_t offset = 0) const {
    const int32_t set = model.kkmeta(kk), m = phimat.kkphi(1, set);
    const int32_t c = level_of(age, &levels.mm_codes(1, m), levels.mm_nlev(m));
    double v = 0;
    for (int32_t p = 1; p <= nfit; ++p) v += phimat.phi(c, p, set) * run.rrvec(offset + p, lev, kk);
    return v;
  }
};

TEST_F(Rreg, ComponentsArePhiTimesTheCoefficients) {
  prepare(rr_par(), kRrData);
  simulate();
  const auto lines = numbers_of("SimData001.dat");
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 6u);  // y animal age herd, residual, animal
    const int32_t lev = level_of(static_cast<int32_t>(l[1]), &levels.rn_codes(1, 1), levels.rn_nlev(1));
    EXPECT_NEAR(l[5], phi_times(1, lev, static_cast<int32_t>(l[2]), 2), 1e-12);
    EXPECT_NEAR(l[0], means.tr_xbar(1) + l[4] + l[5], 1e-9);
  }
}

TEST_F(Rreg, RepeatedRecordsAtOneLevelStopNamingThem) {
  const std::string data = "11.0 1 10 1\n12.5 1 20 1\n9.0 2 10 2\n14.0 2 10 2\n10.5 3 20 1\n";
  prepare(rr_par(), data);
  run.setup();
  EXPECT_STOP(run.gather_sim(),
              " Simulation of random regression records: residual covariance matrix singular\n"
              "    subject (identity)      =           2\n"
              "    trait                   = \"y\"  code           1\n"
              "    control variable        = \"age\"  value          10\n");
  EXPECT_NE(screen_text().find("SPECIAL option \"RRCRPT0\" makes them uncorrelated"), std::string::npos);
  restart();
  sim::SimRun sr;
  prepare(rr_par("SPECIAL\n  RRCRPT0\nEND\n"), data);
  simulate(sr, 1, 5, 6);
  EXPECT_EQ(numbers_of("SimData001.dat").size(), 5u);
}

// Group mates in pen 1 (animals 1, 2, 3), animal 4 alone in pen 2; the
// social effect has two coefficients, dilution exponent 1.
TEST_F(Rreg, RecordsCarryTheMeanOfTheirMatesSocialValues) {
  const std::string par =
      "ANALYSIS RR\nDATA data.dat\n  y\n  animal 20\n  social 20\n  age 10\n  pen 5\nEND\n"
      "MODEL\n  FIX pen\n  RAN animal(1,LEG,age) IDE\n  RAN social(2,LEG,age) IDE\n  SUBJ animal\n  RRC age\n  TR y -9\nEND\n"
      "VAR residual 1 HOM age\n  1.0\nVAR animal 1\n  1.0\nVAR social 2\n  2.0 0.3\n  1.0\n"
      "SPECIAL\n  SOCIAL social pen 5 1.0\nEND\n";
  prepare(par, "10.0 1 1 10 1\n11.0 2 2 20 1\n12.5 3 3 30 1\n9.5 4 4 20 2\n");
  simulate();
  EXPECT_FALSE(std::filesystem::exists(dir() / run.social_name));
  const auto lines = numbers_of("SimData001.dat");
  ASSERT_EQ(lines.size(), 4u);
  const int32_t ks = socialeffects.ksocial(1), kk = sim::term_matrix(ks, 1);
  const auto social_level = [&](double code) {
    return level_of(static_cast<int32_t>(code), &levels.rn_codes(1, kk), levels.rn_nlev(kk));
  };
  for (size_t r = 0; r < 4; ++r) {
    const auto& l = lines[r];
    ASSERT_EQ(l.size(), 8u);  // y animal social age pen, residual, animal, social
    const int32_t age = static_cast<int32_t>(l[3]);
    // the written social component is the individual's own value
    EXPECT_NEAR(l[7], phi_times(kk, social_level(l[2]), age, 2), 1e-12);
    double mates = 0;
    if (r < 3) {
      for (size_t m = 0; m < 3; ++m)
        if (m != r) mates += phi_times(kk, social_level(lines[m][2]), age, 2);
      mates /= 2;
    }
    EXPECT_NEAR(l[0], means.tr_xbar(1) + l[5] + l[6] + mates, 1e-9) << r;
  }
}

}  // namespace
}  // namespace tvn
