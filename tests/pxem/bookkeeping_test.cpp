// What the M-step needs besides its regression: the expansion check, the
// level-pairing flags, the list of fixed-effect equations, the numbering of
// the PX coefficients, the effects taking part, the full-rank store, the
// copies of the data part and the set-up.
#include <cmath>
#include <functional>

#include "pxem/mstep_fixture.h"

namespace tvn::test {
namespace {

// The tests put a few small values into the program-wide records, call one bookkeeping routine and
// compare what it leaves there with numbers worked out beforehand. Those records outlive a call,
// so the tables that change the model or its equation numbers call restart() before each case.
// Where a test goes on without restart(), it builds on the state its last case left, and the order
// of its steps matters. The program's arrays count from 1 while the expected values sit in vectors
// that count from 0, hence the "- 1" in the comparisons.
class PxBookTest : public PxTest {};

TEST_F(PxBookTest, CheckAlphaAgainstTheIdentity) {
  struct Case {
    const char* what;
    int32_t n;
    std::vector<double> block;  // the leading n x n block by columns
    // Sum of squared deviations from the identity, not their mean. With every element 3 the
    // diagonal gives 2 x 2^2 and the rest 2 x 3^2, so 26.
    double dev;                 // added to dev
    // The root mean square decides: sqrt(26 / 4) = 2.55 leads to a reset, while a value of exactly
    // 1.5 is still accepted, so the limit itself does not count as a great deviation.
    bool reset;
  };
  const std::vector<Case> cases = {{"identity", 2, {1, 0, 0, 1}, 0.0, false},
                                   {"every element 3", 2, {3, 3, 3, 3}, 26.0, true},
                                   {"root mean square exactly 1.5", 1, {2.5}, 2.25, false},
                                   {"order 0", 0, {}, 0.0, false}};
  for (bool approx : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (approx ? ", approximate" : ""));
      restart();
      options.verbose = true;
      options.approx_px = approx;
      Mat<double> alpha(3, 3);
      alpha.fill(0.0);
      // Shows how far a reset reaches: this 5 stays when alpha is accepted, but becomes 0 on a
      // reset because the whole matrix is cleared, not just its leading block.
      alpha(3, 3) = 5.0;  // outside the block
      for (int32_t j = 1; j <= c.n; ++j)
        for (int32_t i = 1; i <= c.n; ++i) alpha(i, j) = c.block[(j - 1) * c.n + i - 1];
      // Starts above zero because check_alpha adds to dev; a routine that assigned its own sum
      // would pass with a zero start.
      double dev = 0.5;
      check_alpha(c.n, dev, alpha);
      EXPECT_DOUBLE_EQ(dev, 0.5 + c.dev);
      for (int32_t j = 1; j <= 3; ++j)
        for (int32_t i = 1; i <= 3; ++i) {
          double want = i <= c.n && j <= c.n ? c.block[(j - 1) * c.n + i - 1] : (i == 3 && j == 3 ? 5.0 : 0.0);
          if (c.reset) want = i == j && i <= c.n ? 1.0 : 0.0;
          EXPECT_EQ(alpha(i, j), want) << i << "," << j;
        }
      const bool report = screen_text().find("Matrix \"alpha\" deviates greatly from Identity") != std::string::npos;
      // The approximate variant resets alpha just the same but does so silently, so the message
      // alone cannot tell whether a reset took place.
      EXPECT_EQ(report, c.reset && !approx);
      if (report) {
        EXPECT_NE(screen_text().find("SQRT of average squared deviation =   2.5495097567963922"), std::string::npos)
            << screen_text();
        // The row shows 3.000 twice, so the matrix is printed before the identity overwrites it.
        EXPECT_NE(screen_text().find("  1   3.000   3.000"), std::string::npos) << screen_text();
      }
    }
}

TEST_F(PxBookTest, LevelPairingFlagsFromTheDataPart) {
  struct Case {
    const char* what;
    std::function<PxModel()> make;
    bool principal;
    std::vector<bool> flags;
  };
  const auto one_level = [] {
    PxModel m = univariate_model();
    // One level for this effect means every record must carry code 1; no two different levels are
    // then left to pair, and the flag stays true.
    m.eff[1].nlev = 1;
    for (auto& s : m.subjects)
      for (auto& r : s) r.z[1][1] = 1;
    return m;
  };
  // animal linked only through the relationship inverse, a permanent
  // environment whose levels never share a record, direct and maternal
  // equations of different animals on one record
  const std::vector<Case> cases = {{"animal and permanent environment", univariate_model, false, {true, true}},
                                   {"one level", one_level, false, {true, true}},
                                   {"direct-maternal", direct_maternal_model, false, {false, true}},
                                   {"principal components", principal_model, true, {true, true}}};
  for (const auto& c : cases)
    for (const std::string storage : {"sparse", "dense"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + storage);
      restart();
      setup(c.make(), c.principal);
      const pxinput_t in = input(storage);
      // restart() has to clear this mark, or the flags of the previous case would pass for those
      // of the new model.
      EXPECT_FALSE(pxempc.noacross_set);
      set_noacross2(in, pxempc);
      EXPECT_TRUE(pxempc.noacross_set);
      for (int32_t g = 1; g <= 2; ++g) EXPECT_EQ(static_cast<bool>(pxempc.noacross(g)), c.flags[g - 1]) << g;
    }
  // taken once per run, on the first M-step: a copy not yet filled at a
  // later stage does not change them
  restart();
  setup(direct_maternal_model(), false);
  pxinput_t in = input("sparse");
  // The caller provides the left-hand side and the coefficient numbers; 4 is the 2 x 2
  // coefficients of a single effect of order 2.
  pxempc.pxlhs.alloc(4, 4);
  pxempc.ijndx.alloc_b(Bounds{1, 2}, Bounds{1, 2}, Bounds{0, 2});
  pxem_lhs(2, 1, 1, 2, in, pxempc);
  ASSERT_TRUE(pxempc.noacross_set);
  EXPECT_FALSE(pxempc.noacross(1));
  // With the off-diagonal copy zeroed, a fresh derivation would find no link between levels and
  // turn flag 1 to true. That it stays false shows the second call reuses the flags.
  f_.foff.fill(0.0);
  pxem_lhs(2, 1, 1, 2, in, pxempc);
  EXPECT_FALSE(pxempc.noacross(1));
  // forced: every flag, and the line saying so
  options.force_noacross = true;
  clear_screen();
  // A direct call works the flags out anew although noacross_set is already true; the guard that
  // keeps them for the run acts in pxem_lhs.
  set_noacross2(in, pxempc);
  EXPECT_TRUE(pxempc.noacross(1) && pxempc.noacross(2));
  EXPECT_NE(screen_text().find(" nacross T T            2 T"), std::string::npos) << screen_text();
}

TEST_F(PxBookTest, FixedEffectEquationList) {
  // one trait: covariable 1 with intercept (nreg 2, nreg0 0) nested in fixed
  // effect 1 of three levels, covariable 2 plain with one coefficient, fixed
  // effects of 3 and 2 levels, a mean. Old equations: covariable 1 at 1..9,
  // covariable 2 at 10, fixed effects 11..13 and 14..15, the mean 16.
  const auto layout = [](const std::vector<int32_t>& new_of) {
    numbers.nq = 1;
    numbers.nfix.alloc(1);
    numbers.nfix(1) = 2;
    numbers.ncov.alloc(1);
    numbers.ncov(1) = 2;
    levels.fx_nlev.alloc(2, 1);
    levels.fx_nlev(1, 1) = 3;
    levels.fx_nlev(2, 1) = 2;
    model.mean.alloc(1);
    model.mean(1) = true;
    model.nreg.alloc(2, 1);
    model.nreg0.alloc(2, 1);
    // Powers run from nreg0 to nreg, here 0 to 2, so three coefficients for each of the three
    // levels make equations 1..9.
    model.nreg(1, 1) = 2;
    model.nreg0(1, 1) = 0;
    model.nreg(2, 1) = model.nreg0(2, 1) = 1;
    mudmap.cv_nested.alloc(2, 1);
    mudmap.cv_nesteffno.alloc(2, 1);
    mudmap.cv_nested(1, 1) = true;
    mudmap.cv_nesteffno(1, 1) = 1;
    mudmap.cv_start.alloc(2, 1);
    // Starts are offsets, the number of equations before the block: the first equation is start +
    // 1. neq_mean differs, it holds the equation number itself.
    mudmap.cv_start(1, 1) = 0;
    mudmap.cv_start(2, 1) = 9;
    mudmap.fx_start.alloc(2, 1);
    mudmap.fx_start(1, 1) = 10;
    mudmap.fx_start(2, 1) = 13;
    mmequations.neq_mean.alloc(1);
    mmequations.neq_mean(1) = 16;
    orders.ieqnew.alloc(16);
    for (int32_t e = 1; e <= 16; ++e) orders.ieqnew(e) = new_of[e - 1];
  };
  struct Case {
    const char* what;
    std::vector<int32_t> new_of;
    bool principal;
    std::vector<int32_t> list, list2;
  };
  std::vector<int32_t> reversed(16), same(16);
  for (int32_t e = 1; e <= 16; ++e) {
    reversed[e - 1] = 17 - e;
    same[e - 1] = e;
  }
  // A zero in ieqnew marks an equation that is not fitted. The covariable coefficients nested in
  // this level keep their own numbers and stay in the list.
  reversed[10] = 0;  // first level of fixed effect 1 zeroed out
  same[10] = 0;
  const std::vector<int32_t> covs = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7};
  std::vector<int32_t> rev_list = {5, 4, 3, 2, 1};
  rev_list.insert(rev_list.end(), covs.begin(), covs.end());
  // The list runs over fixed-effect levels, then the mean, then the covariables, whatever the
  // equation numbers are; it is not sorted by number.
  const std::vector<int32_t> same_list = {12, 13, 14, 15, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Same order, but numbered from the second set of starts: level 2 of fixed effect 1 is 110 + 2 =
  // 112, the mean is 50 and covariable 2 is 299 + 1 = 300.
  const std::vector<int32_t> full_list = {112, 113, 114, 115, 50, 201, 202, 203, 204, 205, 206, 207, 208, 209, 300};
  const std::vector<Case> cases = {{"zeroed level left out", reversed, false, rev_list, {}},
                                   {"same order", same, false, same_list, {}},
                                   {"full-rank numbers", same, true, same_list, full_list}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    layout(c.new_of);
    options.principal = c.principal;
    pxempc.fx_start2 = mudmap.fx_start;
    pxempc.fx_start2(1, 1) = 110;
    pxempc.fx_start2(2, 1) = 113;
    pxempc.cv_start2 = mudmap.cv_start;
    pxempc.cv_start2(1, 1) = 200;
    pxempc.cv_start2(2, 1) = 299;
    pxempc.neq_mean2.alloc(1);
    pxempc.neq_mean2(1) = 50;
    pxempc.redo_fxnos = true;
    collect_fxnos();
    EXPECT_FALSE(pxempc.redo_fxnos);
    ASSERT_EQ(pxempc.nnfx, static_cast<int32_t>(c.list.size()));
    // Room is kept for all 16 equations although 15 are listed, so nnfx and not the array size is
    // the bound for loops over the list.
    EXPECT_EQ(pxempc.ieqfx.size(), 16);
    for (int32_t f = 1; f <= pxempc.nnfx; ++f) {
      EXPECT_EQ(pxempc.ieqfx(f), c.list[f - 1]) << f;
      // list2 is empty in the other cases, so indexing it there would run past its end.
      if (c.principal) {
        EXPECT_EQ(pxempc.ieqfx2(f), c.list2[f - 1]) << f;
      }
    }
  }
  // a re-ordering: the list is built again in place with the new numbers
  restart();
  layout(reversed);
  collect_fxnos();
  for (int32_t e = 1; e <= 16; ++e) orders.ieqnew(e) = same[e - 1];
  pxempc.redo_fxnos = true;
  collect_fxnos();
  for (int32_t f = 1; f <= pxempc.nnfx; ++f) EXPECT_EQ(pxempc.ieqfx(f), same_list[f - 1]) << f;
}

TEST_F(PxBookTest, NumberingOfThePxCoefficients) {
  struct Case {
    const char* what;
    bool principal, joint, diag2;
    std::vector<std::array<int32_t, 4>> numbers;  // (t, c, effect, number)
    // Jointly, the numbers run on over the effects: 9 + 4 = 13. One at a time they start again at
    // 1 for each effect and n is the largest count, so 9 and not 4.
    int32_t n;
  };
  // effect 1 of order 3 (rank 2 with principal components), effect 2 of order 2
  const std::vector<Case> cases = {
      {"full rank, one at a time", false, false, false, {{1, 1, 1, 1}, {1, 3, 1, 3}, {3, 3, 1, 9}, {2, 1, 2, 3}}, 9},
      {"full rank, jointly", false, true, false, {{3, 3, 1, 9}, {1, 1, 2, 10}, {2, 2, 2, 13}}, 13},
      {"principal components", true, true, false,
       {{1, 1, 1, 1}, {3, 1, 1, 3}, {2, 2, 1, 4}, {3, 2, 1, 5}, {1, 2, 1, 0}, {1, 1, 2, 6}, {2, 2, 2, 8}}, 8},
      {"principal components, diagonal", true, false, true, {{2, 1, 2, 0}, {2, 2, 2, 2}, {1, 2, 2, 0}}, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    numbers.krand = 2;
    numbers.mfit = 3;
    options.principal = c.principal;
    model.kkfit.alloc_b(Bounds{0, 2});
    model.krfit.alloc_b(Bounds{0, 2});
    model.kkfit(1) = 3;
    // The rank limits the columns. Full-rank effects are numbered along rows, (t, c) of order 3
    // being 3(t - 1) + c; principal components down columns from the diagonal, 3 + 2 = 5 for order
    // 3 and rank 2, with 0 above the diagonal.
    model.krfit(1) = c.principal ? 2 : 3;
    model.kkfit(2) = model.krfit(2) = 2;
    model.diagonal.alloc_b(Bounds{0, 2});
    model.diagonal(2) = c.diag2;
    EXPECT_EQ(set_ijndx(c.joint, pxempc), c.n);
    for (const auto& [t, col, k, q] : c.numbers) EXPECT_EQ(pxempc.ijndx(t, col, k), q) << t << col << k;
  }
  // The order and rank arrays are still those of the last case; a diagonal matrix is numbered for
  // principal components but stops the run in the full-rank form.
  model.diagonal(2) = true;
  options.principal = false;
  EXPECT_STOP(set_ijndx(true, pxempc), "ijndex diagonal not done");
}

TEST_F(PxBookTest, EffectsTakingPart) {
  numbers.krand = 4;
  model.kovrnd.alloc(4);
  model.kovrnd.fill("NRM");
  model.kovrnd(4) = "PEQ";
  auto& f = fixparameters;
  f.fixedrand.alloc_b(Bounds{0, 4});
  f.samerand.alloc_b(Bounds{0, 4});
  f.fix_ivarno.alloc_b(Bounds{0, 2}, Bounds{0, 4});
  f.same_ivarno.alloc_b(Bounds{0, 2}, Bounds{0, 4});
  f.fixedrand(1) = true;  // wholly fixed
  // Effects 1 and 3 both have fixedrand set, so the flag alone does not exclude an effect; element
  // 0 tells wholly fixed (-99) from partly fixed.
  f.fix_ivarno(0, 1) = -99;
  f.samerand(2) = true;  // wholly tied
  f.same_ivarno(0, 2) = -99;
  f.fixedrand(3) = true;  // some variances fixed
  f.fix_ivarno(0, 3) = 1;
  f.fix_ivarno(1, 3) = 1;
  const std::vector<bool> want = {false, false, true, false};
  for (int32_t k = 1; k <= 4; ++k) EXPECT_EQ(pxem_takes_part(k), want[k - 1]) << k;
  residualvars.peq_model = true;
  // Effect 3 took part a moment ago and is named NRM, so naming it here is enough to exclude it.
  residualvars.krndpeq = 3;
  EXPECT_FALSE(pxem_takes_part(3));
}

TEST_F(PxBookTest, FullRankStoreElements) {
  // order 4: (3,1) = 2.5, (4,2) = -1, (4,3) = 0.5 in the row lists
  px_lnklst_t s;
  s.zdia.alloc(4);
  for (int32_t i = 1; i <= 4; ++i) s.zdia(i) = 10.0 + i;
  s.jfirst.alloc(5);
  // Row i occupies positions first(i) to first(i + 1) - 1, which needs one entry more than there
  // are rows: rows 1 and 2 are empty, row 3 has position 1, row 4 positions 2 and 3.
  const std::vector<int64_t> first = {1, 1, 1, 2, 4};
  for (int32_t i = 1; i <= 5; ++i) s.jfirst(i) = first[i - 1];
  s.jvcol.alloc(3);
  s.zhz.alloc(3);
  const std::vector<std::pair<int32_t, double>> el = {{1, 2.5}, {2, -1.0}, {3, 0.5}};
  for (int32_t p = 1; p <= 3; ++p) {
    s.jvcol(p) = el[p - 1].first;
    s.zhz(p) = el[p - 1].second;
  }
  densemme_t dm;
  dm.zhzfull.alloc(4, 4);
  // Set above the diagonal alone: both (3,1) and (1,3) must find it, so the dense lookup orders
  // its indices. Diagonal elements come from zdia in either storage, which is why (3,3) is 13 in
  // both columns.
  dm.zhzfull(1, 3) = 7.5;
  struct Case {
    int32_t i, j;
    double lists, dense;
  };
  // An index of 0 stands for an equation that is not there and gives 0, whereas a negative one
  // stops the run.
  const std::vector<Case> cases = {{3, 1, 2.5, 7.5}, {1, 3, 2.5, 7.5}, {2, 1, 0.0, 0.0}, {4, 3, 0.5, 0.0},
                                   {3, 3, 13.0, 13.0}, {0, 2, 0.0, 0.0}, {2, 0, 0.0, 0.0}, {4, 1, 0.0, 0.0}};
  for (const auto& c : cases) {
    s.dense_mme2 = false;
    EXPECT_EQ(get_zhzelm(c.i, c.j, s, dm), c.lists) << c.i << "," << c.j;
    s.dense_mme2 = true;
    EXPECT_EQ(get_zhzelm(c.i, c.j, s, dm), c.dense) << c.i << "," << c.j << " dense";
  }
  px_lnklst = s;
  // The loop left the dense switch on, and the two-argument form reads the global stores, so it
  // must be turned off to search the lists.
  px_lnklst.dense_mme2 = false;
  EXPECT_EQ(get_zhzelm(4, 3), 0.5);
  // iplace keeps the position where the search ended. Columns ascend within a row, so looking for
  // column 1 in row 4 ends at position 2, which holds column 2.
  EXPECT_EQ(px_lnklst.iplace, 3);
  EXPECT_EQ(get_zhzelm(4, 1), 0.0);
  EXPECT_EQ(px_lnklst.iplace, 2);  // stopped at the first larger column
  EXPECT_STOP(get_zhzelm(-1, 2), "lnkloc row/col no");
}

TEST_F(PxBookTest, DataPartCopiesAndDenseOrder) {
  numbers.nsrow = 7;
  factor_t f;
  f.maxlnz = 12;
  struct Case {
    bool pxem, principal, dense;
    // Expected sizes: the diagonal takes nsrow elements and the off-diagonals maxlnz, the latter
    // left out with dense storage. Principal-component models get neither copy.
    int64_t fdia, foff;
  };
  const std::vector<Case> cases = {{true, false, false, 7, 12}, {true, false, true, 7, 0},
                                   {false, false, false, 0, 0}, {true, true, false, 0, 0}};
  likelihoods_t lk;
  lk.current.alloc(3);
  for (const auto& c : cases) {
    f.fdia.clear();
    f.foff.clear();
    // A value other than 0, so that a reset of the current likelihood can be told from one that
    // was never touched.
    lk.current.fill(2.0);
    options.pxem = c.pxem;
    options.principal = c.principal;
    options.dense_mme = c.dense;
    set_f4px(f, lk);
    EXPECT_EQ(f.fdia.size(), c.fdia);
    EXPECT_EQ(f.foff.size(), c.foff);
    // new copies are filled by a build of the matrix: the next evaluation makes one
    EXPECT_EQ(lk.current(1), c.fdia > 0 ? 0.0 : 2.0);
  }
  // allocated already: nothing happens
  options.principal = options.dense_mme = false;
  // A larger order than the 7 elements allocated next: a routine that allocated again would show
  // up as size 9.
  numbers.nsrow = 9;
  f.fdia.alloc(7);
  lk.current.fill(2.0);
  set_f4px(f, lk);
  EXPECT_EQ(f.fdia.size(), 7);
  EXPECT_FALSE(f.foff.allocated());
  EXPECT_EQ(lk.current(1), 2.0);

  // the dense matrix of the full-rank order, kept when it has it
  densemme_t dm;
  lk.current.fill(2.0);
  check_zhzfull(7, 9, dm, lk);
  EXPECT_FALSE(dm.zhzfull.allocated());
  options.dense_mme = true;
  check_zhzfull(7, 9, dm, lk);
  EXPECT_EQ(dm.zhzfull.extent(1), 9);
  EXPECT_EQ(dm.zhzdia.size(), 9);
  EXPECT_EQ(lk.current(1), 0.0);
  // A mark in the last element; it would be lost if the second call allocated or cleared the
  // matrix again.
  dm.zhzfull(9, 9) = 4.0;
  lk.current.fill(2.0);
  check_zhzfull(7, 9, dm, lk);
  EXPECT_EQ(dm.zhzfull(9, 9), 4.0);
  EXPECT_EQ(lk.current(1), 2.0);
}

TEST_F(PxBookTest, SetUpWithoutPrincipalComponents) {
  numbers.nsrow = 41;
  options.dense_mme = true;
  pxem_setup();
  EXPECT_EQ(pxempc.nsrow2, 41);
  EXPECT_TRUE(px_lnklst.dense_mme2);
  const std::string log = log_text();
  const auto a = log.find("Start set-up steps for PX-EM"), b = log.find("Set-up steps for PX-EM completed");
  // Both must be found before they are compared: npos is the largest value, so a missing end
  // message would pass the order check.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // a BLUP-only run: nothing
  restart();
  // The first half wrote this file; without removing it the final check would fail whatever the
  // BLUP-only run does.
  std::filesystem::remove("TAVRIN.log");
  options.bluponly = true;
  numbers.nsrow = 41;
  pxem_setup();
  EXPECT_EQ(pxempc.nsrow2, 0);
  EXPECT_FALSE(std::filesystem::exists("TAVRIN.log"));
}

}  // namespace
}  // namespace tvn::test
