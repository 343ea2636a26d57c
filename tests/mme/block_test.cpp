// The subject block W'R^-1W of hand-made subjects against the dense product
// of their explicit design and residual matrix.
#include <cmath>
#include <functional>

#include "support/mme_builders.h"

namespace tvn::test {
namespace {

const Dense Se = {{4.0, 1.2}, {1.2, 9.0}};   // residual matrix of two traits
const Dense Sr = {{1.5, 0.3}, {0.3, 0.0}};   // shared by repeated records of trait 1

class BlockTest : public MmeTest {
 protected:
  // Two traits, a covariable each (equations 1 and 2), one fixed effect per
  // trait, the animal effect of matrix 1 (one column per record, or the
  // components of a reduced-rank matrix) and, for trait 1, a "PEQ" effect.
  void two_traits(int32_t rank = 2, int32_t extra = 0) {
    traits(2, 1 + extra, 2, 2, 2);
    for (int32_t t = 1; t <= 2; ++t) {
      fixed(t, 1);
      covariables(t, 1);
    }
    matrix(1, 2, rank);
    const int32_t w = options.principal ? rank : 1;
    random(1, 1, 1, 1, w);
    random(2, 1, 1, 2, w);
  }
  // The same with explicit genetic groups (ngroups, `rank` equations per
  // group), the effect of matrix 2 of both traits and the animal's rank.
  void group_model(int32_t ngroups, int32_t rank) {
    auto& gg = geneticgroups;
    gg.gengroups = true;
    gg.krndggrp = 2;
    gg.maxngg1 = gg.nggroups = ngroups;
    gg.rr_ggroups = "ggroup";
    two_traits(rank, 1);
    // the group effect has no data column of its own
    matrix(2, 2, rank);
    random(1, 2, 2, 1, 1, "IDE", "ggroup");
    random(2, 2, 2, 2, 1, "IDE", "ggroup");
  }
};

// The rows of an explicit design W: y, covariable equations 1..lim1,
// subject equations 1..nrgg.

TEST_F(BlockTest, MultivariateSubjectsEqualTheDenseProduct) {
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    int32_t nr;
    Dense W, R;
    bool peq;
    std::string layout;
  };
  const double e11 = Se(1, 1), e12 = Se(1, 2), e22 = Se(2, 2), p11 = Sr(1, 1), p12 = Sr(1, 2);
  // two records of trait 1 (other herds, one animal) and one of trait 2
  const std::vector<Rec> rep = {
      {1, 10.0, {1, 3, 0}, {{1, 2.5}}}, {1, 12.0, {2, 3, 0}, {{1, 1.0}}}, {2, 20.0, {4, 5}, {{2, -1.5}}}};
  const Dense repW = {{10, 2.5, 0, 1, 0, 1, 0, 0}, {12, 1.0, 0, 0, 1, 1, 0, 0},
                     {20, 0, -1.5, 0, 0, 0, 1, 1}};
  // records of different traits covary by Se alone, or by Se + Sr
  const Dense repR = {{e11 + p11, p11, e12}, {p11, e11 + p11, e12}, {e12, e12, e22}};
  const double c12 = e12 + p12;
  const Dense repRi = {{e11 + p11, p11, c12}, {p11, e11 + p11, c12}, {c12, c12, e22}};
  const std::vector<Case> cases = {
      {"single trait record, trait 2 missing",
       {{1, 10.0, {1, 2}, {{1, 2.5}}}},
       2,
       {{10, 2.5, 0, 1, 1}},
       {{e11}},
       false,
       "XXXXXXX"},
      {"both traits",
       {{1, 10.0, {1, 3}, {{1, 2.5}}}, {2, 20.0, {2, 4}, {{2, -1.5}}}},
       4,
       {{10, 2.5, 0, 1, 0, 1, 0}, {20, 0, -1.5, 0, 1, 0, 1}},
       Se,
       false,
       "XXXXXXX"},
      {"covariable value 0 and an effect without equation",
       {{1, 10.0, {1, 0}, {{1, 0.0}}}, {2, 20.0, {2, 3}, {{2, -1.5}}}},
       3,
       {{10, 0, 0, 1, 0, 0}, {20, 0, -1.5, 0, 1, 1}},
       Se,
       false,
       "XXXXXXX"},
      {"repeated records of trait 1 with a PEQ effect", rep, 5, repW, repR, true, "XXXXXXX"},
      {"repeated records, covariances of all records", rep, 5, repW, repRi, true, "INDESCR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_records();
    options.batchrun = true;
    two_traits(2, c.peq ? 1 : 0);
    if (c.peq) {
      matrix(2, 1, 1);
      random(1, 2, 2, 1, 1, "PEQ", "pe");
      model.kovrnd(2) = "PEQ";
    }
    finish_model(3, 6);
    residuals(Se, c.peq ? Sr : Dense{});
    residualvars.repeat_resids = c.layout;
    subject(c.recs, c.nr);
    pass_muv();
    expect_block(c.W, c.R);
  }
}

TEST_F(BlockTest, ReducedRankRowsCarryTheLoadings) {
  options.principal = true;
  two_traits(2);
  finish_model(2, 4);
  residuals(Se);
  // loadings of the two components on the rows of traits 1 and 2: a loading
  // of exactly 1 and one of 0
  randomvars.sigs(1, 1, 1) = 0.8;
  randomvars.sigs(1, 2, 1) = 0.3;
  randomvars.sigs(2, 1, 1) = 1.0;
  randomvars.sigs(2, 2, 1) = 0.0;
  subject({{1, 10.0, {1, 3, 4}, {{1, 2.5}}}, {2, 20.0, {2, 3, 4}, {{2, -1.5}}}}, 4);
  pass_muv();
  EXPECT_TRUE(ddvecs.l1dd(2, 2));
  EXPECT_FALSE(ddvecs.lldd(3, 2));
  expect_block({{10, 2.5, 0, 1, 0, 0.8, 0.3}, {20, 0, -1.5, 0, 1, 1.0, 0.0}}, Se);
}

TEST_F(BlockTest, GeneticGroupsAddTheProportionsOfTheAnimal) {
  struct Case {
    const char* name;
    std::vector<double> props;
  };
  for (const Case& c : {Case{"three groups", {0.5, 0.25, 0.25}}, Case{"one group of proportion 1", {1.0}}}) {
    SCOPED_TRACE(c.name);
    reset_records();
    options.batchrun = true;
    group_model(3, 2);
    finish_model(2, 4);
    residuals(Se);
    subject({{1, 10.0, {1, 3, 0}, {{1, 2.5}}}, {2, 20.0, {2, 4, 0}, {{2, -1.5}}}}, 4);
    groups_of_subject(c.props);
    pass_muv();
    // group g of trait t is equation nr + 2(g - 1) + t
    std::vector<double> r1{10, 2.5, 0, 1, 0, 1, 0}, r2{20, 0, -1.5, 0, 1, 0, 1};
    for (double p : c.props) {
      r1.insert(r1.end(), {p, 0.0});
      r2.insert(r2.end(), {0.0, p});
    }
    expect_block(std::vector<std::vector<double>>{r1, r2}, Se);
  }
}

TEST_F(BlockTest, GeneticGroupsOfReducedRankModelsTakeTheLoadings) {
  options.principal = true;
  // one component of the animal and one of the groups
  group_model(2, 1);
  finish_model(2, 3);
  residuals(Se);
  auto& sg = randomvars.sigs;
  sg(1, 1, 1) = 0.9;
  sg(2, 1, 1) = 0.6;
  sg(1, 1, 2) = 0.8;
  sg(2, 1, 2) = 0.5;
  subject({{1, 10.0, {1, 3, 0}, {{1, 2.5}}}, {2, 20.0, {2, 3, 0}, {{2, -1.5}}}}, 3);
  groups_of_subject({0.75, 0.25});
  pass_muv();
  expect_block({{10, 2.5, 0, 1, 0, 0.9, 0.75 * 0.8, 0.25 * 0.8}, {20, 0, -1.5, 0, 1, 0.6, 0.75 * 0.5, 0.25 * 0.5}},
               Se);
}

// One trait, a residual variance of 2: R diagonal (the shortcut of the
// rows), or held at the identity (records unweighted).
TEST_F(BlockTest, SingleTraitRecords) {
  for (bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "identity" : "diagonal");
    reset_records();
    options.batchrun = true;
    traits(1, 1, 1, 1, 1);
    fixed(1, 1);
    covariables(1, 1);
    matrix(1, 1, 1);
    random(1, 1, 1, 1);
    finish_model(2, 3);
    residuals({{2.0}});
    residualvars.res_identity = identity;
    subject({{1, 10.0, {1, 3}, {{1, 2.5}}}, {1, 12.0, {2, 3}, {{1, 0.5}}}}, 3);
    pass_muv();
    EXPECT_TRUE(residualvars.zigdiag);
    const double v = identity ? 1.0 : 2.0;
    expect_block({{10, 2.5, 1, 0, 1}, {12, 0.5, 0, 1, 1}}, {{v, 0}, {0, v}});
  }
}

TEST_F(BlockTest, CovariableOutsideTheFullRankSetKeepsItsBlockOnly) {
  two_traits();
  finish_model(2, 4);
  residuals(Se);
  orders.ieqnew(2) = 0;
  subject({{1, 10.0, {1, 3}, {{1, 2.5}}}, {2, 20.0, {2, 4}, {{2, -1.5}}}}, 4);
  pass_muv();
  const Dense W = {{10, 2.5, 0, 1, 0, 1, 0}, {20, 0, -1.5, 0, 1, 0, 1}};
  const Dense A = transpose(W) * gauss_jordan_inverse(Se) * W;
  // the upper triangle of the covariables' block (rows 1, 2 of A)
  EXPECT_TRUE(same_elements(
      2, 2, [](int i, int j) { return sparse.xhx(j, i); },
      [&](int i, int j) { return A(j + 1, i + 1); }, true));  // row and column 1 of A: the observations
  EXPECT_TRUE(same_elements(
      1, 1, [](int, int) { return sparse.xrhs(1); }, [&](int, int) { return A(1, 2); }));
  EXPECT_EQ(sparse.xrhs(2), 0.0);
}

// Normalised Legendre polynomials of order 0..2 at x in [-1, 1].
double legendre(int32_t i, double x) {
  switch (i) {
    case 1: return std::sqrt(0.5);
    case 2: return std::sqrt(1.5) * x;
    default: return std::sqrt(2.5) * (3 * x * x - 1) / 2;
  }
}

TEST_F(BlockTest, RandomRegressionRowsCarryLegendreValues) {
  // two traits, a quadratic Legendre regression of the animal per trait on
  // a control variable with levels at -1, 0 and 1; residual variances in two
  // steps (levels 1, 2 in step 1, level 3 in step 2)
  rreg_traits(2, 1, 1, 6, 1);
  for (int32_t t = 1; t <= 2; ++t) fixed(t, 1);
  covariables(1, 1);
  matrix(1, 6, 6);
  random(1, 1, 1, 1, 3);
  random(2, 1, 1, 2, 3);
  model.ksfit(1, 1) = model.ksfit(1, 2) = 3;
  model.kkmeta(0) = model.kkmeta(1) = 1;
  finish_model(3, 8);
  const double x[3] = {-1.0, 0.0, 1.0};
  Dense phi(3);
  for (int32_t v = 1; v <= 3; ++v)
    for (int32_t i = 1; i <= 3; ++i) phi(v, i) = legendre(i, x[v - 1]);
  basis_values(phi);
  steps_of_levels({1, 1, 2});
  auto& rv = residualvars;
  rv.eevec.alloc(3, 2);
  const double s1[3] = {4.0, 1.2, 9.0}, s2[3] = {6.0, 0.5, 7.0};  // (1,1), (1,2), (2,2)
  for (int32_t p = 1; p <= 3; ++p) {
    rv.eevec(p, 1) = s1[p - 1];
    rv.eevec(p, 2) = s2[p - 1];
  }
  rv.detres.alloc(1);
  // records of trait 1 at levels 1 and 3, of trait 2 at level 1
  std::vector<Rec> recs = {{1, 10.0, {1, 3, 4, 5}, {{1, 0.7}}, 1},
                           {1, 12.0, {1, 3, 4, 5}, {{1, 1.1}}, 3},
                           {2, 20.0, {2, 6, 7, 8}, {}, 1}};
  subject(recs, 8);
  pass_rreg();
  const auto P = [&](int32_t i, int32_t v) { return legendre(i, x[v - 1]); };
  const Dense W = {{10, 0.7, 1, 0, P(1, 1), P(2, 1), P(3, 1), 0, 0, 0},
                  {12, 1.1, 1, 0, P(1, 3), P(2, 3), P(3, 3), 0, 0, 0},
                  {20, 0, 0, 1, 0, 0, 0, P(1, 1), P(2, 1), P(3, 1)}};
  // equal levels covary by the step's matrix, different levels do not
  const Dense R = {{4.0, 0.0, 1.2}, {0.0, 6.0, 0.0}, {1.2, 0.0, 9.0}};
  expect_block(W, R);
  EXPECT_NEAR(rv.detres(1), std::log(6.0 * (4.0 * 9.0 - 1.2 * 1.2)), 1e-12);
}

}  // namespace
}  // namespace tvn::test
