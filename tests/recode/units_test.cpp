// The routines of the recoding stage on records set up by hand: trait
// combinations, design positions, and the genetic-group equations that
// get_recdata appends from the files and from memory.
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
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

// Combinations numbered in the order they first come, each key the counts
// in fields of the width of mobs, and each subject counted with its own,
// over many subjects and with arrays that start small and grow.
TEST_F(Combinations, NumberedByFirstComing) {
  numbers.mobs = 12;
  combinations.xcombi.alloc(2);
  combinations.nqcombi.alloc(3, 2);
  combinations.nncombi.alloc(2);
  std::map<std::vector<int32_t>, int32_t> first;
  std::vector<int32_t> times;
  uint32_t r = 12345;
  for (int s = 0; s < 3000; ++s) {
    std::vector<int32_t> c(3);
    for (int32_t& v : c) {
      r = r * 1103515245u + 12345u;
      v = static_cast<int32_t>((r >> 16) % 5) * ((r >> 8) % 3 == 0 ? 3 : 1);  // 0..12
    }
    const auto [at, fresh] = first.emplace(c, static_cast<int32_t>(first.size()) + 1);
    if (fresh) times.push_back(0);
    ++times[static_cast<size_t>(at->second - 1)];
    ASSERT_EQ(combi(c), at->second) << "subject " << s;
  }
  ASSERT_EQ(combinations.ncombi, static_cast<int32_t>(first.size()));
  for (const auto& [c, k] : first) {
    char key[16];
    std::snprintf(key, sizeof key, "%2d%2d%2d", c[0], c[1], c[2]);
    EXPECT_EQ(combinations.xcombi(k), key);
    EXPECT_EQ(combinations.nncombi(k), times[static_cast<size_t>(k - 1)]);
    for (int32_t t = 1; t <= 3; ++t) EXPECT_EQ(combinations.nqcombi(t, k), c[static_cast<size_t>(t - 1)]);
  }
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
  // one trait: R^-1 of a subject by its diagonal, no matrix among its records
  EXPECT_TRUE(ddvecs.rdiag);
  EXPECT_EQ(ddvecs.zdia.size(), 3);
  EXPECT_FALSE(ddvecs.zig.allocated());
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

TEST_F(Positions, ExplicitGeneticGroups) {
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
}

TEST_F(Positions, RandomRegressionCoefficients) {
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
  // the writer's block arrays, as the recoding pass has them
  static void alloc_block() {
    auto& d = datavecs;
    d.ieqnr.clear();
    d.ieqnr.alloc(2, 1);
    d.ynq.alloc(1);
    d.iraand.alloc(1, 1);
    d.yvec.alloc(1);
    d.xcov.alloc(0, 1);
    d.icov.alloc(0, 1);
    d.jvec.alloc(5);
    d.ieqgen.alloc(2);
    d.genprops.alloc(2);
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
    alloc_block();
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

// The blocks read as records by one thread and taken apart later (the
// tiled passes) are the blocks get_recdata reads from the files; a count
// out of range in a block stops the run naming the file and the record.
TEST_F(GroupEquations, TakenApartAsReadFromTheFiles) {
  options.dat_incore = false;
  open_recwrite(52, "recoded1.bin");
  open_recwrite(53, "recoded2.bin");
  alloc_block();
  numbers.nsubject = 3;
  for (int32_t s = 1; s <= 3; ++s) {
    fill_block();
    datavecs.yvec(1) = 5.0 + s;
    datavecs.jvec(1) = 7 * s;
    datavecs.ieqgen(1) = s;
    write_recdata(52, 53, 1, s);
  }
  deall_recdata(52, 53);
  const auto state = [](const datavecs_t& d) {
    std::vector<double> v = {d.yvec(1), static_cast<double>(d.nr), static_cast<double>(d.nrgg),
                             static_cast<double>(d.ngg1), d.genprops(1), d.genprops(2),
                             static_cast<double>(d.ieqnr(1, 1)), static_cast<double>(d.iraand(1, 1))};
    for (int32_t i = 1; i <= d.nrgg; ++i) v.push_back(d.jvec(i));
    return v;
  };
  std::vector<std::vector<double>> read;
  setup_recdata(52, 53, 2, 1, "recoded2.bin");
  for (int32_t s = 1; s <= 3; ++s) {
    get_recdata(s, 52, 53);
    read.push_back(state(datavecs));
  }
  deall_recdata(52, 53);
  setup_recdata(52, 53, 2, 1, "recoded2.bin");
  recbytes_t b;
  for (int32_t s = 1; s <= 3; ++s) read_recbytes(b, 52, 53);
  ASSERT_EQ(b.subjects(), 3u);
  datavecs_t d = datavecs;
  for (size_t k = 3; k-- > 0;) {  // in any order
    get_recdata(d, b, k);
    EXPECT_EQ(state(d), read[k]) << k;
  }
  deall_recdata(52, 53);

  // the count of records of subject 2 made 9 (its layout allows 1)
  const auto size = std::filesystem::file_size("recoded1.bin");
  {
    std::fstream f("recoded1.bin", std::ios::in | std::ios::out | std::ios::binary);
    const int32_t nine = 9;
    f.seekp(static_cast<std::streamoff>(size / 3 + 8));
    f.write(reinterpret_cast<const char*>(&nine), sizeof nine);
  }
  setup_recdata(52, 53, 2, 1, "recoded2.bin");
  b.clear();
  for (int32_t s = 1; s <= 3; ++s) read_recbytes(b, 52, 53);
  get_recdata(d, b, 0);
  clear_screen();
  EXPECT_STOP(get_recdata(d, b, 1), "Damaged recoded data file \"recoded1.bin\"");
  // the first record of subject 2 is the fifth of the file
  EXPECT_NE(screen_text().find(" 5: nobs = 9 outside 0..1"), std::string::npos) << screen_text();
  deall_recdata(52, 53);
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// The random-effect equations of one record by variant: two random effects,
// matrix 1 with 3 coefficients per level (equations after 100), matrix 2
// with 3 (after 200); the record has level 4 of effect 1 and level 2 of
// effect 2.
class RandomEquations : public test::TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    numbers.nq = 2;
    numbers.mobs = 1;
    numbers.krand = numbers.mrand = 2;
    numbers.nfix.alloc(2);
    numbers.nrand.alloc(2);
    numbers.nrand.fill(2);
    model.mean.alloc(2);
    model.nranno.alloc(2, 2);
    model.mark_sigam.alloc(2, 2);
    model.mark_sigam.fill(-1);
    model.iqrun.alloc(2, 2);
    model.ksfit.alloc(2, 2);
    model.krfit.alloc_b(Bounds{0, 2});
    mudmap.rn_dcolno.alloc(2, 2);
    mudmap.rn_dcolno.fill(3);
    for (int32_t t = 1; t <= 2; ++t)
      for (int32_t k = 1; k <= 2; ++k) {
        model.nranno(k, t) = k;
        model.iqrun(t, k) = t;
      }
    model.krfit(1) = model.krfit(2) = 3;
    model.ksfit(1, 1) = 2;  // matrix 1: 2 coefficients of trait 1, 1 of trait 2
    model.ksfit(1, 2) = 1;
    model.ksfit(2, 1) = 1;  // matrix 2: 1 of trait 1, 2 of trait 2
    model.ksfit(2, 2) = 2;
    combinations.xcombi.alloc(5);
    combinations.nqcombi.alloc(2, 5);
    combinations.nncombi.alloc(5);
    combinations.pairs.alloc(2, 2);
    auto& d = datavecs;
    d.ieqnr.alloc(6, 1);
    d.iraand.alloc(2, 1);
    d.ynq.alloc(1);
    d.yvec.alloc(1);
    d.xcov.alloc(0, 1);
    d.icov.alloc(0, 1);
    d.jvec.alloc(10);
    d.iraand(1, 1) = 4;
    d.iraand(2, 1) = 2;
  }
  // Equations at the record's positions, for a record of trait t.
  std::vector<int32_t> equations(int32_t t, bool prince) {
    datavecs.ynq(1) = t;
    datavecs.nobs = 1;
    Vec<int32_t> counts(2), neff(2), rn_start(2);
    counts(t) = 1;
    rn_start(1) = 100;
    rn_start(2) = 200;
    Mat<int32_t> fixlev(1, 1), fx_start(1, 2);
    int32_t maxnr = 0;
    open_recwrite(52, "recoded1.bin");  // a file per model
    open_recwrite(53, "recoded2.bin");
    std::vector<int32_t> last;
    recode(prince, 1, counts, neff, model.krfit, fixlev, 52, 53, maxnr, fx_start, rn_start, last);
    std::vector<int32_t> e;
    for (int32_t l = 1; l <= 6 && datavecs.ieqnr(l, 1) != -9; ++l)
      e.push_back(datavecs.jvec(datavecs.ieqnr(l, 1)));
    return e;
  }
};

TEST_F(RandomEquations, ByVariant) {
  // full rank: the trait's coefficient of the level
  EXPECT_EQ(equations(2, false), (std::vector<int32_t>{111, 205}));
  // reduced rank: all coefficients of the level
  options.principal = true;
  EXPECT_EQ(equations(2, true), (std::vector<int32_t>{110, 111, 112, 204, 205, 206}));
  // multiple-trait random regression: the trait's own block within the level
  options.principal = false;
  options.randreg = true;
  EXPECT_EQ(equations(2, true), (std::vector<int32_t>{112, 205, 206}));
  EXPECT_EQ(equations(1, true), (std::vector<int32_t>{110, 111, 204}));
  options.randreg = false;
  // the paired-animal variant
  options.ampaired = true;
  EXPECT_EQ(equations(2, false), (std::vector<int32_t>{111, 205}));
  options.ampaired = false;
  // factor-analytic pairs: both effects in one block of 6 per level of the first
  options.sweetfa = true;
  numbers.isweet = 1;
  EXPECT_EQ(equations(1, false), (std::vector<int32_t>{119, 120, 121, 122, 123, 124}));
  // an effect without a data column places no equation and keeps its position unused
  options.sweetfa = false;
  mudmap.rn_dcolno(1, 2) = -9;
  EXPECT_EQ(equations(2, false), (std::vector<int32_t>{}));
  EXPECT_EQ(datavecs.ieqnr(2, 1), 1);
  EXPECT_EQ(datavecs.jvec(1), 205);
  EXPECT_EQ(numbers.nsubject, 7);
}

}  // namespace
}  // namespace tvn
