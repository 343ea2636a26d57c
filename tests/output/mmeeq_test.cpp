// The listing of the equations: the line forms of fixed effects,
// covariables, random effects by structure and model, the means, the order
// of the blocks, and the equations left out.
#include <sstream>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/records.h"
#include "output/mmeeq.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

class MmeEqTest : public TvnTest {
 protected:
  // One trait "yield" (mean fitted, equation 20): fixed effect "herd" of
  // two levels (codes 11, 12) at equations 3, 4; covariable "age" with
  // coefficients 1..2 at 1, 2; random effects "pe" (IDE, 2 levels) at 5, 6,
  // "animal" (NRM, 3 levels, identities 901..903) at 7..9 and "peq" (PEQ)
  // at 10, 11. Row of equation q: q + 100, equation 8 left out.
  void SetUp() override {
    TvnTest::SetUp();
    numbers.nq = 1;
    numbers.nfix.alloc(1);
    numbers.nfix(1) = 1;
    numbers.ncov.alloc(1);
    numbers.ncov(1) = 1;
    numbers.krand = 3;
    model.trait.alloc(1);
    model.trait(1) = "yield_of_the_cow";  // cut to 12 characters
    model.fixed.alloc(1, 1);
    model.fixed(1, 1) = "herd";
    model.covar.alloc(1, 1);
    model.covar(1, 1) = "age";
    model.nreg0.alloc(1, 1);
    model.nreg.alloc(1, 1);
    model.nreg0(1, 1) = 1;
    model.nreg(1, 1) = 2;
    model.mean.alloc(1);
    model.mean(1) = true;
    mmequations.neq_mean.alloc(1);
    mmequations.neq_mean(1) = 20;
    mudmap.fx_start.alloc(1, 1);
    mudmap.fx_start(1, 1) = 2;
    mudmap.cv_start.alloc(1, 1);
    mudmap.cv_start(1, 1) = 0;
    mudmap.cv_nested.alloc(1, 1);
    mudmap.cv_nested(1, 1) = false;
    levels.fx_nlev.alloc(1, 1);
    levels.fx_nlev(1, 1) = 2;
    levels.fx_codes.alloc(2, 1, 1);
    levels.fx_codes(1, 1, 1) = 11;
    levels.fx_codes(2, 1, 1) = 12;
    model.kovrnd.alloc(3);
    model.kovrnd(1) = "IDE";
    model.kovrnd(2) = "NRM";
    model.kovrnd(3) = "PEQ";
    model.krandom.alloc_b(Bounds{0, 3});
    model.krandom(1) = "pe";
    model.krandom(2) = "animal";
    model.krandom(3) = "peq";
    model.krfit.alloc_b(Bounds{0, 3});
    model.krfit.fill(1);
    model.kqrun.alloc_b(Bounds{1, 2}, Bounds{0, 5});
    model.kqrun.fill(1);
    mudmap.rn_start.alloc(3);
    mudmap.rn_start(1) = 4;
    mudmap.rn_start(2) = 6;
    mudmap.rn_start(3) = 9;
    levels.rn_nlev.alloc(3);
    levels.rn_nlev(1) = 2;
    levels.rn_nlev(2) = 3;
    levels.rn_nlev(3) = 2;
    levels.rn_codes.alloc(3, 3);
    for (int32_t l = 1; l <= 3; ++l)
      for (int32_t e = 1; e <= 3; ++e) levels.rn_codes(l, e) = 10 * e + l;
    pedigreelist.iranno.alloc(3);
    pedigreelist.iranno.fill(1);
    pedigreelist.idwec.alloc(3, 1);
    for (int32_t l = 1; l <= 3; ++l) pedigreelist.idwec(l, 1) = 900 + l;

    const int32_t neq = 11, nrow = 120;
    options.dense_mme = true;
    orders.jeq.alloc(neq);
    for (int32_t q = 1; q <= neq; ++q) orders.jeq(q) = q == 8 ? 0 : q + 100;
    densemme.zhzdia.alloc(nrow);
    sparse.xrhs.alloc(nrow);
    solutions.solns.alloc_b(Bounds{0, nrow});
    for (int32_t r = 1; r <= nrow; ++r) {
      densemme.zhzdia(r) = 1000.0 + r;
      sparse.xrhs(r) = 2000.0 + r;
      solutions.solns(r) = 0.5 * r;
    }
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static std::string common(int32_t row, const std::string& a, const std::string& b, int64_t code, int32_t level) {
    return fformat("(i12,2x,a,t27,a,t40,i14,i7,3g16.7)",
                   {row, a, b, code, level, 1000.0 + row, 2000.0 + row, 0.5 * row});
  }
};

TEST_F(MmeEqTest, LinesInTheOrderOfTheEquationNumbering) {
  for (const bool original : {true, false}) {
    SCOPED_TRACE(original ? "covariables first" : "random effects first");
    mmequations.original = original;
    write_mme_eq(10, false);
    const std::vector<std::string> cov = {common(101, "yield_of_the", "age", 1, 1), common(102, "yield_of_the", "age", 1, 2)};
    const std::vector<std::string> fix = {common(103, "yield_of_the", "herd", 11, 1), common(104, "yield_of_the", "herd", 12, 2)};
    // IDE effects first with their codes, then the others with the
    // identities; the PEQ effect and equation 8 (level 2 of animal) are
    // not listed
    const std::vector<std::string> ran = {common(105, "yield_of_the", "pe", 11, 1), common(106, "yield_of_the", "pe", 12, 2),
                                          common(107, "yield_of_the", "animal", 901, 1),
                                          common(109, "yield_of_the", "animal", 903, 3)};
    std::vector<std::string> want;
    for (const auto* b : original ? std::vector{&cov, &fix, &ran} : std::vector{&ran, &fix, &cov})
      want.insert(want.end(), b->begin(), b->end());
    want.push_back("          20        mean 1yield_of_the");
    EXPECT_EQ(lines(read_file("MMEEqNos+Solns.dat")), want);
  }
  EXPECT_NE(screen_text().find(" No. of equations in MME               =          10"), std::string::npos);
}

TEST_F(MmeEqTest, FormsOfReducedRankAndRandomRegressionEffects) {
  model.mean(1) = false;
  numbers.krand = 1;
  mmequations.original = false;
  model.kovrnd(1) = "NRM";
  model.krfit(1) = 2;  // two equations per level: 5, 6 and 7, 8 (8 left out)
  struct Case {
    std::string what;
    std::string first;
  };
  for (const Case& c : {Case{"principal", fformat("(i12,2x,a,i2,t27,a,t40,i14,i7,3g16.7)", {105, "PC", 1, "pe", 901, 1, 1105.0, 2105.0, 52.5})},
                        Case{"one-trait regression", common(105, "yield_of_the", "pe", 901, 1)},
                        Case{"multi-trait regression", fformat("(i12,2x,i4,t27,a,t40,i14,i7,3g16.7)", {105, 1, "pe", 901, 1, 1105.0, 2105.0, 52.5})}}) {
    SCOPED_TRACE(c.what);
    options.principal = c.what == "principal";
    options.randreg = !options.principal;
    numbers.nq = c.what == "multi-trait regression" ? 2 : 1;
    if (numbers.nq == 2) {
      // a second trait without effects
      for (auto* v : {&numbers.nfix, &numbers.ncov}) {
        v->alloc(2);
        v->fill(0);
      }
      model.mean.alloc(2);
    }
    write_mme_eq(3, false);
    const auto got = lines(read_file("MMEEqNos+Solns.dat"));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], c.first);
    // level 2 keeps its number; its second coefficient (equation 8) is out
    const size_t nran = 3;
    ASSERT_GE(got.size(), nran);
    EXPECT_EQ(got[2].substr(0, 12), "         107");
    EXPECT_EQ(got[2].substr(53, 7), "      2");
  }
}

TEST_F(MmeEqTest, StopEndsTheRunAfterTheListing) {
  bool ended = false;
  try {
    write_mme_eq(10, true);
  } catch (const tavrin_exit& e) {
    ended = true;
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(lines(read_file("MMEEqNos+Solns.dat")).size(), 9u);
}

TEST_F(MmeEqTest, FactorAnalyticPairsNeedTheRowLinkedStore) {
  options.sweetfa = true;
  EXPECT_STOP(write_mme_eq(10, false), "work in progress");
}

}  // namespace
}  // namespace tvn::test
