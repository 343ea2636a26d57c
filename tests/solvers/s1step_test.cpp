// The single-step kernels: the renumbering of the animal effect, the
// placement of the coefficients in the three stores, the product and the
// SSOR solve against a dense computation of the same equations, the stops
// on faulty diagonals.
#include <cmath>
#include <random>
#include <vector>

#include <filesystem>

#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/orders.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/solutions.h"
#include "common/units.h"
#include "common/records.h"
#include "solvers/solvers.h"
#include "solvers/s1_model.h"
#include "solvers/solvit_fixture.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// One layout and its expected result. newpos and sub hold 1-based positions but are compared as
// plain vectors: newpos has q entries per animal, coefficient t of animal a at index (a - 1) * q +
// t - 1. A negative nanim22 marks a layout that must stop, and its newpos and sub are not looked
// at.
struct perm_case {
  const char* what;
  std::vector<int32_t> itvec;
  int32_t q;
  bool principal, phantoms;
  std::vector<int32_t> newpos, sub;
  int32_t nanim22;
};

class S1Permutation : public TvnTest {};

TEST_F(S1Permutation, TableOfLayouts) {
  // Equations of genotyped animals and phantom groups come first, the others follow in their old
  // order. In the principal components case with types 2, 1, 2, 3 and q = 2, animals 1, 3 and 4
  // take positions 1 to 3 for coefficient 1 and 4 to 6 for coefficient 2, while animal 2 keeps its
  // pair together at 7 and 8.
  const std::vector<perm_case> cases = {
      {"a genotyped animal between plain ones moves into the block", {1, 2, 1}, 1, false, false, {2, 1, 3}, {1}, 1},
      {"no genotyped animals: order unchanged", {1, 1, 1}, 2, false, false, {1, 2, 3, 4, 5, 6}, {}, 0},
      {"two coefficients together per animal", {2, 1, 3}, 2, false, false, {1, 2, 5, 6, 3, 4}, {1, 1, 1, 1}, 2},
      {"principal components: coefficient 1 of the three, then 2",
       {2, 1, 2, 3},
       2,
       true,
       false,
       {1, 4, 7, 8, 2, 5, 3, 6},
       {1, 1, 1, 2, 2, 2},
       3},
      {"phantom groups are dense, one position each in every sub-block",
       {9, 1, 2, 9, 2},
       2,
       true,
       true,
       {1, 5, 9, 10, 2, 6, 3, 7, 4, 8},
       {1, 1, 1, 1, 2, 2, 2, 2},
       4},
      {"without phantom groups a type 9 stops", {1, 9}, 1, false, false, {}, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vec<int32_t> t(static_cast<int64_t>(c.itvec.size()));
    for (size_t i = 0; i < c.itvec.size(); ++i) t(static_cast<int64_t>(i) + 1) = c.itvec[i];
    const int32_t na = static_cast<int32_t>(c.itvec.size());
    // The stop has to be expected before the ordinary call below, which would otherwise end the
    // test on this layout.
    if (c.nanim22 < 0) {
      EXPECT_STOP(s1_permutation(t, na, c.q, c.principal, c.phantoms), "wrong itvec");
      continue;
    }
    const s1_permutation_t p = s1_permutation(t, na, c.q, c.principal, c.phantoms);
    EXPECT_EQ(p.nanim22, c.nanim22);
    EXPECT_EQ(p.newpos, c.newpos);
    EXPECT_EQ(p.sub, c.sub);
  }
}

// Equations of order 40: sub-blocks 6..15 and 16..25 (a dense block of two
// sub-blocks), the group block 31..34, the rest sparse; a random symmetric
// positive definite matrix with every element filled, zeros kept where
// asked.
class S1Store : public TvnTest {
 protected:
  static constexpr int32_t n = 40;
  // The seed is fixed, and the matrix is drawn before the right-hand side, so scale_rhs changes b
  // alone and every test works on the same C.
  void build(double scale_rhs = 1.0) {
    std::mt19937 g(3u);
    std::uniform_real_distribution<double> u(-1, 1);
    C = Dense(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j < i; ++j) C(i, j) = C(j, i) = (g() % 3 == 0) ? 0.0 : u(g);
    // The off-diagonals have a standard deviation of about 0.47, so their eigenvalues reach
    // roughly 2 * sqrt(40) * 0.47, about 6. A diagonal of at least 11 outweighs that and keeps C
    // positive definite, though single rows need not be diagonally dominant.
    for (int i = 1; i <= n; ++i) C(i, i) = 12.0 + u(g);
    b.assign(n, 0.0);
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = scale_rhs * u(g);
    A = store_of(C, b);
    sub.assign(10 * 10 * 2, 0.0);
    grp.assign(4 * 4, 0.0);
  }
  // A block is given by the number of equations before it, its order and its storage: 5 and 10
  // mean equations 6 to 15. The blocks point into sub and grp, so build() must come first and
  // neither vector may be resized while the store is in use.
  s1_store_t store() {
    return s1_store_t{A, {{5, 10, sub.data()}, {15, 10, sub.data() + 100}, {30, 4, grp.data()}}};
  }
  // The coefficient C(i, j) as the stores hold it, and which store.
  double stored(const s1_store_t& S, int i, int j, int& where) const {
    // Rows and blocks keep one triangle only, so the pair is ordered with i as the larger number.
    if (i < j) std::swap(i, j);
    const auto o = s1_owners(n, S);
    const int bi = o[static_cast<size_t>(i)], bj = o[static_cast<size_t>(j)];
    if (bi >= 0 && bi == bj) {
      const s1_dense_t& B = S.blocks[static_cast<size_t>(bi)];
      where = bi;
      // Columns are stored one after the other, with i as the column: for (12, 7) in the block
      // starting after equation 5 the index is 6 * 10 + 1 = 61.
      return B.a[static_cast<size_t>(i - B.first - 1) * B.order + (j - B.first - 1)];  // upper: (j, i)
    }
    where = -1;
    if (i == j) return A.zdia(i);
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p)
      if (A.jvcol(p) == j) return A.zhz(p);
    // An element without an entry in its row counts as zero.
    return 0.0;
  }
  Dense C;
  std::vector<double> b, sub, grp;
  px_lnklst_t A;
};

TEST_F(S1Store, EveryCoefficientWhereThePlacementRuleNamesIt) {
  build();
  s1_store_t S = store();
  // The split moves the coefficients inside a block out of the rows of A into the block's array.
  // The product, the diagonal and the solver below are all called on a store that has been split.
  s1_split(n, S);
  struct place {
    const char* what;
    int i, j, block;
  };
  // Pair (20, 8) lies within the larger dense block 6 to 25 but crosses its two sub-blocks, so it
  // must stay in the sparse rows.
  const std::vector<place> table = {
      {"the same dense sub-block", 12, 7, 0},      {"the second sub-block", 25, 16, 1},
      {"two sub-blocks", 20, 8, -1},               {"dense with sparse", 9, 3, -1},
      {"two group equations", 34, 31, 2},          {"a group with another equation", 33, 10, -1},
      {"a dense diagonal", 6, 6, 0},               {"a group diagonal", 32, 32, 2},
      {"a sparse diagonal", 40, 40, -1},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.what);
    // Neither a block index nor -1, so a value left unset cannot pass for a result.
    int where = -9;
    // Exact equality is right here because coefficients are moved, not computed.
    EXPECT_EQ(stored(S, t.i, t.j, where), C(t.i, t.j));
    EXPECT_EQ(where, t.block);
  }
  // nothing of a dense block is left in the rows, nor its diagonal in zdia
  for (int i = 6; i <= 15; ++i) {
    EXPECT_EQ(A.zdia(i), 0.0);
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) EXPECT_FALSE(A.jvcol(p) >= 6 && A.jvcol(p) < i);
  }
  // the lower triangles of the dense blocks stay empty
  for (int j = 0; j < 10; ++j)
    for (int i = j + 1; i < 10; ++i) EXPECT_EQ(sub[static_cast<size_t>(j) * 10 + i], 0.0);
}

TEST_F(S1Store, ProductEqualsTheDenseMatrixTimesX) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(1.0 + i);
  s1mult_zhz(n, S, x.data(), y.data());
  for (int i = 1; i <= n; ++i) {
    double want = 0;
    for (int j = 1; j <= n; ++j) want += C(i, j) * x[static_cast<size_t>(j - 1)];
    EXPECT_NEAR(y[static_cast<size_t>(i - 1)], want, 1e-12 * 40) << "equation " << i;
  }
}

TEST_F(S1Store, SsorSolutionsEqualADenseSolve) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
  solveits_t s;
  s.c_conver = 1e-16;
  s.d_conver = 0;
  s.prniter = 100000;
  // The work vector for the inverse diagonals is allocated by the caller, one element per
  // equation.
  s.diainv.alloc(n);
  Vec<double> x(n);
  s1pcg_ssor(n, S, s, x);
  EXPECT_TRUE(s.converged);
  const Dense Ci = spd_inverse(C);
  double err = 0, big = 0;
  for (int i = 1; i <= n; ++i) {
    double want = 0;
    for (int j = 1; j <= n; ++j) want += Ci(i, j) * b[static_cast<size_t>(j - 1)];
    err = std::max(err, std::fabs(x(i) - want));
    big = std::max(big, std::fabs(want));
  }
  // The largest error is measured against the largest solution, so solutions near zero do not
  // inflate it.
  EXPECT_LT(err / big, 1e-8);
}

TEST_F(S1Store, ZeroRightHandSideGivesZeroSolutions) {
  build(0.0);
  s1_store_t S = store();
  s1_split(n, S);
  solveits_t s;
  s.diainv.alloc(n);
  Vec<double> x(n);
  // A non-zero start shows that the solver writes the zeros itself and does not just leave x
  // untouched.
  x.fill(7.0);
  s1pcg_ssor(n, S, s, x);
  EXPECT_TRUE(s.converged);
  for (int i = 1; i <= n; ++i) EXPECT_EQ(x(i), 0.0);
}

TEST_F(S1Store, NegativeDenseDiagonalStopsNamingTheEquation) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
  // Offset 3 in both directions is the fourth equation of the block that starts after 5, hence 5 +
  // 4 = 9. It is set after the split, which fills this array.
  sub[static_cast<size_t>(3) * 10 + 3] = -1.0;  // equation 9
  std::vector<double> d(n);
  s1_diagonal(n, S, d.data());
  Vec<logical> none;
  EXPECT_STOP(check_diagonals(n, d.data(), none, "S1STEP"), "equation 9 has a negative diagonal");
}

TEST_F(S1Store, TinyDiagonalOutsideAConstraintIsReported) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
  // The first element of the group block is the diagonal of its first equation, 30 + 1 = 31.
  grp[0] = 0.0;  // equation 31
  std::vector<double> d(n);
  s1_diagonal(n, S, d.data());
  Vec<logical> zeroed(n);
  zeroed.fill(false);
  check_diagonals(n, d.data(), zeroed, "S1STEP");
  EXPECT_NE(screen_text().find("the first is equation 31"), std::string::npos) << screen_text();
  zeroed(31) = true;
  // The screen text is cleared, or the message of the first call would still be found by the
  // second search.
  out_.str("");
  check_diagonals(n, d.data(), zeroed, "S1STEP");
  EXPECT_EQ(screen_text().find("equation 31"), std::string::npos) << screen_text();
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

class S1Run : public SolvitTest {
 protected:
  // Kept apart from the test body so that a program stop anywhere in either run can be caught in
  // one place and reported with the screen text.
  void run_both();
};

TEST_F(S1Run, SolutionsEqualTheIterativeRunAndADenseSolve) {
  try {
    run_both();
  } catch (const tavrin_exit&) {
    FAIL() << screen_text();
  }
}

void S1Run::run_both() {
  // the iterative BLUP run of the same equations, in their own numbering
  prepare(s1_model(), {"--solvit12", "--threads1"});
  assemble();
  // The reference solutions are indexed from 1 and, like the size and store_, must be kept from
  // the first run, because the second one sets the global state up anew.
  const std::vector<double> want = cholmod_solution(store_, n_);
  const int32_t n = n_;

  reset_records();
  unit_close_all();
  start_run(s1_model(), {"--s1step", "--threads1"});
  s1step_prepare();
  // Both runs must have the same number of equations, since the loops below use n to index the
  // results of either.
  ASSERT_EQ(mmequations.neqns, n);
  EXPECT_EQ(singlestep.nanim22, 8);
  EXPECT_EQ(singlestep.kkeqns, 8);
  int32_t nequ = 0;
  // The passes run in this order, and the same nequ is handed from one to the next and then to the
  // solver.
  s1step_1stpass(nequ);
  s1step_2ndpass(nequ);
  s1step_3rdpass(nequ);
  EXPECT_NE(screen_text().find("No. of \"genotyped\" animals"), std::string::npos);
  // the dense coefficient matrix of the three stores against the iterative
  // run's equations under the permutation
  s1_store_t S = s1_run_store();
  Dense C(n);
  for (int i = 1; i <= n; ++i) {
    // The sparse rows go in first: zdia is zero for equations in a dense block, and the loop over
    // the blocks then overwrites those diagonals. In the reverse order the zeros would wipe them
    // out.
    C(i, i) = px_lnklst.zdia(i);
    for (int64_t p = px_lnklst.jfirst(i); p < px_lnklst.jfirst(i + 1); ++p)
      C(i, px_lnklst.jvcol(p)) = C(px_lnklst.jvcol(p), i) = px_lnklst.zhz(p);
  }
  for (const s1_dense_t& B : S.blocks)
    for (int j = 0; j < B.order; ++j)
      for (int i = 0; i <= j; ++i)
        C(B.first + 1 + i, B.first + 1 + j) = C(B.first + 1 + j, B.first + 1 + i) = B.a[static_cast<size_t>(j) * B.order + i];
  // W is in the numbering of the first run, so ieqnew translates both its row and its column
  // before the comparison. The solutions below are looked up the same way.
  const Dense W = dense_of(store_, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) ASSERT_EQ(C(orders.ieqnew(i), orders.ieqnew(j)), W(i, j)) << i << " " << j;

  // Limits this tight leave the rounding and iteration error well below the 1e-8 allowed against
  // the direct solution.
  solveits.c_conver = 1e-16;
  solveits.d_conver = 1e-20;
  s1step_pcg(nequ);
  EXPECT_TRUE(solveits.converged);
  double err = 0, big = 0;
  for (int i = 1; i <= n; ++i) {
    err = std::max(err, std::fabs(solutions.solns(orders.ieqnew(i)) - want[static_cast<size_t>(i)]));
    big = std::max(big, std::fabs(want[static_cast<size_t>(i)]));
  }
  EXPECT_LT(err / big, 1e-8);
  EXPECT_TRUE(std::filesystem::exists(dir() / "FixSolutions.out"));
  // "=" in column 52, the scheme in full between quotes
  EXPECT_NE(screen_text().find(" " + padto("Pre-conditioning scheme selected", 50) + "= \"imprssor \"\n"),
            std::string::npos)
      << screen_text();
  EXPECT_NE(screen_text().find(" " + padto("        no. of iterates carried out   ", 50) + "=" +
                                fmt_i(solveits.iter, 13) + " imprssor"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir() / "DEFL.dat"));
}

}  // namespace
}  // namespace tvn::test
