// Equation numbering on models set up by hand: the layout of covariables,
// fixed effects, random effects and means, the constrained levels, the ZEROUT
// entries and the limits on the number of equations.
#include <limits>

#include "recode/recode.h"
#include "support/cases.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;
using test::TvnTest;

class EqNos : public TvnTest {
 protected:
  // nq traits with room for 2 fixed effects, 2 covariables and kr random effects.
  void traits(int32_t nq, int32_t kr) {
    numbers.nq = nq;
    numbers.mfix = 2;
    numbers.mcov = 2;
    numbers.krand = kr;
    for (Vec<int32_t>* v : {&numbers.nfix, &numbers.ncov, &numbers.n2fr}) {
      v->alloc(nq);
      v->fill(0);
    }
    model.mean.alloc(nq);
    model.fixed.alloc(2, nq);
    model.covar.alloc(2, nq);
    model.nreg.alloc(2, nq);
    model.nreg0.alloc(2, nq);
    mudmap.cv_nested.alloc(2, nq);
    mudmap.cv_nesteffno.alloc(2, nq);
    levels.fx_nlev.alloc(2, nq);
    levels.fx_codes.alloc(20, 2, nq);
    levels.ex_nlev.alloc(1, nq);
    model.krandom.alloc_b(Bounds{0, kr});
    model.krfit.alloc_b(Bounds{0, kr});
    model.kovrnd.alloc(std::max(kr, 1));
    levels.rn_nlev.alloc(std::max(kr, 1));
  }
  // Fixed effect j of trait t with the codes 10, 20, 30, ... (n levels).
  void fixed(int32_t t, int32_t j, const char* name, int32_t n) {
    numbers.nfix(t) = std::max(numbers.nfix(t), j);
    model.fixed(j, t) = name;
    levels.fx_nlev(j, t) = n;
    for (int32_t l = 1; l <= n; ++l) levels.fx_codes(l, j, t) = 10 * l;
  }
  void covariable(int32_t t, int32_t j, const char* name, int32_t lo, int32_t hi, int32_t nested = 0) {
    numbers.ncov(t) = std::max(numbers.ncov(t), j);
    model.covar(j, t) = name;
    model.nreg0(j, t) = lo;
    model.nreg(j, t) = hi;
    mudmap.cv_nested(j, t) = nested != 0;
    mudmap.cv_nesteffno(j, t) = nested;
  }
  void random(int32_t k, const char* name, const char* cov, int32_t nfit, int32_t nlev) {
    model.krandom(k) = name;
    model.kovrnd(k) = cov;
    model.krfit(k) = nfit;
    levels.rn_nlev(k) = nlev;
  }
  void zerout(std::initializer_list<std::tuple<const char*, int32_t, int32_t>> e) {
    mmequations.addzername.alloc(499);
    mmequations.iaddzer.alloc(2, 499);
    for (const auto& [name, code, t] : e) {
      const int32_t i = ++mmequations.naddzer;
      mmequations.addzername(i) = name;
      mmequations.iaddzer(1, i) = code;
      mmequations.iaddzer(2, i) = t;
    }
  }
  std::vector<int32_t> zeros() const {
    const auto& z = mmequations.ieqzero;
    return {z.data(), z.data() + mmequations.nzero};
  }
  // Two traits: trait 1 with a mean, herd (12 levels), sex (2), a covariable
  // nested within herd of orders 0 to 2 and a linear one; trait 2 without a
  // mean, herd (5) and sex (2). Random effects: NRM (2 coefficients, 10
  // levels), IDE (1, 4 levels), PEQ (7 levels).
  void standard_model() {
    traits(2, 3);
    model.mean(1) = true;
    fixed(1, 1, "herd", 12);
    fixed(1, 2, "sex", 2);
    covariable(1, 1, "herd*age(-2)", 0, 2, 1);
    covariable(1, 2, "wt(1)", 1, 1);
    fixed(2, 1, "herd", 5);
    fixed(2, 2, "sex", 2);
    random(1, "animal", "NRM", 2, 10);
    random(2, "litter", "IDE", 1, 4);
    random(3, "pe", "PEQ", 1, 7);
  }
};

TEST_F(EqNos, Layout) {
  standard_model();
  equation_nos();
  // covariables: 3 coefficients in each of 12 herds, then 1
  EXPECT_EQ(mudmap.cv_start11, 0);
  EXPECT_EQ(mudmap.cv_start(1, 1), 0);
  EXPECT_EQ(mudmap.cv_start(2, 1), 36);
  EXPECT_EQ(mmequations.neq_cov, 37);
  EXPECT_EQ(numbers.n2fr(1), 37);
  EXPECT_EQ(numbers.lim1, 37);
  // fixed effects trait by trait
  EXPECT_EQ(mudmap.fx_start(1, 1), 37);
  EXPECT_EQ(mudmap.fx_start(2, 1), 49);
  EXPECT_EQ(mudmap.fx_start(1, 2), 51);
  EXPECT_EQ(mudmap.fx_start(2, 2), 56);
  EXPECT_EQ(mmequations.neq_fix, 21);
  // the IDE effect first although listed second; PEQ without equations
  EXPECT_EQ(mudmap.rn_start(2), 58);
  EXPECT_EQ(mudmap.rn_start(1), 62);
  EXPECT_EQ(mudmap.rn_start(3), 0);
  EXPECT_EQ(mmequations.neq_rnd, 24);
  // the mean last
  EXPECT_EQ(mmequations.neq_mean(1), 83);
  EXPECT_EQ(mmequations.neq_mean(2), 0);
  EXPECT_EQ(mmequations.neqns, 83);
  // mean and two fixed effects: both first levels; no mean: the second only
  EXPECT_EQ(zeros(), (std::vector<int32_t>{38, 50, 57}));
  EXPECT_EQ(mmequations.mmfix, (2 + 20) * 2 + 499);
}

TEST_F(EqNos, HybridMarkerModelOrder) {
  standard_model();
  singlestep.krndpoly = 2;  // the IDE effect as polygenic effect, second last
  singlestep.krndmark = 1;  // last
  equation_nos();
  EXPECT_EQ(mudmap.rn_start(2), 58);
  EXPECT_EQ(mudmap.rn_start(1), 62);
  EXPECT_NE(screen_text().find(" RPG effects second last           2"), std::string::npos);
  EXPECT_NE(screen_text().find(" marker effects last           1"), std::string::npos);
  singlestep.krndpoly = 1;
  singlestep.krndmark = 2;
  clear_screen();
  equation_nos();
  EXPECT_EQ(mudmap.rn_start(1), 58);
  EXPECT_EQ(mudmap.rn_start(2), 78);
  EXPECT_EQ(mmequations.neqns, 83);
}

TEST_F(EqNos, TraitWithoutFixedEffectsAndEqualModel) {
  traits(2, 0);
  model.mean(1) = model.mean(2) = true;
  fixed(1, 1, "herd", 3);
  zerout({{"herd", 20, 2}});  // trait 2 has no fixed effects: ignored
  equation_nos();
  EXPECT_EQ(zeros(), (std::vector<int32_t>{1}));
  EXPECT_EQ(mmequations.neqns, 5);
  // one model for all traits: trait 2 takes the effects of trait 1 with its own counts
  options.equal_model = true;
  fixed(1, 2, "sex", 2);
  levels.fx_nlev(1, 2) = 4;
  levels.fx_nlev(2, 2) = 3;
  for (int32_t l = 1; l <= 4; ++l) levels.fx_codes(l, 1, 2) = 10 * l;
  model.fixed(1, 2) = "herd";
  model.fixed(2, 2) = "sex";
  equation_nos();
  EXPECT_EQ(mudmap.fx_start(1, 2), 5);
  EXPECT_EQ(mudmap.fx_start(2, 2), 9);
  EXPECT_EQ(mmequations.neqns, 14);
  EXPECT_EQ(zeros(), (std::vector<int32_t>{1, 4, 6, 10, 7}));  // the ZEROUT entry of trait 2: herd 20
}

TEST_F(EqNos, ZeroutEntries) {
  standard_model();
  // herd 30 of trait 2 added; herd 10 of trait 1 is constrained already; the
  // same entry twice adds one constraint; an entry for an effect not in the
  // trait is ignored
  zerout({{"herd", 30, 2}, {"herd", 10, 1}, {"sex", 20, 1}, {"sex", 20, 1}, {"breed", 10, 1}});
  options.verbose = true;
  equation_nos();
  EXPECT_EQ(zeros(), (std::vector<int32_t>{38, 50, 51, 57, 54}));
  EXPECT_NE(screen_text().find("    Zero out: additional  1  sex             3   EqNo.       51"),
            std::string::npos)
      << screen_text();
}

// Codes 10..120: below the first, above the last, between two, and with
// pre-processed data a level beyond the count.
class ZeroutCode : public CaseTest<EqNos, std::pair<int32_t, bool>> {};

TEST_P(ZeroutCode, NotALevelStops) {
  const auto& [code, preproc] = GetParam();
  standard_model();
  options.datpreproc = preproc;
  zerout({{"herd", code, 1}});
  EXPECT_STOP(equation_nos(), "      Could not find code for fixed effect \"herd\"           1");
  EXPECT_NE(screen_text().find(ff("      Code in data file =", code)), std::string::npos) << code;
}

INSTANTIATE_TEST_SUITE_P(EqNos, ZeroutCode,
                         ::testing::Values(std::pair{5, false}, std::pair{130, false}, std::pair{15, false},
                                           std::pair{std::numeric_limits<int32_t>::min(), false},
                                           std::pair{13, true}, std::pair{0, true}),
                         named_by([](const std::pair<int32_t, bool>& c) {
                           return std::to_string(c.first) + (c.second ? "_preprocessed" : "");
                         }));

TEST_F(EqNos, FindLevel) {
  const std::vector<int32_t> one{7}, list{2, 4, 8, 16};
  EXPECT_EQ(find_level(7, one.data(), 1), 1);
  EXPECT_EQ(find_level(6, one.data(), 1), 0);  // below the only entry
  EXPECT_EQ(find_level(8, one.data(), 1), 0);  // above it
  EXPECT_EQ(find_level(7, one.data(), 0), 0);
  for (const auto& [code, lev] : std::vector<std::pair<int32_t, int32_t>>{
           {2, 1}, {4, 2}, {8, 3}, {16, 4}, {1, 0}, {3, 0}, {9, 0}, {17, 0}})
    EXPECT_EQ(find_level(code, list.data(), 4), lev) << code;
}

// The direct table of a list gives the level of the search for every code:
// the codes of the list, those between, below and above them and the
// extremes of 4-byte integers; for lists dense, with gaps, of one code, at
// the ends of the integers, too wide for a table, empty, or not strictly
// ascending (searched as before).
TEST_F(EqNos, LevelTableFindsTheLevelsOfTheSearch) {
  constexpr int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  const std::vector<std::vector<int32_t>> lists{{2, 4, 8, 16},
                                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                                {7},
                                                {-5, -3, 0, 1, 1000},
                                                {lo, lo + 1, lo + 7},
                                                {hi - 9, hi - 2, hi},
                                                {1, 5000, 1000000000},
                                                {},
                                                {3, 3, 5},
                                                {9, 4, 12}};
  for (const auto& list : lists) {
    const auto n = static_cast<int32_t>(list.size());
    const LevelTable table(list.data(), n);
    std::vector<int64_t> codes{lo, lo + 1, hi - 1, hi, 0, -1, 1};
    for (const int32_t c : list)
      for (int64_t d = -3; d <= 3; ++d) codes.push_back(int64_t{c} + d);
    for (const int64_t c64 : codes) {
      if (c64 < lo || c64 > hi) continue;
      const auto c = static_cast<int32_t>(c64);
      EXPECT_EQ(table.find(c), find_level(c, list.data(), n)) << "code " << c << " of a list of " << n;
    }
  }
  // the levels written out: positions from 1, 0 for a code not listed
  const std::vector<int32_t> gaps{2, 4, 8, 16};
  const LevelTable t(gaps.data(), 4);
  for (const auto& [code, lev] : std::vector<std::pair<int32_t, int32_t>>{
           {2, 1}, {4, 2}, {8, 3}, {16, 4}, {1, 0}, {3, 0}, {9, 0}, {17, 0}, {lo, 0}, {hi, 0}})
    EXPECT_EQ(t.find(code), lev) << code;
}

TEST_F(EqNos, LimitOnTheNumberOfEquations) {
  standard_model();
  // a standard run: one equation more than the limit is a warning
  parameters.maxeqns = 82;
  equation_nos();
  EXPECT_EQ(mmequations.neqns, 83);
  EXPECT_NE(screen_text().find(" Proceed if you must - expect problems storing the MME"), std::string::npos);
  EXPECT_NE(screen_text().find(" Number required for analysis is:           83"), std::string::npos);
  EXPECT_NE(log_text().find(" Current limit is               :           82"), std::string::npos);
  // an iterative-solution run accepts up to 25 times the limit
  options.solvitonly = true;
  parameters.maxeqns = 4;
  clear_screen();
  equation_nos();
  EXPECT_EQ(screen_text().find("exceeded"), std::string::npos);
  parameters.maxeqns = 3;
  EXPECT_STOP(equation_nos(), " Try adding \"OVERRIDE MAXEQNS new_maximum\" to the *.par file");
  EXPECT_NE(screen_text().find(" Current limit is               :           75"), std::string::npos);
}

TEST_F(EqNos, BeyondFourByteEquationNumbersStops) {
  standard_model();
  levels.rn_nlev(1) = 1073741824;  // 2^30 levels with 2 coefficients each
  EXPECT_STOP(equation_nos(), " Max. no. of equations allowed in mixed model exceeded!");
  EXPECT_EQ(screen_text().find("Proceed if you must"), std::string::npos);
  EXPECT_NE(screen_text().find(ff("Number required for analysis is: ", int64_t{62} + 2147483648)),
            std::string::npos)
      << screen_text();
}

TEST_F(EqNos, EquationLinesInDetailsMode) {
  standard_model();
  options.details = true;
  equation_nos();
  const std::string s = screen_text();
  EXPECT_NE(s.find(" EquationNos: 1 1  herd*age(-2)            From         1  To        36\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" EquationNos:   1  animal                  From        63  To        82\n"), std::string::npos);
  EXPECT_EQ(s.find("  pe "), std::string::npos);  // the PEQ effect gets no equations
}

}  // namespace
}  // namespace tvn
