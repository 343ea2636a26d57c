// The single-step kernels: the renumbering of the animal effect, the
// placement of the coefficients in the three stores, the product and the
// SSOR solve against a dense computation of the same equations, the stops
// on faulty diagonals.
#include <omp.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include <filesystem>

#include "common/geneticgroups.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "common/solutions.h"
#include "common/units.h"
#include "common/records.h"
#include "mme/mme.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "support/s1_model.h"
#include "support/solvit_fixture.h"
#include "support/dense.h"
#include "support/dense_reml.h"
#include "support/s1_whole.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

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
  void build(double scale_rhs = 1.0) {
    std::mt19937 g(3u);
    std::uniform_real_distribution<double> u(-1, 1);
    C = Dense(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j < i; ++j) C(i, j) = C(j, i) = (g() % 3 == 0) ? 0.0 : u(g);
    for (int i = 1; i <= n; ++i) C(i, i) = 12.0 + u(g);
    b.assign(n, 0.0);
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = scale_rhs * u(g);
    A = store_of(C, b);
    sub.assign(10 * 10 * 2, 0.0);
    grp.assign(4 * 4, 0.0);
  }
  s1_store_t store() {
    return s1_store_t{A, {{5, 10, sub.data()}, {15, 10, sub.data() + 100}, {30, 4, grp.data()}}};
  }
  // The coefficient C(i, j) as the stores hold it, and which store.
  double stored(const s1_store_t& S, int i, int j, int& where) const {
    if (i < j) std::swap(i, j);
    const auto o = s1_owners(n, S);
    const int bi = o[static_cast<size_t>(i)], bj = o[static_cast<size_t>(j)];
    if (bi >= 0 && bi == bj) {
      const s1_dense_t& B = S.blocks[static_cast<size_t>(bi)];
      where = bi;
      return B.a[static_cast<size_t>(i - B.first - 1) * B.order + (j - B.first - 1)];  // upper: (j, i)
    }
    where = -1;
    if (i == j) return A.zdia(i);
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p)
      if (A.jvcol(p) == j) return A.zhz(p);
    return 0.0;
  }
  // The product of the stores against C x.
  void expect_dense_product(const s1_store_t& S) const {
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(1.0 + i);
    s1mult_zhz(n, S, x.data(), y.data());
    for (int i = 1; i <= n; ++i) {
      double want = 0;
      for (int j = 1; j <= n; ++j) want += C(i, j) * x[static_cast<size_t>(j - 1)];
      EXPECT_NEAR(y[static_cast<size_t>(i - 1)], want, 1e-12 * 40) << "equation " << i;
    }
  }
  // The SSOR solutions against the dense solve of C x = b.
  void expect_dense_solve(s1_store_t& S) const {
    solveits_t s;
    s.c_conver = 1e-16;
    s.d_conver = 0;
    s.prniter = 100000;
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
    EXPECT_LT(err / big, 1e-8);
  }
  Dense C;
  std::vector<double> b, sub, grp;
  px_lnklst_t A;
};

TEST_F(S1Store, EveryCoefficientWhereThePlacementRuleNamesIt) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
  struct place {
    const char* what;
    int i, j, block;
  };
  const std::vector<place> table = {
      {"the same dense sub-block", 12, 7, 0},      {"the second sub-block", 25, 16, 1},
      {"two sub-blocks", 20, 8, -1},               {"dense with sparse", 9, 3, -1},
      {"two group equations", 34, 31, 2},          {"a group with another equation", 33, 10, -1},
      {"a dense diagonal", 6, 6, 0},               {"a group diagonal", 32, 32, 2},
      {"a sparse diagonal", 40, 40, -1},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.what);
    int where = -9;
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

// The passes over a block in APY parts share out fixed tiles of its
// columns: the product and the SSOR solutions (a fixed count of iterates)
// are the same bits on any team as on one thread, run after run.
class S1PartsStress : public TvnTest {};

TEST_F(S1PartsStress, ProductAndSsorTheSameBitsOnEveryTeam) {
  const int team = omp_get_max_threads();
  constexpr int32_t n = 1700, m = 1600, R = 37;  // a block of four tiles and more equations after it
  std::mt19937 g(11u);
  std::uniform_real_distribution<double> u(-1, 1);
  Dense C(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i)
      if (i <= R || g() % 500 == 0) C(i, j) = C(j, i) = 0.02 * u(g);
  for (int i = 1; i <= n; ++i) C(i, i) = 4.0 + u(g);
  std::vector<double> b(n), x(n);
  for (int i = 0; i < n; ++i) {
    b[static_cast<size_t>(i)] = u(g);
    x[static_cast<size_t>(i)] = u(g);
  }
  const auto run = [&](int threads, std::vector<double>& y, std::vector<double>& sol) {
    omp_set_num_threads(threads);
    px_lnklst_t A = store_of(C, b);
    std::vector<double> parts(static_cast<size_t>(R) * m, 0.0);
    s1_store_t S{A, {{0, m, parts.data(), nullptr, nullptr, R}}};
    s1_split(n, S);
    y.assign(n, 0.0);
    s1mult_zhz(n, S, x.data(), y.data());
    solveits_t s;
    s.c_conver = 0;
    s.d_conver = 0;
    s.maxiter = 25;
    s.prniter = 100000;
    s.diainv.alloc(n);
    Vec<double> v(n);
    s1pcg_ssor(n, S, s, v);
    sol.assign(&v(1), &v(1) + n);
  };
  std::vector<double> y1, s1;
  run(1, y1, s1);
  double err = 0;
  for (int i = 1; i <= n; ++i) {
    double want = 0;
    for (int j = 1; j <= n; ++j) want += C(i, j) * x[static_cast<size_t>(j - 1)];
    err = std::max(err, std::fabs(y1[static_cast<size_t>(i - 1)] - want));
  }
  EXPECT_LT(err, 1e-12);
  for (int threads : {2, 4, 8, 15})
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<double> y, sol;
      run(threads, y, sol);
      EXPECT_EQ(y, y1) << threads << " threads";
      EXPECT_EQ(sol, s1) << threads << " threads";
    }
  omp_set_num_threads(team);
}

// The adder of the passes, s1_add, on the layout of S1Store: sub-blocks
// 6..15 and 16..25 of the genotyped block, the groups 31..34, a compacted
// row store holding the elements the rule sends there.
class S1Adder : public TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    auto& ss = singlestep;
    ss.kkstart = 5;
    ss.kkend = 25;
    ss.kkeqnsub = 10;
    ss.ndensub = 2;
    ss.ieqsub.alloc_b(Bounds{6, 25});
    for (int e = 6; e <= 25; ++e) ss.ieqsub(e) = e <= 15 ? 1 : 2;
    ss.zhzddd.alloc(10, 10, 2);
    auto& gg = geneticgroups;
    gg.kghg1 = 31;
    gg.kghg2 = 34;
    gg.ghg.alloc_b(Bounds{31, 34}, Bounds{31, 34});
    A.jfirst.alloc(41);
    A.zdia.alloc(40);
    const std::vector<std::pair<int, int>> elems = {{9, 3}, {20, 8}, {33, 10}};
    A.jvcol.alloc(3);
    A.zhz.alloc(3);
    int64_t p = 1;
    for (int i = 1; i <= 40; ++i) {
      A.jfirst(i) = p;
      for (const auto& [r, c] : elems)
        if (r == i) A.jvcol(p++) = c;
    }
    A.jfirst(41) = p;
    A.nrczhz = 3;
  }
  void clear() {
    singlestep.zhzddd.fill(0.0);
    geneticgroups.ghg.fill(0.0);
    A.zdia.fill(0.0);
    A.zhz.fill(0.0);
  }
  double total() const {
    double t = 0;
    for (int N = 1; N <= 2; ++N)
      for (int j = 1; j <= 10; ++j)
        for (int i = 1; i <= 10; ++i) t += singlestep.zhzddd(i, j, N);
    for (int j = 31; j <= 34; ++j)
      for (int i = 31; i <= 34; ++i) t += geneticgroups.ghg(i, j);
    for (int i = 1; i <= 40; ++i) t += A.zdia(i);
    for (int64_t p = 1; p <= 3; ++p) t += A.zhz(p);
    return t;
  }
  px_lnklst_t A;
};

TEST_F(S1Adder, EveryCoefficientGoesWhereThePlacementRuleNamesIt) {
  const struct {
    const char* what;
    int i, j;
    std::function<double()> at;
  } table[] = {
      {"the same dense sub-block", 12, 7, [] { return singlestep.zhzddd(2, 7, 1); }},
      {"the same, the other order", 7, 12, [] { return singlestep.zhzddd(2, 7, 1); }},
      {"the second sub-block", 25, 16, [] { return singlestep.zhzddd(1, 10, 2); }},
      {"two sub-blocks", 20, 8, [&] { return A.zhz(2); }},
      {"dense with sparse", 9, 3, [&] { return A.zhz(1); }},
      {"two group equations", 34, 31, [] { return geneticgroups.ghg(31, 34); }},
      {"a group with another equation", 33, 10, [&] { return A.zhz(3); }},
      {"a dense diagonal", 6, 6, [] { return singlestep.zhzddd(1, 1, 1); }},
      {"a group diagonal", 32, 32, [] { return geneticgroups.ghg(32, 32); }},
      {"a sparse diagonal", 40, 40, [&] { return A.zdia(40); }},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.what);
    clear();
    s1_add(t.i, t.j, true, 1.5, A);
    EXPECT_EQ(t.at(), 1.5);
    EXPECT_EQ(total(), 1.5);
    // the structure pass leaves the dense blocks alone and, for their
    // pairs, the lists too
    if (s1_dense_block(t.i, t.j) != 0) {
      clear();
      s1_add(t.i, t.j, false, 1.5, A);
      EXPECT_EQ(total(), 0.0);
      EXPECT_EQ(A.nrczhz, 3);
    }
  }
}

TEST_F(S1Adder, RelationshipBlocksOfALevelPairAndAZeroElement) {
  // one coefficient per level, the animal effect after 5 equations
  model.krfit.alloc(1);
  model.krfit(1) = 1;
  mudmap.rn_start.alloc(1);
  mudmap.rn_start(1) = 5;
  orders.ieqnew.alloc(40);
  for (int e = 1; e <= 40; ++e) orders.ieqnew(e) = e;
  Mat<double> S(1, 1);
  Mat<logical> L(1, 1);
  S(1, 1) = 2.0;
  L(1, 1) = true;
  clear();
  s1add_block(7, 2, 1, 0.5, S, L, false, true, A);  // equations 12 and 7
  s1add_block(1, 1, 1, 0.25, S, L, false, true, A);  // equation 6
  EXPECT_EQ(singlestep.zhzddd(2, 7, 1), 1.0);
  EXPECT_EQ(singlestep.zhzddd(1, 1, 1), 0.5);
  EXPECT_EQ(total(), 1.5);
  s1add_block(4, 28, 1, 0.0, S, L, false, true, A);  // a = 0: nothing, not even a search of the rows
  EXPECT_EQ(total(), 1.5);
}

TEST_F(S1Store, ProductEqualsTheDenseMatrixTimesX) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
  expect_dense_product(S);
}

TEST_F(S1Store, SsorSolutionsEqualADenseSolve) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
  expect_dense_solve(S);
}

// A block in APY parts, equations 6..15 with its first four rows held: the
// pairs of two later equations stay in the rows and their diagonals in
// zdia; the product and the SSOR solutions those of the dense matrix.
TEST_F(S1Store, APartsBlockGivesTheDenseProductAndSolve) {
  build();
  std::vector<double> parts(4 * 10, 0.0);
  s1_store_t S{A, {{5, 10, parts.data(), nullptr, nullptr, 4}, {30, 4, grp.data()}}};
  s1_split(n, S);
  const s1_dense_t& B = S.blocks[0];
  const auto sparse = [&](int i, int j) {
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p)
      if (A.jvcol(p) == j) return A.zhz(p);
    return 0.0;
  };
  EXPECT_EQ(B.at(1, 2), C(7, 8));      // two core equations
  EXPECT_EQ(B.at(2, 8), C(8, 14));     // core and later
  EXPECT_EQ(B.at(3, 3), C(9, 9));      // a core diagonal
  EXPECT_EQ(sparse(14, 11), C(14, 11));  // two later equations
  EXPECT_EQ(A.zdia(12), C(12, 12));
  EXPECT_EQ(A.zdia(9), 0.0);
  expect_dense_product(S);
  expect_dense_solve(S);
}

TEST_F(S1Store, ZeroRightHandSideGivesZeroSolutions) {
  build(0.0);
  s1_store_t S = store();
  s1_split(n, S);
  solveits_t s;
  s.diainv.alloc(n);
  Vec<double> x(n);
  x.fill(7.0);
  s1pcg_ssor(n, S, s, x);
  EXPECT_TRUE(s.converged);
  for (int i = 1; i <= n; ++i) EXPECT_EQ(x(i), 0.0);
}

TEST_F(S1Store, NegativeDenseDiagonalStopsNamingTheEquation) {
  build();
  s1_store_t S = store();
  s1_split(n, S);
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
  grp[0] = 0.0;  // equation 31
  std::vector<double> d(n);
  s1_diagonal(n, S, d.data());
  Vec<logical> zeroed(n);
  zeroed.fill(false);
  check_diagonals(n, d.data(), zeroed, "S1STEP");
  EXPECT_NE(screen_text().find("the first is equation 31"), std::string::npos) << screen_text();
  zeroed(31) = true;
  out_.str("");
  check_diagonals(n, d.data(), zeroed, "S1STEP");
  EXPECT_EQ(screen_text().find("equation 31"), std::string::npos) << screen_text();
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The run's solve with tight criteria: the largest difference of its
// solutions to want (in the equations' own numbering) relative to the
// largest of want.
double tight_solve_error(int32_t n, const std::vector<double>& want) {
  solveits.c_conver = 1e-16;
  solveits.d_conver = 1e-20;
  s1step_pcg(n);
  EXPECT_TRUE(solveits.converged);
  double err = 0, big = 0;
  for (int i = 1; i <= n; ++i) {
    err = std::max(err, std::fabs(solutions.solns(orders.ieqnew(i)) - want[static_cast<size_t>(i)]));
    big = std::max(big, std::fabs(want[static_cast<size_t>(i)]));
  }
  return err / big;
}

class S1Run : public SolvitTest {
 protected:
  void run_both();
  // A single-step run of these files up to its passes, in a fresh state.
  void start_s1step(const model_files& files) {
    reset_records();
    unit_close_all();
    start_run(files, {"--s1step", "--threads1"});
    s1step_prepare();
  }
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
  const std::vector<double> want = cholmod_solution(store_, n_);
  const int32_t n = n_;

  start_s1step(s1_model());
  ASSERT_EQ(mmequations.neqns, n);
  EXPECT_EQ(singlestep.nanim22, 8);
  EXPECT_EQ(singlestep.kkeqns, 8);
  int32_t nequ = 0;
  s1step_1stpass(nequ);
  s1step_2ndpass(nequ);
  s1step_3rdpass(nequ);
  EXPECT_NE(screen_text().find("No. of \"genotyped\" animals"), std::string::npos);
  // the dense coefficient matrix of the three stores against the iterative
  // run's equations under the permutation
  s1_store_t S = s1_run_store();
  const Dense C = dense_of(whole_store(n, S), n);
  const Dense W = dense_of(store_, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) ASSERT_EQ(C(orders.ieqnew(i), orders.ieqnew(j)), W(i, j)) << i << " " << j;
  EXPECT_LT(tight_solve_error(nequ, want), 1e-8);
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

namespace tvn::test {
namespace {

// A generated model with an H-inverse as "GIN": na animals (founders the
// first fifth, then parents drawn from the animals before), every animal
// with a % step == 2 genotyped; the inverse relationship matrix the inverse
// NRM by the parent rules (without inbreeding) plus 0.5 I + 0.2 u u' on the
// genotyped animals. One trait (herd fixed), or two traits (herd and sex
// fixed, so that one sex equation is zeroed out; the second trait missing
// on every fifth animal), then optionally as a principal-component model
// of rank 2. With phantom groups: levels na+1 .. na+groups of the animal
// effect (type 9), the parents of the founders and the unknown dams, with
// the inverse relationship matrix of the animals and groups (every animal
// has two parents then).
struct gin_spec {
  int na = 30, step = 4, traits = 1;
  bool pc = false;
  int groups = 0;
  // every |core|-th genotyped animal typed 3 (APY core); core > 0: no
  // genomic pair of two other genotyped animals
  int core = 0;
};

model_files gin_files(const gin_spec& m) {
  std::mt19937 g(19u + static_cast<unsigned>(m.na));
  std::normal_distribution<double> e(0, 1);
  const int na = m.na, nf = std::max(na / 5, 2), herds = std::max(3, na / 50);
  std::vector<std::map<int, double>> up(static_cast<size_t>(na) + 1);  // upper triangle by rows
  const auto add = [&](int i, int j, double v) { up[static_cast<size_t>(std::min(i, j))][std::max(i, j)] += v; };
  const int ng = m.groups, nl = na + ng;
  up.resize(static_cast<size_t>(nl) + 1);
  for (int a = 1; a <= na; ++a) {
    if (a <= nf && ng == 0) continue;
    const int s = a <= nf ? na + 1 + a % ng : 1 + static_cast<int>(g() % static_cast<unsigned>(a - 1));
    int d = a <= nf || a % 4 == 0 ? 0 : 1 + static_cast<int>(g() % static_cast<unsigned>(a - 1));
    if (d == s) d = 0;
    if (d == 0 && ng > 0) d = na + 1 + (a + 1) % ng;
    const double k = 4.0 / (2.0 + 1 + (d > 0));
    add(a, a, k);
    for (int p : {s, d})
      if (p > 0) {
        add(a, p, -k / 2);
        add(p, p, k / 4);
      }
    if (d > 0) add(s, d, k / 4);
  }
  for (int a = 1; a <= nf && ng == 0; ++a) add(a, a, 1.0);
  std::vector<int> geno;
  for (int a = 1; a <= na; ++a)
    if (a % m.step == 2) geno.push_back(a);
  std::vector<double> u(geno.size());
  for (auto& x : u) x = e(g);
  const auto is_core = [&](size_t i) { return m.core != 0 && i % static_cast<size_t>(std::abs(m.core)) == 0; };
  for (size_t i = 0; i < geno.size(); ++i)
    for (size_t j = i; j < geno.size(); ++j)
      if (m.core <= 0 || i == j || is_core(i) || is_core(j))
        add(geno[i], geno[j], (m.core > 0 ? 0.04 / static_cast<double>(geno.size()) : 0.2) * u[i] * u[j] + (i == j ? 0.5 : 0.0));
  std::vector<int> type(static_cast<size_t>(nl) + 1, 1);
  for (int a = na + 1; a <= nl; ++a) type[static_cast<size_t>(a)] = 9;
  for (size_t i = 0; i < geno.size(); ++i) type[static_cast<size_t>(geno[i])] = is_core(i) ? 3 : 2;
  std::ostringstream gin, codes, d;
  gin.precision(17);
  gin << "0.0\n";
  for (int i = 1; i <= nl; ++i)
    for (const auto& [j, v] : up[static_cast<size_t>(i)])
      if (v != 0.0) gin << i << " " << j << " " << v << "\n";
  for (int a = 1; a <= nl; ++a)
    codes << a << " " << 1000 + a << " " << type[static_cast<size_t>(a)] << "\n";
  d.precision(6);
  const std::string nas = std::to_string(nl), hs = std::to_string(herds);
  std::string par;
  if (m.traits == 1) {
    for (int a = 1; a <= na; ++a)
      if (a % 7 != 3) d << std::fixed << 10 + e(g) << " " << 1000 + a << " " << 1 + a % herds << "\n";
    par = "ANALYSIS UNI\nDATA data.dat\n  y\n  animal " + nas + "\n  herd " + hs +
          "\nEND\nMODEL\n  FIX herd\n  RAN animal GIN\n  TR y\nEND\nVAR residual 1\n  2.0\nVAR animal 1\n  1.0\n";
    if (ng > 0) par += "SPECIAL\n  GENGROUPS groups " + std::to_string(ng) + " PHANTOM animal\nEND\n";
  } else {
    for (int a = 1; a <= na; ++a) {
      if (a % 7 == 3) continue;
      for (int t = 1; t <= 2; ++t)
        if (t == 1 || a % 5 != 0)
          d << t << " " << std::fixed << (t == 1 ? 10 : 20) + e(g) << " " << 1000 + a << " " << 1 + a % herds << " "
            << 1 + (a / 3) % 2 << "\n";
    }
    par = std::string("ANALYSIS MUV ") + (m.pc ? "PC " : "") + "2\nDATA data.dat\n";
    for (const char* t : {"TR1", "TR2"})
      par += std::string("  ") + t + " trait\n  " + t + " y" + (t[2] == '1' ? "1" : "2") + "\n  " + t + " animal " +
             nas + "\n  " + t + " herd " + hs + "\n  " + t + " sex 2\n";
    par += "END\nMODEL\n  FIX herd\n  FIX sex\n  RAN animal GIN\n  TR y1 1 -9\n  TR y2 2 -9\nEND\n"
           "VAR residual 2\n  2.0 0.5\n  1.5\nVAR animal 2" + std::string(m.pc ? " 2" : "") + "\n  1.0 0.3\n  0.8\n";
  }
  return {{"tavrin.par", par}, {"data.dat", d.str()}, {"animal.gin", gin.str()}, {"animal.codes", codes.str()}};
}

class S1Models : public S1Run {
 protected:
  // The iterative run's equations of the same files against the three
  // stores of the single-step passes under the permutation, no coefficient
  // of a dense block in the lists, and the SSOR solutions against CHOLMOD's.
  void check(const model_files& files, int32_t genotyped, int32_t subblocks, bool zeroed);
};

void S1Models::check(const model_files& files, int32_t genotyped, int32_t subblocks, bool zeroed) {
  prepare(files, {"--solvit12", "--threads1"});
  assemble();
  const std::vector<double> want = cholmod_solution(store_, n_);
  const Dense W = dense_of(store_, n_);
  const int32_t n = n_;
  EXPECT_EQ(mmequations.nzero > 0, zeroed);

  out_.str("");
  start_s1step(files);
  ASSERT_EQ(mmequations.neqns, n);
  EXPECT_EQ(singlestep.nanim22, genotyped);
  EXPECT_EQ(singlestep.ndensub, subblocks);
  int32_t nequ = 0;
  s1step_1stpass(nequ);
  s1step_2ndpass(nequ);
  s1step_3rdpass(nequ);
  s1_store_t S = s1_run_store();
  const std::vector<int32_t> o = s1_owners(n, S);
  const px_lnklst_t& A = px_lnklst;
  // a held row's coefficients (the core rows of a block in APY parts) all
  // in the block
  const auto held = [&](int32_t e) {
    const int32_t b = o[static_cast<size_t>(e)];
    return b >= 0 && e - S.blocks[static_cast<size_t>(b)].first <= S.blocks[static_cast<size_t>(b)].held();
  };
  for (int i = 1; i <= n; ++i) {
    const int32_t oi = o[static_cast<size_t>(i)];
    if (held(i)) {
      EXPECT_EQ(A.zdia(i), 0.0) << "the diagonal of dense equation " << i << " in zdia";
    }
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p)
      EXPECT_FALSE(oi >= 0 && o[static_cast<size_t>(A.jvcol(p))] == oi && (held(i) || held(A.jvcol(p))))
          << "element " << i << " " << A.jvcol(p);
  }
  const Dense C = dense_of(whole_store(n, S), n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) ASSERT_EQ(C(orders.ieqnew(i), orders.ieqnew(j)), W(i, j)) << i << " " << j;
  EXPECT_LT(tight_solve_error(nequ, want), 1e-8);
  // the end line in the layout of the progress lines, with the last step length
  const std::string line = pcg_line(solveits.iter, solveits, 0.0);
  EXPECT_NE(solveits.alpha, 0.0);
  EXPECT_NE(screen_text().find(line.substr(0, line.find("sys-time"))), std::string::npos) << line;
}

TEST_F(S1Models, SolutionsEqualADirectSolveOfTheSameEquations) {
  const struct {
    const char* what;
    gin_spec m;
    int32_t genotyped, subblocks;
    bool zeroed;
  } cases[] = {
      {"two traits, a zeroed sex equation", {30, 4, 2, false}, 8, 1, true},
      {"a principal-component model of rank 2: two sub-blocks", {30, 4, 2, true}, 8, 2, true},
      {"a generated model of 2100 animals, 300 genotyped", {2100, 7, 1, false}, 300, 1, false},
      {"phantom groups: dense with the genotyped animals", {30, 4, 1, false, 3}, 11, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      check(gin_files(c.m), c.genotyped, c.subblocks, c.zeroed);
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << screen_text();
    }
    reset_records();
    unit_close_all();
  }
}

// The genotyped block in APY parts (its size limit lowered to nothing):
// the core rows held, the pairs of two non-core animals in the rows, and
// the same equations and solutions; an inverse with such pairs everywhere
// keeps the block whole.
TEST_F(S1Models, APartsBlockGivesTheSolutionsOfADirectSolve) {
  const struct {
    const char* what;
    gin_spec m;
    int32_t genotyped, subblocks, rows;
    bool zeroed;
  } cases[] = {
      {"one trait, 2100 animals, 30 of 300 genotyped in the core", {2100, 7, 1, false, 0, 10}, 300, 1, 30, false},
      {"two traits: two rows a core animal", {150, 4, 2, false, 0, 8}, 38, 1, 10, true},
      {"a principal-component model: the core rows of each sub-block", {150, 4, 2, true, 0, 8}, 38, 2, 5, true},
      {"genomic pairs of non-core animals: the block whole", {300, 4, 1, false, 0, -5}, 75, 1, 0, false},
  };
  const int64_t limit = s1_parts_limit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s1_parts_limit() = 0;
    try {
      check(gin_files(c.m), c.genotyped, c.subblocks, c.zeroed);
      EXPECT_EQ(singlestep.kkeqnrows, c.rows);
      EXPECT_EQ(singlestep.zhzddd.extent(1), c.rows > 0 ? c.rows : singlestep.kkeqnsub);
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << screen_text();
    }
    s1_parts_limit() = limit;
    reset_records();
    unit_close_all();
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

TEST_F(S1Run, RandomRegressionStopsAsNotBuilt) {
  start_s1step(rr_model());
  int32_t nequ = 0;
  EXPECT_STOP(s1step_1stpass(nequ), "RR for s1step not implemented");
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Explicit genetic groups: an "IDE" effect of two groups whose records
// carry the group proportions of their animal, read with the pedigree (an
// unknown parent of animal a belongs to group a % 2 + 1, an animal's
// proportions are the mean of its parents'), the animal effect "NRM" (no
// genotyped block: the types come with a general inverse), sex fixed. The
// groups' equations come before or after the animal effect's.
struct group_fixture {
  model_files files;
  std::map<int, std::vector<double>> props;
  std::vector<int> sire, dam;
};

group_fixture s1_group_files(bool groups_first) {
  std::mt19937 g(29u);
  std::normal_distribution<double> e(0, 1);
  constexpr int na = 40;
  group_fixture f;
  f.sire.assign(na + 1, 0);
  f.dam.assign(na + 1, 0);
  std::ostringstream ped, d;
  for (int a = 1; a <= na; ++a) {
    if (a > 8) {
      // odd sires, even dams
      f.sire[a] = 1 + 2 * static_cast<int>(g() % static_cast<unsigned>((a - 1) / 2));
      f.dam[a] = a % 5 == 0 ? 0 : 2 + 2 * static_cast<int>(g() % static_cast<unsigned>((a - 2) / 2));
    }
    std::vector<double> q(2);
    for (int k = 0; k < 2; ++k) {
      const double own = a % 2 == k ? 1.0 : 0.0;
      q[k] = 0.5 * (f.sire[a] ? f.props.at(f.sire[a])[k] : own) + 0.5 * (f.dam[a] ? f.props.at(f.dam[a])[k] : own);
    }
    f.props[a] = q;
    ped << a << " " << f.sire[a] << " " << f.dam[a] << " 1 " << q[0] << " " << q[1] << "\n";
    if (a % 9 != 4)
      d << std::fixed << 10 + 3 * q[0] + e(g) << " " << a << " " << 1 + a % 2 << "\n";
  }
  const std::string groups = "  RAN ggroup IDE\n";
  f.files = {{"tavrin.par", "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  sex 2\nEND\nMODEL\n"
                            "  FIX sex\n" + (groups_first ? groups : "") + "  RAN animal NRM\n" +
                                (groups_first ? "" : groups) +
                                "  SUBJ animal\n  TR y\nEND\nVAR residual 1\n  4.0\nVAR animal 1\n  2.0\n"
                                "VAR ggroup 1\n  5.0\nSPECIAL\n  GENGROUPS ggroup 2 1.0 animal\nEND\n"},
             {"data.dat", d.str()},
             {"ped.dat", ped.str()}};
  return f;
}

TEST_F(S1Models, ExplicitGroupsGiveTheSolutionsOfADirectDenseSolve) {
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "groups before the animal effect" : "groups after the animal effect");
    reset_records();
    unit_close_all();
    const group_fixture f = s1_group_files(first);
    try {
      check(f.files, 0, 1, false);
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << screen_text();
      continue;
    }
    auto& gg = geneticgroups;
    ASSERT_EQ(gg.kghg2 - gg.kghg1, 1);
    EXPECT_NE(screen_text().find("S1STEP: build MME - AFTER genetic groups"), std::string::npos) << screen_text();
    // the same BLUP from V = s_a Z A Z' + s_g W W' + s_e I: b by generalised
    // least squares, u = s_a A Z' V^-1 (y - X b), the groups s_g W' V^-1 (y - X b)
    const int32_t k = singlestep.krndgin;
    const int na = static_cast<int>(f.sire.size()) - 1;
    const Dense A = dense_nrm(std::vector<int>(f.sire.begin() + 1, f.sire.end()),
                              std::vector<int>(f.dam.begin() + 1, f.dam.end()));
    std::istringstream in(f.files.at("data.dat"));
    std::vector<std::array<double, 3>> rec;
    for (double y, id, sex; in >> y >> id >> sex;) rec.push_back({y, id, sex});
    const int r = static_cast<int>(rec.size());
    Dense Z(r, na), X(r, 2), W(r, 2), y(r, 1);
    for (int i = 1; i <= r; ++i) {
      const int a = static_cast<int>(rec[i - 1][1]);
      y(i, 1) = rec[i - 1][0];
      Z(i, a) = 1;
      X(i, static_cast<int>(rec[i - 1][2])) = 1;
      for (int g = 1; g <= 2; ++g) W(i, g) = f.props.at(a)[static_cast<size_t>(g - 1)];
    }
    const auto times = [](double c, Dense m) {
      for (int i = 1; i <= m.rows(); ++i)
        for (int j = 1; j <= m.cols(); ++j) m(i, j) *= c;
      return m;
    };
    Dense V = times(2.0, Z * A * transpose(Z)) + times(5.0, W * transpose(W));
    for (int i = 1; i <= r; ++i) V(i, i) += 4.0;
    const Dense Vi = spd_inverse(V);
    const Dense b = spd_inverse(transpose(X) * Vi * X) * (transpose(X) * Vi * y);
    const Dense Pe = Vi * (y - X * b);
    const Dense u = times(2.0, A * transpose(Z) * Pe), gs = times(5.0, transpose(W) * Pe);
    const auto sol = [](int64_t e) { return solutions.solns(orders.ieqnew(static_cast<int32_t>(e))); };
    const int32_t p = pedigreelist.iranno(k);
    ASSERT_EQ(pedigreelist.nannew(p), na);
    for (int32_t l = 1; l <= na; ++l) {
      const int a = pedigreelist.idwec(l, p);
      EXPECT_NEAR(sol(mudmap.rn_start(k) + l), u(a, 1), 1e-8) << "animal " << a;
    }
    for (int g = 0; g < 2; ++g) EXPECT_NEAR(sol(gg.kghg1 + g), gs(g + 1, 1), 1e-8) << "group " << g + 1;
    EXPECT_GT(std::fabs(gs(1, 1) - gs(2, 1)), 0.1);
  }
}

}  // namespace
}  // namespace tvn::test
