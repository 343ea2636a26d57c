// Work storage of the likelihood and storage of the mixed model matrix.
#include "factor_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

// Checks which arrays the likelihood allocates, with what bounds and starting values, for
// different kinds of run, and how the equations are numbered and stored for dense and sparse
// factorisation. The tests put sizes and options into shared global records, call a set-up
// routine, then read back bounds, values and screen text. Because setup4like stops when arrays
// such as td or rd0 already exist, a test that calls it again must first clear the records.
// snp_model and tail_pattern fill the records for the later tests on the mixed model matrix.
class StorageTest : public TvnTest {
 protected:
  // two traits, one random effect of order 2, three records per subject at
  // most, two trait combinations; 6 parameters, 3 of them residual
  void SetUp() override {
    TvnTest::SetUp();
    numbers.mfit = 2;
    numbers.krand = 1;
    numbers.nq = 2;
    numbers.mobs = 3;
    // With mobs equal to mobx, rdnow is not allocated unless carry_tvar is set; the case with mobs
    // = 5 below goes past this 3 to get it.
    numbers.mobx = 3;
    combinations.ncombi = 2;
    estimates.nparm = 6;
    estimates.nrparm = 3;
    estimates.nrdend = 3;
    estimates.nrderivs = 3;
    // The start lies one before the first parameter covered: 3 and 6 give td a third dimension
    // that runs from 4 to 6.
    estimates.ngdstrt = 3;
    estimates.ngdend = 6;
  }
};

TEST_F(StorageTest, WorkStorageAndStartingState) {
  estimates.parbest.alloc(6);
  // A value other than zero, so that the zero expected after the call shows that setup4like resets
  // an array it finds allocated.
  estimates.parbest.fill(3.0);
  setup4like();
  const auto& rv = residualvars;
  EXPECT_EQ(rv.rd0.extent(3), 3);
  EXPECT_EQ(rv.rd.extent(1), 3);
  EXPECT_EQ(rv.rdr.extent(3), 2);
  EXPECT_EQ(rv.eei.extent(3), 2);
  EXPECT_TRUE(rv.llrd2(3, 2) && rv.llrdr(2, 3));
  EXPECT_FALSE(ddvecs.rdnow.allocated());
  EXPECT_EQ(randomvars.td.lbound(3), 4);
  EXPECT_EQ(randomvars.td.ubound(3), 6);
  EXPECT_EQ(randomvars.td0(2, 2, 6), 0.0);
  // One triangle of a symmetric matrix of order nparm: 6 * 7 / 2 = 21.
  EXPECT_EQ(derivs.devl2.size(), 21);
  // Row 0 comes on top of one row per parameter, so the first dimension has nparm + 1 = 7 rows.
  EXPECT_EQ(likelihoods.likesav.lbound(1), 0);
  EXPECT_EQ(likelihoods.likesav.ubound(1), 6);
  EXPECT_EQ(likelihoods.likesav.extent(2), 200);
  EXPECT_EQ(rv.varvecres(3), -1.0);
  EXPECT_EQ(likelihoods.current(6), 0.0);
  EXPECT_EQ(estimates.parbest(6), 0.0);
  EXPECT_EQ(estimates.xbest, -5e35);
  EXPECT_EQ(likelihoods.xlast, -5e35);
  EXPECT_EQ(likelihoods.nlogl, 0);
  EXPECT_FALSE(penalties.pensig.allocated());
}

TEST_F(StorageTest, WhatTheRunDecides) {
  struct scase {
    const char* name;
    int32_t search_type;
    bool carry_tvar, snipit;
    int32_t mobs;
    bool derivs, rd, rdnow, llrd2, eei;
  } cases[] = {
      {"AI-REML", 1, false, false, 3, true, true, false, true, true},
      {"simplex", 2, false, false, 3, false, true, false, true, true},
      {"EM alone", 5, false, false, 3, false, true, false, true, true},
      {"penalised AI-REML", 8, false, false, 3, true, true, false, true, true},
      {"time-dependent residuals", 6, true, false, 3, true, false, true, true, false},
      {"more records than stored", 6, false, false, 5, true, true, true, true, true},
      {"SNP by SNP", 6, false, true, 3, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh records for each case: arrays left from the previous one would make setup4like stop,
    // and would also hide an allocation that the present case leaves out.
    residualvars = residualvars_t{};
    randomvars = randomvars_t{};
    derivs = derivs_t{};
    likelihoods = likelihoods_t{};
    ddvecs = ddvecs_t{};
    estimates.parnew.clear();
    maximise.search_type = c.search_type;
    options.carry_tvar = c.carry_tvar;
    options.snipit = c.snipit;
    numbers.mobs = c.mobs;
    setup4like();
    // The derivative arrays are absent for search types 2 and 5 and present for 1, 6 and 8.
    EXPECT_EQ(derivs.devc.allocated(), c.derivs);
    EXPECT_EQ(derivs.hess.allocated(), c.derivs);
    EXPECT_TRUE(residualvars.rd0.allocated());
    // rd and llrd come and go together: both are missing with carry_tvar and with snipit, while
    // rd0 is there in every case.
    EXPECT_EQ(residualvars.rd.allocated(), c.rd);
    EXPECT_EQ(residualvars.llrd.allocated(), c.rd);
    EXPECT_EQ(residualvars.llrd2.allocated(), c.llrd2);
    EXPECT_EQ(residualvars.trres1.allocated(), c.llrd2);
    EXPECT_EQ(residualvars.eei.allocated(), c.eei);
    // Fatal on a mismatch, so that the extent below is not read from an array that is missing.
    ASSERT_EQ(ddvecs.rdnow.allocated(), c.rdnow);
    if (c.rdnow) {
      // The second dimension follows the case's own mobs: 3 with carry_tvar, 5 where mobs exceeds
      // mobx.
      EXPECT_EQ(ddvecs.rdnow.extent(2), c.mobs);
    }
  }
}

TEST_F(StorageTest, EdgesOfTheSizes) {
  // no random-effect parameter with derivative terms, no parameter at all
  estimates.ngdstrt = 0;
  estimates.ngdend = 0;
  estimates.nparm = 0;
  estimates.nrparm = 0;
  setup4like();
  EXPECT_TRUE(randomvars.td.allocated());
  // Bounds 1 to 0 give an array that counts as allocated but holds nothing; likesav keeps its row
  // 0.
  EXPECT_EQ(randomvars.td.extent(3), 0);
  EXPECT_EQ(likelihoods.likesav.extent(1), 1);
  EXPECT_EQ(likelihoods.likesav.extent(2), 200);
}

TEST_F(StorageTest, ResidualInversesAreKeptOnASecondCall) {
  alloc_resids();
  residualvars.detres(2) = 1.25;
  residualvars.zzdiag(1) = true;
  residualvars.varvecres(1) = 4.0;
  // Unlike td and rd0, these arrays may exist already: the second call keeps detres and zzdiag but
  // sets varvecres back to -1.
  alloc_resids();
  EXPECT_EQ(residualvars.detres(2), 1.25);
  EXPECT_TRUE(residualvars.zzdiag(1));
  EXPECT_EQ(residualvars.varvecres(1), -1.0);
}

TEST_F(StorageTest, PenaltyArrays) {
  options.penalize = true;
  for (bool target : {false, true}) {
    SCOPED_TRACE(target);
    residualvars = residualvars_t{};
    randomvars = randomvars_t{};
    derivs = derivs_t{};
    likelihoods = likelihoods_t{};
    estimates.parnew.clear();
    penalties = penalties_t{};
    penpac = penpac_t{};
    // Set after the records are renewed, which would wipe both this choice and make_target;
    // options is not renewed in the loop, so penalize holds for both passes.
    penalties.penchoice = "PACPAC";
    penpac.make_target = target;
    setup4like();
    // A target adds a layer at index -1, so the third dimension runs from -1 to 1 instead of 0 to
    // 1; ppac grows in the same way.
    EXPECT_EQ(penalties.pensig.lbound(3), target ? -1 : 0);
    EXPECT_EQ(penalties.pensig.ubound(3), 1);
    EXPECT_EQ(penalties.ddsig(2, 2, 6), 0.0);
    EXPECT_EQ(penpac.d2pen.size(), 21);
    EXPECT_EQ(penpac.ppac.lbound(3), target ? -1 : 0);
    EXPECT_EQ(penpac.d2tau.allocated(), target);
  }
}

TEST_F(StorageTest, StopsOfThePenalisedRunAndOfAllocations) {
  options.penalize = true;
  options.principal = true;
  EXPECT_STOP(setup4like(), "PC form with penalty");
  EXPECT_NE(screen_text().find("work in progress"), std::string::npos);

  reset_records();
  // SetUp is called again by hand to restore the sizes after the reset, since setup4like needs
  // them before it can reach the stop under test.
  SetUp();
  options.penalize = true;
  residualvars.peq_model = true;
  EXPECT_STOP(setup4like(), "peq model with penalty");

  // arrays that must not exist yet
  reset_records();
  SetUp();
  // The size does not matter: one element is enough for the array to count as allocated.
  randomvars.td.alloc(1, 1, 1);
  EXPECT_STOP(setup4like(), "all td");
  reset_records();
  SetUp();
  residualvars.rd0.alloc(1, 1, 1);
  EXPECT_STOP(setup4like(), "Has this array been allocated before?");
}

// ---- storage of the mixed model matrix

class MmeStorageTest : public TvnTest {};

TEST_F(MmeStorageTest, DenseNumberingLeavesOutZeroedEquations) {
  mmequations.neqns = 6;
  mmequations.ieqzero.alloc(2);
  mmequations.ieqzero(1) = 3;
  // Only the first nzero entries of ieqzero count; the second one allocated above is never set.
  mmequations.nzero = 1;
  numbers.nq = 1;
  set_jeq4snap();  // no SNP covariables: the plain numbering
  set_ieqnew0(6);
  EXPECT_EQ(numbers.nsrow, 5);
  // jeq maps old to new numbers, with 0 for the zeroed equation 3, so old equation 4 becomes 3.
  // ieqold is the inverse, so its entry 3 is 4, and its sixth entry stays 0 because only five
  // equations remain.
  const int32_t jeq[] = {1, 2, 0, 3, 4, 5}, old[] = {1, 2, 4, 5, 6, 0};
  for (int32_t i = 1; i <= 6; ++i) {
    EXPECT_EQ(orders.jeq(i), jeq[i - 1]);
    EXPECT_EQ(orders.ieqnew(i), jeq[i - 1]);
    EXPECT_EQ(orders.ieqold(i), old[i - 1]);
  }
}

// Two traits; SNP covariable 1 holds equations 3 and 4 (orders 1-2) for
// trait 1 and equation 7 for trait 2; equation 9 is zeroed out.
void snp_model(int32_t orders2) {
  mmequations.neqns = 10;
  mmequations.ieqzero.alloc(1);
  mmequations.ieqzero(1) = 9;
  mmequations.nzero = 1;
  numbers.nq = 2;
  snp_analyses.nqtl = 1;
  snp_analyses.qtleff.alloc(2, 29);
  snp_analyses.qtleff(1, 1) = 1;
  snp_analyses.qtleff(2, 1) = 1;
  mudmap.cv_start.alloc(1, 2);
  // An offset, not the first equation: 2 puts the two orders of trait 1 at equations 3 and 4, and
  // 6 puts trait 2 at equation 7.
  mudmap.cv_start(1, 1) = 2;
  mudmap.cv_start(1, 2) = 6;
  model.nreg0.alloc(1, 2);
  model.nreg.alloc(1, 2);
  model.nreg0.fill(1);
  model.nreg(1, 1) = 2;
  model.nreg(1, 2) = orders2;
}

TEST_F(MmeStorageTest, SnpEquationsAreNumberedLast) {
  snp_model(1);
  set_jeq4snap();
  // The six other equations 1, 2, 5, 6, 8 and 10 take numbers 1 to 6 in their old order, then 3, 4
  // and 7 take 7 to 9. Hence nsrow1 = 10 - 1 - 3 = 6 and nsrow2 = 6 + 3 = 9.
  const int32_t jeq[] = {1, 2, 7, 8, 3, 4, 9, 5, 0, 6};
  for (int32_t i = 1; i <= 10; ++i) EXPECT_EQ(orders.jeq(i), jeq[i - 1]) << i;
  EXPECT_EQ(snp_analyses.nskip, 3);
  EXPECT_EQ(snp_analyses.nsrow1, 6);
  EXPECT_EQ(snp_analyses.nsrow2, 9);
  EXPECT_EQ(numbers.nsrow, 9);
  EXPECT_NE(screen_text().find(ff("QTLSKIP", 3, "eq no", 7)), std::string::npos) << screen_text();
}

TEST_F(MmeStorageTest, SnpEquationsBeyondTheListStop) {
  // Sixty orders on trait 2 and two on trait 1 make 62 SNP equations.
  snp_model(60);
  EXPECT_STOP(set_jeq4snap(), "SNP covariables with more equations than room for");
}

TEST_F(MmeStorageTest, DenseStorage) {
  for (bool solvit : {false, true}) {
    SCOPED_TRACE(solvit);
    reset_records();
    numbers.nsrow = 4;
    numbers.lim1 = 2;
    options.solvitonly = solvit;
    // Starts from LAPACK's packed Cholesky routine; the set-up must switch to dpotrf, which works
    // on the full square array zhzfull.
    densemme.how_factor = "dpptrf";
    residualvars.detres.alloc(2);
    // Filled so that the zero below shows a reset; here detres is cleared, whereas alloc_resids
    // keeps it.
    residualvars.detres.fill(7.0);
    setupdense_storage();
    EXPECT_EQ(densemme.how_factor, "dpotrf");
    EXPECT_EQ(densemme.zhzfull.extent(2), 4);
    EXPECT_EQ(sparse.xhx.extent(1), 2);
    EXPECT_EQ(solutions.solns.lbound(), 0);
    EXPECT_EQ(solutions.solns.ubound(), 4);
    EXPECT_EQ(pxempc.nsrow2, 4);
    EXPECT_EQ(residualvars.detres(2), 0.0);
    EXPECT_EQ(solutions.solserrors, !solvit);
    EXPECT_EQ(solutions.solerrs.allocated(), !solvit);
    ASSERT_EQ(sparse.dia.allocated(), !solvit);
    if (!solvit) {
      // A single element at index nsrow = 4, not a diagonal for all equations.
      EXPECT_EQ(sparse.dia.lbound(), 4);
      EXPECT_EQ(sparse.dia.ubound(), 4);
    }
  }
}

// A pattern whose last `tail` columns form a clique, with 30 sparse columns
// before them; put into the record sparse without values.
void tail_pattern(int32_t tail) {
  Dense d(30 + tail);
  // Each sparse column gets one element below its diagonal, in a row from 31 to 30 + tail: with
  // tail = 20, column 3 goes to row 31 + 21 % 20 = 32. With no links among the first 30 columns,
  // eliminating them creates no fill.
  for (int32_t j = 1; j <= 30; ++j) d.sym(31 + (j * 7) % tail, j, 0.5);
  for (int32_t j = 31; j <= d.rows(); ++j)
    for (int32_t i = j + 1; i <= d.rows(); ++i) d.sym(i, j, 0.25);
  make_dominant(d, 5);
  stored_t s(d, true);
  sparse.ixvec1 = s.f.ixvec1;
  sparse.ixvec2 = s.f.ixvec2;
  sparse.ixsub = s.f.ixsub;
  sparse.maxlnz = s.f.maxlnz;
  sparse.maxsub = s.f.maxsub;
  sparse.nrows = d.rows();
  numbers.nsrow = d.rows();
}

TEST_F(MmeStorageTest, TrailingDenseBlockOfTheSparseStorage) {
  struct tcase {
    const char* name;
    bool supernode;
    double denseprop;
    int32_t tail, maxdense, mmdense;
    bool mm_line;
  } cases[] = {
      {"no dense block", false, 0.0, 20, 10000, 0, false},
      {"full trailing columns", false, 90.0, 20, 10000, 20, true},
      {"cut to the largest block", false, 90.0, 20, 12, 12, true},
      {"too small a block", false, 90.0, 8, 10000, 0, true},
      {"last supernode", true, 90.0, 8, 10000, 8, false},
      {"supernodes without dense block", true, 0.0, 8, 10000, 0, false},
  };
  // The reset comes first because it clears the records that tail_pattern and the options then
  // fill. A tail of 8 is dropped when working by columns but taken as the last supernode, so the
  // least size applies only without supernodes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_records();
    tail_pattern(c.tail);
    options.supernode = c.supernode;
    sparse.denseprop = c.denseprop;
    sparse.maxdense = c.maxdense;
    // Empties the screen so that the texts searched for below can come only from this call of
    // setup4mmm.
    clear_screen();
    setup4mmm();
    EXPECT_EQ(sparse.mmdense, c.mmdense);
    EXPECT_EQ(screen_text().find("mm =") != std::string::npos, c.mm_line);
    EXPECT_EQ(screen_text().find("don't use supernodes") != std::string::npos, !c.supernode);
    EXPECT_EQ(sparse.xspars.size(), sparse.maxlnz);
    EXPECT_EQ(sparse.dia.size(), numbers.nsrow);
    EXPECT_EQ(solutions.solsave.ubound(), numbers.nsrow);
    // standard errors are kept for the EM steps of the default search
    EXPECT_TRUE(solutions.solserrors);
  }
  // the walk stops at the first column below the fill asked for
  reset_records();
  tail_pattern(20);
  // Column 30 has 1 of the 20 possible elements below its diagonal, 5 per cent, so the walk ends
  // there with 20 columns.
  EXPECT_EQ(dense_tail(numbers.nsrow, sparse, 90.0, 10000), 20);
  // No column falls below a fill of 0, so the walk takes all 50; setup4mmm, in contrast, makes no
  // dense block when denseprop is 0.
  EXPECT_EQ(dense_tail(numbers.nsrow, sparse, 0.0, 10000), numbers.nsrow);
}

}  // namespace
}  // namespace tvn::test
