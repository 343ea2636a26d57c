// Incidence values of records: the tables per trait combination, the
// identity-residual mode with its derivative values, social effects with
// the dilution of the group size, and the pattern-only mode of the block.
#include <cmath>

#include "support/mme_builders.h"

namespace tvn::test {
namespace {

class IncidenceTest : public MmeTest {
 protected:
  // Two traits; trait 2 fits a mean. Random effects: the animal (matrix 1),
  // for trait 1 a "PEQ" effect, for trait 2 the genetic-group effect.
  void two_traits() {
    traits(2, 2, 2, 2, 0);
    fixed(1, 1);
    fixed(2, 1, true);
    matrix(1, 2, 2);
    matrix(2, 2, 2);
    random(1, 1, 1, 1);
    random(2, 1, 1, 2);
    random(1, 2, 2, 1, 1, "PEQ", "pe");
    random(2, 2, 2, 2, 1, "IDE", "ggroup");
    geneticgroups.rr_ggroups = "ggroup";
    finish_model(3, 5);
  }
};

TEST_F(IncidenceTest, TablesOfTraitCombinations) {
  two_traits();
  subject({{1, 1.0, {}, {}}, {2, 2.0, {}, {}}, {2, 3.0, {}, {}}}, 0);
  const int32_t c = datavecs.icombi;
  // columns: trait 1 fixed, animal, pe; trait 2 fixed, mean, animal, group
  const double want1[3] = {1, 1, 0}, want2[4] = {1, 1, 1, 0};
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "iterative solvers" : "builds");
    if (linked) lldvec_combs_muv(false);
    else dvec_combs_muv(false);
    for (int32_t i = 1; i <= 3; ++i) EXPECT_EQ(ddvecs.dd_all(i, 1, c), want1[i - 1]) << i;
    for (int32_t p = 2; p <= 3; ++p)
      for (int32_t i = 1; i <= 4; ++i) {
        // the iterative solvers leave the mean out
        const double w = linked && i == 2 ? 0.0 : want2[i - 1];
        EXPECT_EQ(ddvecs.dd_all(i, p, c), w) << i << "," << p;
        EXPECT_EQ(ddvecs.l1dd_all(i, p, c), w == 1.0);
      }
  }
  // the subject's copy
  dvec_combs_muv(false);
  get_dvec_muv(0, c);
  EXPECT_EQ(ddvecs.dd(3, 2), 1.0);
  EXPECT_FALSE(ddvecs.lldd(4, 3));
  // record times carried: the log determinants of the pass start from 0
  options.carry_tvar = true;
  residualvars.detres.alloc(2);
  residualvars.detres.fill(3.0);
  dvec_combs_muv(false);
  EXPECT_EQ(residualvars.detres(1), 0.0);
}

TEST_F(IncidenceTest, IdentityResidualDerivativesOfLoadings) {
  options.principal = true;
  traits(2, 1, 1, 2, 0);
  for (int32_t t = 1; t <= 2; ++t) fixed(t, 1);
  matrix(1, 2, 2);
  random(1, 1, 1, 1, 2);
  random(2, 1, 1, 2, 2);
  finish_model(2, 3);
  fixparameters.fixedrand.alloc_b(Bounds{0, 1});
  fixparameters.fixedrand(0) = true;
  fixparameters.fix_ivarno.alloc_b(Bounds{1, 2}, Bounds{0, 1});
  fixparameters.fix_ivarno(1, 0) = -1;
  model.identity(0) = true;
  randomvars.sigs(1, 1, 1) = 0.7;
  randomvars.sigs(2, 1, 1) = 0.4;
  randomvars.sigs(2, 2, 1) = 1.0;
  auto& e = estimates;
  e.iparnos.alloc(4, 1);
  e.iparnos(1, 1) = 1;
  e.iparnos(2, 1) = e.iparnos(3, 1) = 2;
  e.iparnos(4, 1) = 1;
  e.index.alloc_b(Bounds{1, 2}, Bounds{0, 1});
  e.index(1, 1) = 1;
  e.index(2, 1) = 2;
  e.parvec.alloc(1);
  e.parvec(1) = 0.2;
  e.logdiagonals.alloc_b(Bounds{0, 1});
  // every subject has combination 1; the values come from the records
  subject({{1, 1.0, {}, {}}, {2, 2.0, {}, {}}}, 0);
  for (bool logs : {true, false}) {
    SCOPED_TRACE(logs ? "log diagonals" : "plain");
    e.logdiagonals(1) = logs;
    get_dvec_muv(1, 1);
    EXPECT_EQ(ddvecs.dd(2, 1), 0.7);
    EXPECT_EQ(ddvecs.dd(3, 2), 1.0);
    EXPECT_TRUE(ddvecs.l1dd(3, 2));
    for (int32_t r = 1; r <= 2; ++r)
      for (int32_t i = 1; i <= 3; ++i) {
        const double want = r == 2 && i == 3 ? (logs ? std::exp(0.2) : 1.0) : 0.0;
        EXPECT_EQ(ddvecs.d1vec(i, r), want) << i << "," << r;
      }
  }
}

TEST_F(IncidenceTest, DilutionFactorsOfGroupSizes) {
  struct Case {
    const char* mode;
    double d;
    int32_t ng;
    double want;  // negative: the run stops with `stop`
    const char* stop;
  };
  const std::vector<Case> cases = {
      {"NTWO", 0.5, 4, std::sqrt(1 / 3.0), ""},
      {"NTWO", 2.0, 4, 1 / 3.0, ""},
      {"NTWO", 0.0, 4, 1.0, ""},
      {"NBAR", 0.5, 4, std::sqrt(2 / 3.0), ""},
      {"NUSR", 1.0, 3, 0.7, ""},
      {"NUSR", 1.0, 4, -1, "dilution groupsize"},
      {"NUSR", 1.0, 5, -1, "dilution groupsize"},
      {"NXXX", 1.0, 4, -1, "dilmode"},
  };
  auto& se = socialeffects;
  se.sgrbar.alloc(1);
  se.sgrbar(1) = 3.0;
  // user factors for groups of 2, 3 and (negative) 5
  se.ndilusr = 3;
  se.dilfactor.alloc(2, 3);
  const double pairs[3][2] = {{2.0, 0.9}, {3.2, 0.7}, {5.0, -0.1}};
  for (int32_t i = 1; i <= 3; ++i)
    for (int32_t j = 1; j <= 2; ++j) se.dilfactor(j, i) = pairs[i - 1][j - 1];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.d << " " << c.ng);
    se.dilmode = c.mode;
    se.dilution = c.d;
    if (c.want >= 0) {
      EXPECT_NEAR(dilution_factor(c.ng, 1), c.want, 1e-15);
    }
    else EXPECT_STOP(dilution_factor(c.ng, 1), c.stop);
  }
}

// Normalised Legendre polynomials of order 0 and 1.
double leg(int32_t i, double x) { return i == 1 ? std::sqrt(0.5) : std::sqrt(1.5) * x; }

class SocialTest : public MmeTest {
 protected:
  // One trait in random regression on a control variable with levels at -1
  // and 1: the animal's own effect (matrix 1) and its social effect on its
  // group mates (matrix 2), both linear Legendre regressions.
  void SetUp() override {
    MmeTest::SetUp();
    rreg_traits(1, 2, 2, 2, 0);
    fixed(1, 1);
    matrix(1, 2, 2);
    matrix(2, 2, 2);
    auto& se = socialeffects;
    se.mxmates = 4;
    se.social.alloc(2, 1);
    se.social(2, 1) = true;
    se.ksocial.alloc(1);
    se.ksocial(1) = 1;
    se.dilmode = "NTWO";
    se.dilution = 0.5;
    random(1, 1, 1, 1, 2);
    random(1, 2, 2, 1, 6, "NRM", "social");
    model.ksfit(1, 1) = model.ksfit(2, 1) = 2;
    model.kkmeta(0) = model.kkmeta(1) = model.kkmeta(2) = 1;
    finish_model(2, 9);
    basis_values({{leg(1, -1.0), leg(2, -1.0)}, {leg(1, 1.0), leg(2, 1.0)}});
    // group 1: individuals 5, 7, 9, 11; group 2: individual 7 alone
    se.nmates.alloc(2, 1);
    se.nmates(1, 1) = 4;
    se.nmates(2, 1) = 1;
    se.idmates.alloc(4, 2, 1);
    const int32_t ids[4] = {5, 7, 9, 11};
    for (int32_t m = 1; m <= 4; ++m) se.idmates(m, 1, 1) = ids[m - 1];
    se.idmates(1, 2, 1) = 7;
    model.rr_resvar = "HOM";
    model.rr_resteps = 1;
    model.me_runno.alloc(2);
    model.me_runno.fill(1);
    residualvars.eevec.alloc(1, 1);
    residualvars.eevec(1, 1) = 2.5;
    residualvars.detres.alloc(1);
  }
  // Individual 7 with records at levels 1 and 2, in group g.
  void individual_7(int32_t g) {
    const std::vector<int32_t> pos = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    subject({{1, 10.0, pos, {}, 1}, {1, 12.0, pos, {}, 2}}, 9);
    for (int32_t r = 1; r <= 2; ++r) {
      datavecs.igroup(r) = g;
      datavecs.iraand(1, r) = 7;
    }
  }
};

TEST_F(SocialTest, GroupMatesGetDilutedBlocks) {
  individual_7(1);
  pass_rreg();
  // three mates (5, 9, 11), the individual itself left out
  const double f = std::sqrt(1 / 3.0);
  std::vector<std::vector<double>> W;
  for (int32_t r = 1; r <= 2; ++r) {
    const double x = r == 1 ? -1.0 : 1.0;
    std::vector<double> w = {r == 1 ? 10.0 : 12.0, 1.0, leg(1, x), leg(2, x)};
    for (int32_t m = 1; m <= 3; ++m) w.insert(w.end(), {f * leg(1, x), f * leg(2, x)});
    W.push_back(w);
  }
  expect_block(W, {{2.5, 0}, {0, 2.5}});

  // a group of one: no social incidences
  individual_7(2);
  get_dvec_rreg(false);
  for (int32_t i = 4; i <= 9; ++i) EXPECT_FALSE(ddvecs.lldd(i, 1)) << i;
  EXPECT_TRUE(ddvecs.lldd(3, 1));
}

TEST_F(SocialTest, IdentityResidualTakesNoJointMatrices) {
  individual_7(1);
  residualvars.res_identity = true;
  get_dvec_rreg(false);
  get_row_rreg(1, 1, sparse.row, sparse.lrow);
  EXPECT_EQ(sparse.row(0), 10.0);
  EXPECT_NEAR(sparse.row(4), std::sqrt(1 / 3.0) * leg(1, -1.0), 1e-15);  // the first mate
  model.nranno(2, 1) = 0;
  EXPECT_STOP(get_row_rreg(1, 1, sparse.row, sparse.lrow), "sigam res-iden");
}

TEST_F(SocialTest, PatternOnlyMarksTheBlock) {
  individual_7(1);
  sparse.llqhq.alloc_b(Bounds{0, sparse.qhq.ubound(1)}, Bounds{1, sparse.qhq.ubound(2)});
  sparse.llqhq_only = true;
  pass_rreg();
  EXPECT_EQ(sparse.dia(numbers.nsrow), 0.0);
  for (int32_t p = 1; p <= 9; ++p)
    for (int32_t m = 0; m <= 9; ++m) {
      EXPECT_EQ(sparse.qhq(m, p), 0.0);
      EXPECT_TRUE(sparse.llqhq(m, p)) << m << "," << p;
    }
}

TEST_F(IncidenceTest, IdentityResidualWithGeneticGroupsIsNotAvailable) {
  geneticgroups.gengroups = true;
  geneticgroups.krndggrp = 2;
  geneticgroups.maxngg1 = 1;
  geneticgroups.nggroups = 1;
  two_traits();
  residualvars.res_identity = true;
  subject({{1, 1.0, {1, 2}, {}}}, 2);
  EXPECT_STOP(get_row(1, 1, sparse.row, sparse.lrow), "*** TAVRIN is work in progress !");
}

}  // namespace
}  // namespace tvn::test
