// The routines of the recoding stage on records set up by hand: trait
// combinations, design positions, and the genetic-group equations that
// get_recdata appends from the files and from memory.
#include <numeric>

#include "recode/recode.h"
#include "recode/recode_internal.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

class Combinations : public TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    numbers.nq = 3;
    numbers.mobs = 5;
    combinations.xcombi.alloc(parameters.maxcombi);
    combinations.nqcombi.alloc(3, parameters.maxcombi);
    combinations.nncombi.alloc(parameters.maxcombi);
    combinations.pairs.alloc(3, 3);
  }
  int32_t combi(std::vector<int32_t> c) {
    Vec<int32_t> v(static_cast<int32_t>(c.size()));
    std::copy(c.begin(), c.end(), v.begin());
    int32_t ic = 0;
    combination_no(ic, static_cast<int32_t>(c.size()), v);
    return ic;
  }
};

TEST_F(Combinations, RecordCountsPerTrait) {
  EXPECT_EQ(combi({2, 0, 1}), 1);
  EXPECT_EQ(combi({2, 0, 1}), 1);
  EXPECT_EQ(combi({1, 0, 1}), 2);  // the same traits, other counts
  EXPECT_EQ(combinations.ncombi, 2);
  EXPECT_EQ(combinations.xcombi(1), "201");
  EXPECT_EQ(combinations.nncombi(1), 2);
  EXPECT_EQ(combinations.nqcombi(1, 2), 1);
  // traits 1 and 3 in three subjects, the smaller counts 1 + 1 + 1
  EXPECT_EQ(combinations.pairs(3, 1), 3);
  EXPECT_EQ(combinations.pairs(1, 3), 3);
  EXPECT_EQ(combinations.pairs(2, 1), 0);
  EXPECT_EQ(combinations.pairs(3, 2), 0);
  // wider fields once a subject may have 10 records or more
  numbers.mobs = 12;
  EXPECT_EQ(combi({10, 0, 1}), 3);
  EXPECT_EQ(combinations.xcombi(3), "10 0 1");
}

TEST_F(Combinations, RandomRegressionAndFixedIdentityResidual) {
  options.randreg = true;
  EXPECT_EQ(combi({1, 2, 0}), 1);
  EXPECT_EQ(combi({3, 0, 0}), 1);
  EXPECT_EQ(combinations.nncombi(1), 0);  // not counted
  options.randreg = false;
  fixparameters.fixedrand.alloc_b(Bounds{0, 1});
  fixparameters.fixedrand(0) = true;
  fixparameters.fix_ivarno.alloc_b(Bounds{0, 3}, Bounds{0, 1});
  fixparameters.fix_ivarno(0, 0) = -99;
  model.identity.alloc_b(Bounds{0, 1});
  model.identity(0) = true;
  EXPECT_EQ(combi({1, 2, 0}), 1);
  EXPECT_EQ(combi({3, 0, 0}), 1);
  EXPECT_EQ(combinations.nncombi(1), 2);
}

TEST_F(Combinations, Limits) {
  numbers.mobs = 99;
  for (int32_t k = 1; k <= parameters.maxcombi; ++k) ASSERT_EQ(combi({k / 99, k % 99, 0}), k);
  EXPECT_STOP(combi({98, 98, 98}), "too many combinations");
  numbers.mobs = 100000;
  clear_screen();
  EXPECT_STOP(combi({1, 0, 0}), " No. of records per individual & combination of traits too large");
  EXPECT_NE(screen_text().find("  Current value: mobs =       100000"), std::string::npos);
}

class Positions : public TvnTest {
 protected:
  // nq traits with nrand(t) random effects, effect j of matrix j.
  void model_of(std::vector<int32_t> nfxx, std::vector<int32_t> nrand) {
    const int32_t nq = static_cast<int32_t>(nfxx.size());
    numbers.nq = nq;
    numbers.mobs = 3;
    numbers.nfxx.alloc(nq);
    numbers.nrand.alloc(nq);
    numbers.neff.alloc(nq);
    numbers.mrand = 0;
    for (int32_t t = 1; t <= nq; ++t) {
      numbers.nfxx(t) = nfxx[static_cast<size_t>(t - 1)];
      numbers.nrand(t) = nrand[static_cast<size_t>(t - 1)];
      numbers.neff(t) = numbers.nfxx(t) + numbers.nrand(t);
      numbers.mrand = std::max(numbers.mrand, numbers.nrand(t));
    }
    const int32_t mr = std::max(numbers.mrand, 1);
    model.nranno.alloc(mr, nq);
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t j = 1; j <= mr; ++j) model.nranno(j, t) = j;
    model.krfit.alloc_b(Bounds{0, mr + 1});
    model.krfit.fill(1);
    model.ksfit.alloc(mr + 1, nq);
  }
};

TEST_F(Positions, WithoutRandomEffects) {
  model_of({3}, {0});
  dpositions();
  EXPECT_EQ(numbers.meff, 3);
  EXPECT_EQ(ddvecs.dd.extent(1), 3);
  EXPECT_EQ(ddvecs.dd.extent(2), 3);
  EXPECT_TRUE(ddvecs.zig.allocated());
  EXPECT_FALSE(ddvecs.kkst.allocated());
}

TEST_F(Positions, MultipleTraitModel) {
  model_of({2, 4}, {3, 2});
  dpositions();
  EXPECT_EQ(numbers.meff, 6);
  EXPECT_EQ(ddvecs.kkst.extent(1), 3);
  for (int32_t j = 1; j <= 3; ++j) EXPECT_EQ(ddvecs.kkst(j, 1), 2 + j - 1);
  EXPECT_EQ(ddvecs.kkst(1, 2), 4);
  EXPECT_EQ(ddvecs.kkst(2, 2), 5);
  EXPECT_EQ(ddvecs.kkst(3, 2), 0);  // trait 2 has two random effects only
}

TEST_F(Positions, ExplicitGeneticGroupsAndRandomRegression) {
  model_of({2, 2}, {2, 1});
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 4;
  geneticgroups.krndggrp = 3;
  model.krfit(3) = 2;
  dpositions();
  EXPECT_EQ(ddvecs.dd.extent(1), numbers.meff + 8);
  ASSERT_EQ(ddvecs.kkst.extent(1), 3);
  EXPECT_EQ(ddvecs.kkst(3, 1), 4);  // the positions before the group block
  EXPECT_EQ(ddvecs.kkst(2, 2), 3);

  reset_records();
  model_of({1}, {2});
  options.randreg = true;
  model.ksfit(1, 1) = 3;
  model.ksfit(2, 1) = 2;
  ddvecs.l1dd.alloc(4, 3);
  ddvecs.dd.alloc(4, 3);
  ddvecs.l1dd.fill(true);
  dpositions();
  EXPECT_EQ(ddvecs.kkst(2, 1), 4);  // three coefficients of the first effect
  EXPECT_TRUE(ddvecs.rdrr.allocated());
  for (const auto l : ddvecs.l1dd) EXPECT_FALSE(l);
}

// Two traits, one record per subject, explicit genetic groups: effect 2 with
// 2 coefficients per group (one per trait), its equations after 100.
class GroupEquations : public TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    numbers.nq = 2;
    numbers.mobs = 1;
    numbers.mrand = 1;
    numbers.meff = 2;
    numbers.nsubject = 1;
    numbers.maxnr = 1;
    geneticgroups.gengroups = true;
    geneticgroups.krndggrp = 2;
    geneticgroups.nggroups = 3;
    geneticgroups.maxngg1 = 2;
    model.krfit.alloc_b(Bounds{0, 2});
    model.krfit(2) = 2;
    model.kkfit.alloc_b(Bounds{0, 2});
    mudmap.rn_start.alloc(2);
    mudmap.rn_start(2) = 100;
  }
  void fill_block() {
    auto& d = datavecs;
    d.nobs = d.kobs = d.icombi = 1;
    d.yvec(1) = 5.0;
    d.ynq(1) = 1;
    d.ieqnr(1, 1) = 1;
    d.ieqnr(2, 1) = -9;
    d.iraand(1, 1) = 4;
    d.nr = 1;
    d.jvec(1) = 7;
    d.ngg1 = 2;
    d.ieqgen(1) = 1;
    d.ieqgen(2) = 3;
    d.genprops(1) = 0.25;
    d.genprops(2) = 0.75;
  }
  std::vector<int32_t> jvec() const {
    return {datavecs.jvec.data(), datavecs.jvec.data() + datavecs.nrgg};
  }
};

TEST_F(GroupEquations, AppendedFromFilesAndMemory) {
  for (const bool incore : {false, true}) {
    options.dat_incore = incore;
    if (incore) {
      alloc_datincore();
    } else {
      open_recwrite(52, "recoded1.bin");
      open_recwrite(53, "recoded2.bin");
    }
    datavecs.ieqnr.clear();
    // the writer's block arrays, as the recoding pass has them
    datavecs.ieqnr.alloc(2, 1);
    datavecs.ynq.alloc(1);
    datavecs.iraand.alloc(1, 1);
    datavecs.yvec.alloc(1);
    datavecs.xcov.alloc(0, 1);
    datavecs.icov.alloc(0, 1);
    datavecs.jvec.alloc(5);
    datavecs.ieqgen.alloc(2);
    datavecs.genprops.alloc(2);
    fill_block();
    write_recdata(52, 53, 1, 1);
    deall_recdata(52, 53);
    if (incore) rec::finish_datincore();

    setup_recdata(52, 53, 2, 1, "recoded2.bin");
    get_recdata(1, 52, 53);
    EXPECT_EQ(datavecs.nr, 1);
    EXPECT_EQ(datavecs.ngg1, 2);
    EXPECT_EQ(datavecs.genprops(2), 0.75);
    // groups 1 and 3: equations 101-102 and 105-106
    EXPECT_EQ(jvec(), (std::vector<int32_t>{7, 101, 102, 105, 106})) << incore;
    EXPECT_EQ(datavecs.itty, -7);
    // once the equations are ordered, through the new numbers
    orders.ieqnew.alloc(200);
    std::iota(orders.ieqnew.begin(), orders.ieqnew.end(), 1001);
    deall_recdata(52, 53);
    setup_recdata(52, 53, 2, 1, "recoded2.bin");
    get_recdata(1, 52, 53);
    EXPECT_EQ(jvec(), (std::vector<int32_t>{7, 1101, 1102, 1105, 1106}));
    geneticgroups.ggadjac = false;
    deall_recdata(52, 53);
    setup_recdata(52, 53, 2, 1, "recoded2.bin");
    get_recdata(1, 52, 53);
    EXPECT_EQ(jvec(), (std::vector<int32_t>{7, 101, 102, 105, 106}));
    deall_recdata(52, 53);
    geneticgroups.ggadjac = true;
    orders.ieqnew.clear();
  }
}

}  // namespace
}  // namespace tvn
