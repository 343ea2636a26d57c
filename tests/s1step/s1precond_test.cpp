// The diagonal and block preconditioners of the single-step PCG and the
// subdomain deflation: each scheme's M^-1 r against the inverse of its
// block-diagonal matrix built densely from the coefficients, the PCG with
// every scheme (with and without deflation) against CHOLMOD's direct
// solve, the level blocks against dense inverses, the coarse matrices
// against dense products, the subdomain counts, and a whole deflated run.
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "common/deflated.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/orders.h"
#include "common/records.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/solveits.h"
#include "common/units.h"
#include "common/fformat.h"
#include "support/s1_model.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "support/solvit_fixture.h"
#include "support/cholmod_direct.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// Solves M z = r by forming the whole inverse, so M has to be symmetric positive definite. The
// Dense indices run from 1 while r is a plain vector from 0, hence the j - 1.
Dense inverse_times(const Dense& M, const std::vector<double>& r) {
  const Dense Mi = spd_inverse(M);
  Dense z(M.rows(), 1);
  for (int i = 1; i <= M.rows(); ++i)
    for (int j = 1; j <= M.rows(); ++j) z(i, 1) += Mi(i, j) * r[static_cast<size_t>(j - 1)];
  return z;
}

// A model of 39 equations laid out by hand in the records: a fixed effect
// of 5 levels (1..5), explicit genetic groups as an "IDE" effect of 4
// levels (6..9, the group block), the animal effect "GIN" of 12 animals
// with 2 coefficients (10..33), the first 10 genotyped (10..29, one dense
// sub-block of 20, or two of 10 in the principal-component layout), and an
// "NRM" effect of 2 levels with 3 coefficients (34..39). Its coefficients
// are a random symmetric positive definite matrix with every element
// present, about a third of them zero.
class S1Model : public TvnTest {
 protected:
  // 5 fixed levels + 4 groups + 12 animals x 2 coefficients + 2 levels x 3 coefficients = 39. The
  // numbers in layout() and the bounds of ghg in split() follow from this sum and have to change
  // with it.
  static constexpr int32_t n = 39;
  // Fills the shared records that the solver routines read instead of taking arguments. It
  // allocates before it assigns and has to run again after every restart(). ndensub must divide
  // the 20 genotyped equations evenly, since kkeqnsub is an integer quotient.
  void layout(int32_t ndensub) {
    numbers.nq = 1;
    numbers.nfix.alloc(1);
    numbers.nfix(1) = 1;
    numbers.ncov.alloc(1);
    numbers.ncov(1) = 0;
    levels.fx_nlev.alloc(1, 1);
    levels.fx_nlev(1, 1) = 5;
    numbers.krand = 3;
    numbers.lim1 = 0;
    numbers.mfit = 3;
    numbers.nanim = 12;
    model.kovrnd.alloc(3);
    model.krfit.alloc(3);
    levels.rn_nlev.alloc(3);
    mudmap.rn_start.alloc(3);
    const std::string codes[3] = {"GIN", "IDE", "NRM"};
    // A start is the equation before the first one of the effect, so the animal effect with start
    // 9 begins at equation 10 and ends at 9 + 12 x 2 = 33. The effects are not numbered in the
    // order of their equations: effect 2 lies in front of effect 1.
    const int32_t fit[3] = {2, 1, 3}, nlev[3] = {12, 4, 2}, start[3] = {9, 5, 33};
    for (int e = 1; e <= 3; ++e) {
      model.kovrnd(e) = codes[e - 1];
      model.krfit(e) = fit[e - 1];
      levels.rn_nlev(e) = nlev[e - 1];
      mudmap.rn_start(e) = start[e - 1];
    }
    auto& gg = geneticgroups;
    gg.gengroups = true;
    gg.ggphantoms = false;
    gg.krndggrp = 2;
    gg.kghg1 = 6;
    gg.kghg2 = 9;
    auto& ss = singlestep;
    ss.krndgin = 1;
    ss.nanim22 = 10;
    // Like rn_start this is the equation before the first genotyped one, while kkend is the last
    // one itself: 9 + 20 = 29.
    ss.kkstart = 9;
    ss.kkeqns = 20;
    ss.kkend = 29;
    ss.ndensub = ndensub;
    ss.kkeqnsub = 20 / ndensub;
    solveits.prniter = 0;
  }
  // The coefficients, the right-hand side, the whole store (for CHOLMOD)
  // and the split store of the run.
  void build(int32_t ndensub, unsigned seed = 3u, double rhs = 1.0) {
    // The layout comes first because split() takes its array sizes from it. The random draws do
    // not depend on ndensub, so one seed gives the same C and b for one or two sub-blocks; rhs
    // scales b only, and 0 gives a zero right-hand side.
    layout(ndensub);
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    C = Dense(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j < i; ++j) C(i, j) = C(j, i) = (g() % 3 == 0) ? 0.0 : 0.5 * u(g);
    // The off-diagonals of a row add up to about 38 x 2/3 x 0.25 = 6.3 in absolute value, against
    // a diagonal of at least 11, which keeps C positive definite for the seed in use.
    for (int i = 1; i <= n; ++i) C(i, i) = 12.0 + u(g);
    b.assign(n, 0.0);
    for (auto& v : b) v = rhs * u(g);
    whole = store_of(C, b);
    split();
  }
  // Starts again from the untouched copy in whole, so a test can change C, rebuild whole and call
  // this once more. The dense targets zhzddd and ghg have to be allocated and zeroed before
  // s1_split is called; ghg is indexed by equation number, 6 to 9.
  void split() {
    px_lnklst = whole;
    auto& ss = singlestep;
    ss.zhzddd.alloc(ss.kkeqnsub, ss.kkeqnsub, ss.ndensub);
    ss.zhzddd.fill(0.0);
    geneticgroups.ghg.alloc_b(Bounds{6, 9}, Bounds{6, 9});
    geneticgroups.ghg.fill(0.0);
    S.blocks = s1_run_store().blocks;
    s1_split(n, S);
    solveits.diainv.alloc(n);
    solveits.adjold.alloc(n);
    solveits.adj2.alloc(n);
  }
  // The block-diagonal matrix of a scheme: the diagonal of C, with these
  // runs of equations (first, last) taken whole.
  Dense blocks_of(const std::vector<std::pair<int, int>>& runs) const {
    // An equation outside the runs keeps only its diagonal, so an empty list gives the plain
    // diagonal matrix. Both ends of a run are included.
    Dense M(n);
    for (int i = 1; i <= n; ++i) M(i, i) = C(i, i);
    for (auto [f, l] : runs)
      for (int i = f; i <= l; ++i)
        for (int j = f; j <= l; ++j) M(i, j) = C(i, j);
    return M;
  }
  std::vector<double> cholmod() const {
    return cholmod_solution(whole, n);
  }
  // Runs one PCG from a zero start on the store that build() left, so build() has to come first.
  // The result has an unused 0 in front, which makes x[e] the solution of equation e and matches
  // the layout of the direct solution it is compared with.
  std::vector<double> solve(const std::string& scheme) {
    singlestep.how_precond = scheme;
    Vec<double> x(n);
    // SSOR has its own routine; the other schemes share s1pcg_blox and are told apart there by
    // how_precond. The comparison is exact, so the trailing blank of "imprssor " matters: without
    // it the name would go to the block routine.
    x.fill(0.0);
    if (scheme == "imprssor ") s1pcg_ssor(n, S, solveits, x);
    else s1pcg_blox(n, S, solveits, x);
    std::vector<double> v(1, 0.0);
    v.insert(v.end(), x.data(), x.data() + n);
    return v;
  }
  Dense C;
  std::vector<double> b;
  px_lnklst_t whole;
  s1_store_t S{px_lnklst, {}};
};

// One row of the table: the settings of a scheme and the runs that define the matrix it should
// invert. invert_limit is the largest order of a genotyped sub-block that is still inverted
// explicitly; a larger one is only factored.
struct scheme_case {
  const char* what;
  const char* scheme;
  int32_t ndensub;
  int32_t invert_limit;
  std::vector<std::pair<int, int>> runs;  // equations taken whole
};

// Joins two lists of runs. The first parameter is taken by value, so the shared list common stays
// unchanged for the next row of the table.
std::vector<std::pair<int, int>> runs_of(std::vector<std::pair<int, int>> fixed_groups_levels,
                                         std::vector<std::pair<int, int>> genos) {
  fixed_groups_levels.insert(fixed_groups_levels.end(), genos.begin(), genos.end());
  return fixed_groups_levels;
}

TEST_F(S1Model, EverySchemeAppliesTheInverseOfItsBlockDiagonalMatrix) {
  // the blocks every block scheme takes whole: the fixed effect, the
  // groups, the two animals without genotype, the levels of effect 3
  const std::vector<std::pair<int, int>> common = {{1, 5}, {6, 9}, {30, 31}, {32, 33}, {34, 36}, {37, 39}};
  // The ten genotyped animals as blocks of 2 equations, from 10..11 for the first to 28..29 for
  // the last.
  std::vector<std::pair<int, int>> animals;
  for (int a = 0; a < 10; ++a) animals.push_back({10 + 2 * a, 11 + 2 * a});
  // The limits sit right at the switch: one sub-block has order 20, so a limit of 20 inverts and
  // 19 factors; two sub-blocks have order 10, so 9 factors. Inverting and factoring must give the
  // same z, which is why those rows share their runs. With two sub-blocks diagblock treats the
  // genotyped equations by their diagonals, so its runs leave out 10..29.
  const std::vector<scheme_case> cases = {
      {"diagonals", "diagonals", 1, 50000, {}},
      {"diagonals, two sub-blocks", "diagonals", 2, 50000, {}},
      {"diaggenos: the sub-block factored only", "diaggenos", 1, 50000, {{6, 9}, {10, 29}}},
      {"diaggenos, two sub-blocks", "diaggenos", 2, 50000, {{6, 9}, {10, 19}, {20, 29}}},
      {"diagggrps", "diagggrps", 2, 50000, {{6, 9}}},
      {"diagblock: the single animals", "diagblock", 1, 50000, runs_of(common, animals)},
      {"diagblock, two sub-blocks: their diagonals", "diagblock", 2, 50000, common},
      {"genoblock: the sub-block inverted", "genoblock", 1, 50000, runs_of(common, {{10, 29}})},
      {"genoblock at its switch: still inverted", "genoblock", 1, 20, runs_of(common, {{10, 29}})},
      {"genoblock above its switch: factored only", "genoblock", 1, 19, runs_of(common, {{10, 29}})},
      {"genoblock, two sub-blocks above the switch", "genoblock", 2, 9, runs_of(common, {{10, 19}, {20, 29}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    build(c.ndensub);
    s1_invert_limit() = c.invert_limit;
    singlestep.how_precond = c.scheme;
    std::vector<double> x(n), y0(n), y1(n);
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::cos(0.7 * i);
    // The product is taken before and after the preconditioner set-up and compared bit for bit.
    // The set-up works from the same dense genotyped block that the product needs, so a factor or
    // inverse written over it would show up here.
    s1mult_zhz(n, S, x.data(), y0.data());
    block_store blocks("blocks.tmp");
    s1pcg_set_precond(n, S, solveits, blocks);
    s1mult_zhz(n, S, x.data(), y1.data());
    EXPECT_EQ(y0, y1) << "the product changed with the set-up";
    std::vector<double> r(n);
    // adjold is the input of the preconditioner and adj2 its output. The input is filled once,
    // outside the repeat loop, so a first application that altered the residual or the stored
    // factors would make the second one fail.
    for (int i = 0; i < n; ++i) r[static_cast<size_t>(i)] = solveits.adjold(i + 1) = std::sin(1.0 + i);
    for (int rep = 0; rep < 2; ++rep) {  // every application the same
      s1pcg_apply(n, S, solveits, blocks);
      const Dense want = inverse_times(blocks_of(c.runs), r);
      double err = 0;
      for (int i = 1; i <= n; ++i) err = std::max(err, std::fabs(solveits.adj2(i) - want(i, 1)));
      EXPECT_LT(err, 1e-12) << "repeat " << rep;
    }
    // zhz_invert is false for diaggenos, and for genoblock when the sub-block order exceeds the
    // limit, as in 20 / 2 = 10 > 9. It is true for the remaining schemes, also for those that take
    // no dense genotyped block at all.
    EXPECT_EQ(singlestep.zhz_invert, !(std::string(c.scheme) == "diaggenos" || (std::string(c.scheme) == "genoblock" && 20 / c.ndensub > c.invert_limit)));
    // Puts back the value the other rows use, so a limit lowered to 19 or 9 does not stay behind
    // for later tests.
    s1_invert_limit() = 50000;
  }
}

// One PCG run. reset is the number of iterates between two recomputations of the residual from b -
// Ax; rows that leave it out get 75.
struct solve_case {
  const char* what;
  const char* scheme;
  int32_t ndensub;
  bool deflate;
  int32_t reset = 75;
};

TEST_F(S1Model, EverySchemeWithAndWithoutDeflationReachesTheDirectSolution) {
  const std::vector<solve_case> cases = {
      {"SSOR", "imprssor ", 1, false},       {"diagonals", "diagonals", 2, false},
      {"diagblock", "diagblock", 1, false},  {"diagblock, two sub-blocks", "diagblock", 2, false},
      {"genoblock", "genoblock", 2, false},  {"diaggenos", "diaggenos", 1, false},
      {"diagggrps", "diagggrps", 1, false},  {"diagonals deflated", "diagonals", 1, true},
      {"diagblock deflated", "diagblock", 1, true}, {"genoblock deflated", "genoblock", 2, true},
      {"diaggenos deflated", "diaggenos", 2, true}, {"diagggrps deflated", "diagggrps", 1, true},
      {"deflated, the residual recomputed every 2 iterates", "diagblock", 1, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    build(c.ndensub);
    const std::vector<double> want = cholmod();
    // The tolerances are set after restart() and build(), and are far tighter than the 1e-8 of the
    // check, so what is compared is the solution and not the stopping point.
    solveits.c_conver = 1e-14;
    solveits.d_conver = 1e-24;
    solveits.pcg_reset = c.reset;
    deflated.deflate = c.deflate;
    deflated.deflate_gen = c.deflate;
    // The 20 genotyped equations in chunks of 4 make 5 subdomains. The chunk size is set for the
    // rows without deflation too, where the switches are off and it must have no effect.
    deflated.nchunk_gen = 4;
    const std::vector<double> x = solve(c.scheme);
    EXPECT_TRUE(solveits.converged);
    EXPECT_LT(relative_error(x, want), 1e-8);
    if (c.deflate) {
      EXPECT_EQ(deflated.nsubdom, 7);  // fixed, remaining, 5 genotyped chunks
    }
  }
}

// Solves the same system with 1 and then 4 threads and compares for exact equality. This holds
// only as long as sums over equations are added up in an order that does not depend on the thread
// count; a plain parallel reduction could already change the last bits.
TEST_F(S1Model, DiagonalsGiveTheSameBitsForAnyThreadCount) {
  std::vector<double> x[2];
  const int keep = omp_get_max_threads();
  for (int k = 0; k < 2; ++k) {
    restart();
    build(2);
    deflated.deflate = deflated.deflate_gen = true;
    deflated.nchunk_gen = 4;
    omp_set_num_threads(k == 0 ? 1 : 4);
    x[k] = solve("diagonals");
  }
  // The thread count is a setting of the process, so it is put back before the check and later
  // tests run with the count they would have had.
  omp_set_num_threads(keep);
  EXPECT_EQ(x[0], x[1]);
}

// With b = 0 the starting residual is zero too, so a convergence ratio or step length would be
// 0/0. The solver has to report convergence at iterate 1 and return exact zeros, not NaN.
TEST_F(S1Model, ZeroRightHandSideGivesZeroSolutions) {
  for (const char* scheme : {"diagonals", "diagblock"}) {
    SCOPED_TRACE(scheme);
    restart();
    build(1, 3u, 0.0);
    const std::vector<double> x = solve(scheme);
    EXPECT_TRUE(solveits.converged);
    EXPECT_EQ(solveits.iter, 1);
    for (double v : x) EXPECT_EQ(v, 0.0);  // x[0] is 0 too
  }
}

TEST_F(S1Model, NotPositiveDefiniteStepStopsNamingTheIterate) {
  build(1);
  // an indefinite matrix with a positive diagonal: the first step is d'Ad < 0
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (i != j) C(i, j) = 0.0;
  // With x = 0 the first direction is b divided by the diagonals, so d'Ad = 1/c11 + 1/c22 -
  // 60/(c11 c22). For diagonals near 12 that is 0.17 - 0.42 = -0.25. The diagonals themselves stay
  // positive, so the preconditioner set-up accepts the matrix and the stop comes from the PCG.
  C(2, 1) = C(1, 2) = 30.0;
  b.assign(n, 0.0);
  b[0] = 1.0;
  b[1] = -1.0;
  whole = store_of(C, b);
  // whole has just been rebuilt from the changed C, so the run's store must be split again;
  // otherwise the solver would still see the matrix from build().
  split();
  EXPECT_STOP(solve("diagonals"), "S1STEP PCG: at iterate 1 the search direction gives d'Ad =");
}

// The limits are out of reach for 3 iterates, so the run ends on maxiter. It has to return
// normally with converged false, and iter is then one more than maxiter: 4 here, and 1 in the test
// with maxiter 0.
TEST_F(S1Model, NotConvergingIsNoError) {
  build(1);
  solveits.maxiter = 3;
  solveits.c_conver = 1e-30;
  solveits.d_conver = 0;
  solve("diagblock");
  EXPECT_FALSE(solveits.converged);
  EXPECT_EQ(solveits.iter, 4);
}

TEST_F(S1Model, SeveralSubBlocksWithANonPositiveDiagonalStopNamingTheEquation) {
  build(2);
  // Changed after build(), because the split fills zhzddd. With two sub-blocks diagblock uses only
  // the diagonals of the genotyped part, so a single zero there is enough to stop it. The message
  // must give the number in the whole system, not the position 3 within the sub-block.
  singlestep.zhzddd(3, 3, 2) = 0.0;  // equation 9 + 10 + 3
  singlestep.how_precond = "diagblock";
  block_store blocks("blocks.tmp");
  EXPECT_STOP(s1pcg_set_precond(n, S, solveits, blocks), "equation 22 of genotyped sub-block");
}

TEST_F(S1Model, DenseBlockNotPositiveDefiniteStopsWithDpotrf) {
  build(1);
  // A negative diagonal element rules out a Cholesky factor whatever the rest of the block holds.
  // genoblock factors the whole sub-block, so the failure comes from LAPACK and the stop names the
  // routine.
  singlestep.zhzddd(4, 4, 1) = -5.0;
  singlestep.how_precond = "genoblock";
  block_store blocks("blocks.tmp");
  EXPECT_STOP(s1pcg_set_precond(n, S, solveits, blocks), "DPOTRF");
}

// ------------------------------------------------------------ deflation

TEST_F(S1Model, CoarseMatricesAreZtAZAndAZ) {
  build(1);
  deflated.deflate = deflated.deflate_gen = true;
  // The chunk size does not divide 20, so the last chunk holds only equations 28 and 29. With the
  // fixed and the remaining equations this gives 2 + 4 = 6 subdomains.
  deflated.nchunk_gen = 6;  // 20 genotyped equations: 6, 6, 6, 2
  s1deflate_prep(n, S);
  const int32_t m = deflated.nsubdom;
  ASSERT_EQ(m, 6);
  const std::vector<int32_t>& dom = s1deflate_domains();
  // Z has one column per subdomain with a 1 for each equation in it. The domain numbers count from
  // 0 and a negative one marks an equation in no subdomain, which leaves its row of Z zero.
  Dense Z(n, m);
  for (int e = 1; e <= n; ++e)
    if (dom[static_cast<size_t>(e - 1)] >= 0) Z(e, dom[static_cast<size_t>(e - 1)] + 1) = 1.0;
  // the genotyped chunks, the last one shorter
  EXPECT_EQ(dom[9], 2);
  // Vector index 27 is equation 28, the 19th genotyped one: 18 / 6 = 3, the fourth chunk, and 2 +
  // 3 = 5. Index 26 is the 18th: 17 / 6 = 2, which gives subdomain 4.
  EXPECT_EQ(dom[27], 5);
  EXPECT_EQ(dom[28], 5);
  EXPECT_EQ(dom[26], 4);
  // cs holds the product AZ, whereas scs holds the inverse of E = Z'AZ and not E itself, so the
  // check below compares scs with Ei.
  const Dense CS = C * Z, E = transpose(Z) * CS;
  const Dense Ei = spd_inverse(E);
  for (int e = 1; e <= n; ++e)
    for (int j = 1; j <= m; ++j) EXPECT_NEAR(deflated.cs(e, j), CS(e, j), 1e-12);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) EXPECT_NEAR(deflated.scs(i, j), Ei(i, j), 1e-12 * std::fabs(Ei(1, 1)) * 10);
  // after the final correction Z'(b - Ax) = 0, whatever x
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(3.0 * i);
  // Corrects x in place. Adding Z E^-1 Z'(b - Ax) makes the new residual sum to zero over every
  // subdomain, because Z'AZ E^-1 is the identity; the starting x can therefore be arbitrary.
  s1trans_deflsol(n, b.data(), x.data());
  std::vector<double> ax(n), u(m);
  s1mult_zhz(n, S, x.data(), ax.data());
  for (int i = 0; i < n; ++i) ax[static_cast<size_t>(i)] = b[static_cast<size_t>(i)] - ax[static_cast<size_t>(i)];
  // Forms Z'v, the sum of a vector over the equations of each subdomain, here of the residual b -
  // Ax.
  s1mult_deflsp(n, ax.data(), u.data());
  for (int j = 0; j < m; ++j) EXPECT_NEAR(u[static_cast<size_t>(j)], 0.0, 1e-12) << "subdomain " << j + 1;
  // the projection: Z'P v = 0 for every v... P v = v - AZ E^-1 Z'v
  std::vector<double> pv(n), zt(m);
  // Applies the projection to the x left by the correction above, used here just as some vector v.
  // The loops below work out the same product element by element from CS, Ei and Z.
  s1mult_deflpsi(n, x.data(), pv.data());
  for (int e = 1; e <= n; ++e) {
    double want = x[static_cast<size_t>(e - 1)];
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j)
        for (int f = 1; f <= n; ++f) want -= CS(e, i) * Ei(i, j) * Z(f, j) * x[static_cast<size_t>(f - 1)];
    EXPECT_NEAR(pv[static_cast<size_t>(e - 1)], want, 1e-12);
  }
}

TEST_F(S1Model, NoIterateGivesTheCoarseCorrectionAlone) {
  build(1);
  // The two basic subdomains exist without a class option: equations 1..5 and everything after
  // them.
  deflated.deflate = true;  // no class option: fixed and remaining
  solveits.maxiter = 0;
  const std::vector<double> x = solve("diagonals");
  EXPECT_EQ(deflated.nsubdom, 2);
  EXPECT_EQ(solveits.iter, 1);
  // x = Z E^-1 Z'b, Z the indicators of 1..5 and 6..39
  Dense Z(n, 2);
  for (int e = 1; e <= n; ++e) Z(e, e <= 5 ? 1 : 2) = 1.0;
  const Dense E = transpose(Z) * C * Z, Ei = spd_inverse(E);
  double zb[2] = {0, 0};
  for (int e = 1; e <= n; ++e) zb[e <= 5 ? 0 : 1] += b[static_cast<size_t>(e - 1)];
  for (int e = 1; e <= n; ++e) {
    const int j = e <= 5 ? 1 : 2;
    // Within a subdomain the solutions are all equal, since Z spreads one coarse value over its
    // equations. The index is e and not e - 1 because solve() puts an unused element in front.
    EXPECT_NEAR(x[static_cast<size_t>(e)], Ei(j, 1) * zb[0] + Ei(j, 2) * zb[1], 1e-13);
  }
}

// One row of the subdomain counts. A chunk size of -9 asks for a single chunk over the class, one
// per trait for the groups, and the set-up stores the real size in its place.
struct count_case {
  const char* what;
  bool gg, nrm, gen;
  int32_t chunk_gg, chunk_nrm, chunk_gen;
  int32_t nsubdom;
  int32_t stored_gg, stored_nrm, stored_gen;  // the chunk sizes after the set-up
};

// The subdomains of a model of 3 fixed equations, 10 groups with 2 traits
// (4..23) and an animal effect of 30 animals with 2 traits (24..83), the
// first 8 genotyped (24..39), on the identity matrix.
class S1Subdomains : public TvnTest {
 protected:
  // 3 fixed + 10 groups x 2 traits + 30 animals x 2 traits = 83. As in the other layout, the
  // starts 3 and 23 are the equations before the first of their effect.
  static constexpr int32_t n = 83;
  void layout() {
    numbers.krand = 2;
    numbers.nanim = 30;
    model.kovrnd.alloc(2);
    model.krfit.alloc(2);
    mudmap.rn_start.alloc(2);
    model.kovrnd(1) = "GIN";
    model.kovrnd(2) = "IDE";
    model.krfit(1) = model.krfit(2) = 2;
    mudmap.rn_start(1) = 23;
    mudmap.rn_start(2) = 3;
    auto& gg = geneticgroups;
    gg.gengroups = true;
    gg.krndggrp = 2;
    gg.kghg1 = 4;
    gg.kghg2 = 23;
    auto& ss = singlestep;
    ss.krndgin = 1;
    ss.nanim22 = 8;
    ss.kkstart = 23;
    ss.kkeqns = 16;
    ss.kkend = 39;
    Dense I = Dense::identity(n);
    A = store_of(I, std::vector<double>(n, 1.0));
  }
  px_lnklst_t A;
};

TEST_F(S1Subdomains, CountsOfTheClassOptions) {
  // Groups are cut by level within a trait: 10 groups in chunks of 4 are 4, 4, 2, so 3 x 2 traits
  // = 6. The animal effect is cut by equation across traits: 60 in chunks of 25 are 25, 25, 10.
  // Genotyped chunks of 5 over 16 equations are 5, 5, 5, 1. When groups and the whole animal
  // effect are both deflated, nothing is left for the remaining subdomain, so the count starts
  // from 1.
  const std::vector<count_case> cases = {
      {"no class option: fixed and remaining", false, false, false, 0, 0, 0, 2, 0, 0, 0},
      {"10 groups, 2 traits, chunks of 4: 6 group subdomains", true, false, false, 4, 0, 0, 2 + 6, 4, 0, 0},
      {"-9: one per trait, stored back as the groups", true, false, false, -9, 0, 0, 2 + 2, 10, 0, 0},
      {"groups in chunks larger than the class: one per trait", true, false, false, 50, 0, 0, 2 + 2, 50, 0, 0},
      {"animal effect in chunks of 25: 60 equations, the last 10", false, true, false, 0, 25, 0, 2 + 3, 0, 25, 0},
      {"animal effect -9: one, stored as 60", false, true, false, 0, -9, 0, 2 + 1, 0, 60, 0},
      {"genotyped chunks of 5 (16 equations)", false, false, true, 0, 0, 5, 2 + 4, 0, 0, 5},
      {"genotyped -9 stored as 16", false, false, true, 0, 0, -9, 2 + 1, 0, 0, 16},
      {"groups and the animal effect: no remaining subdomain", true, true, false, 10, 30, 0, 1 + 2 + 2, 10, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    layout();
    s1_store_t S{A, {}};
    auto& d = deflated;
    d.deflate = true;
    d.deflate_gg = c.gg;
    d.deflate_nrm = c.nrm;
    d.deflate_gen = c.gen;
    d.nchunk_gg = c.chunk_gg;
    d.nchunk_nrm = c.chunk_nrm;
    d.nchunk_gen = c.chunk_gen;
    // Besides numbering the subdomains, the set-up replaces each -9 by the size it stands for, and
    // the stored sizes are checked below. On the identity the diagonal of scs is 1 / size, so a
    // subdomain without equations could not give a positive value there.
    s1deflate_prep(n, S);
    EXPECT_EQ(d.nsubdom, c.nsubdom);
    EXPECT_EQ(d.nchunk_gg, c.stored_gg);
    EXPECT_EQ(d.nchunk_nrm, c.stored_nrm);
    EXPECT_EQ(d.nchunk_gen, c.stored_gen);
    // every subdomain holds an equation; on the identity E is their sizes
    for (int j = 1; j <= d.nsubdom; ++j) EXPECT_GT(d.scs(j, j), 0.0) << "subdomain " << j;
  }
  // the group chunks of trait 1 and 2 alternate over the equations
  restart();
  layout();
  s1_store_t S{A, {}};
  deflated.deflate = deflated.deflate_gg = true;
  deflated.nchunk_gg = 4;
  s1deflate_prep(n, S);
  const auto& dom = s1deflate_domains();
  // Subdomains 0 and 1 are the fixed and remaining equations, 2..4 the chunks of trait 1 and 5..7
  // those of trait 2. Group g and trait t fall in 2 + 3(t - 1) + (g - 1) / 4: group 10 of trait 2
  // gives 2 + 3 + 2 = 7.
  EXPECT_EQ(dom[3], 2);   // equation 4: group 1, trait 1
  EXPECT_EQ(dom[4], 5);   // equation 5: group 1, trait 2
  EXPECT_EQ(dom[21], 4);  // equation 22: group 10, trait 1
  EXPECT_EQ(dom[22], 7);  // equation 23: group 10, trait 2
  EXPECT_NE(screen_text().find(ff("set", 4, 5, 9, 10, 1, n, 4)), std::string::npos) << screen_text();
}

TEST_F(S1Subdomains, GenotypedWithAnimalChunksStops) {
  layout();
  s1_store_t S{A, {}};
  // The genotyped equations 24..39 are part of the animal effect 24..83, so with both options they
  // would belong to two subdomains at once, while the domain vector holds one number per equation.
  deflated.deflate = deflated.deflate_gen = deflated.deflate_nrm = true;
  deflated.nchunk_gen = deflated.nchunk_nrm = 10;
  EXPECT_STOP(s1deflate_prep(n, S), "deflate_gen & deflate_nrm are incompatible");
}

TEST_F(S1Subdomains, ZeroedOutSubdomainTakesTheGeneralisedInverse) {
  layout();
  // With the identity matrix a zero diagonal empties the whole row. E becomes diag(0, 80) with
  // rank 1, and its generalised inverse diag(0, 1/80); an ordinary inverse would divide by zero.
  for (int i = 1; i <= 3; ++i) A.zdia(i) = 0.0;  // the fixed equations emptied by constraints
  s1_store_t S{A, {}};
  deflated.deflate = true;
  s1deflate_prep(n, S);
  ASSERT_EQ(deflated.nsubdom, 2);
  EXPECT_NE(screen_text().find(ff("SCS", 2, "rank", 1)), std::string::npos) << screen_text();
  EXPECT_EQ(deflated.scs(1, 1), 0.0);
  EXPECT_NEAR(deflated.scs(2, 2), 1.0 / 80, 1e-14);
}

// A chain of equations whose smooth vectors are nearly singular: the
// second differences plus a small ridge, one fixed equation in front, the
// rest one random effect. Chunks of the animal effect catch the smooth
// vectors, so deflation saves iterates.
TEST_F(S1Subdomains, DeflationSavesIteratesWhereItMatters) {
  // One fixed equation and 200 animal equations, which chunks of 10 cut into 20 subdomains.
  const int32_t nn = 201;
  Dense T(nn);
  for (int i = 1; i <= nn; ++i) {
    // The smallest eigenvalue is about 0.00024 + 0.001 and the largest about 4, a condition number
    // over 3000. The diagonal is constant, so the diagonal preconditioner only rescales the matrix
    // and leaves the slow smooth vectors to the deflation.
    T(i, i) = 2.0 + 1e-3;
    if (i > 1) T(i, i - 1) = T(i - 1, i) = -1.0;
  }
  std::vector<double> rhs(nn);
  for (int i = 0; i < nn; ++i) rhs[static_cast<size_t>(i)] = std::sin(0.05 * i) + 0.1 * std::cos(1.3 * i);
  const px_lnklst_t W = store_of(T, rhs);
  const std::vector<double> want = cholmod_solution(W, nn);
  int32_t iters[2] = {0, 0};
  for (bool defl : {false, true}) {
    restart();
    numbers.krand = 1;
    numbers.nanim = nn - 1;
    model.kovrnd.alloc(1);
    model.krfit.alloc(1);
    levels.rn_nlev.alloc(1);
    mudmap.rn_start.alloc(1);
    model.kovrnd(1) = "NRM";
    model.krfit(1) = 1;
    levels.rn_nlev(1) = nn - 1;
    mudmap.rn_start(1) = 1;
    singlestep.krndgin = 1;
    // Both runs start from a fresh copy of W, so they differ in the deflation switch alone. This
    // model has no genotyped equations, hence no dense block to allocate and no split.
    px_lnklst = W;
    s1_store_t S{px_lnklst, {}};
    solveits.diainv.alloc(nn);
    solveits.prniter = 0;
    solveits.c_conver = 1e-14;
    solveits.d_conver = 1e-24;
    deflated.deflate = deflated.deflate_nrm = defl;
    deflated.nchunk_nrm = 10;
    singlestep.how_precond = "diagonals";
    Vec<double> x(nn);
    x.fill(0.0);
    s1pcg_blox(nn, S, solveits, x);
    EXPECT_TRUE(solveits.converged);
    std::vector<double> got(1, 0.0);
    got.insert(got.end(), x.data(), x.data() + nn);
    EXPECT_LT(relative_error(got, want), 1e-8);
    // The bool serves as the index: 0 is the run without deflation, 1 the run with it. Both had to
    // reach the direct solution above, so a lower count cannot come from stopping early.
    iters[defl] = solveits.iter;
  }
  EXPECT_LT(iters[1], iters[0] / 2) << iters[0] << " " << iters[1];
}

// ------------------------------------------------------------ level blocks

class S1LevelBlocks : public TvnTest {
 protected:
  // A block of order m (equations 2..m+1 of a store of m+2) from B, with
  // couplings outside it that the block must not take.
  void store(const Dense& B) {
    m_ = B.rows();
    const int nn = m_ + 2;
    Dense C(nn);
    for (int i = 1; i <= m_; ++i)
      for (int j = 1; j <= m_; ++j) C(i + 1, j + 1) = B(i, j);
    // For m = 3 the store has 5 equations and the block is 2..4; equation 2 is coupled to 1 and
    // equation 3 to 5. A set-up that reads beyond the block would take in 0.3 or -0.2 and miss the
    // dense inverse.
    C(1, 1) = C(nn, nn) = 5.0;
    C(2, 1) = C(1, 2) = 0.3;
    C(nn, 3) = C(3, nn) = -0.2;
    A = store_of(C, std::vector<double>(nn, 0.0));
    solveits.diainv.alloc(nn);
    solveits.diaopt.alloc(4);
    solveits.diaopt.fill(false);
    solveits.adjold.alloc(nn);
    solveits.adj2.alloc(nn);
    // Room for a packed triangle, 25 x 26 / 2 = 325 elements for order 25, in each of 4 columns,
    // of which one block is used. The product is formed in 64 bits.
    singlestep.hhblox.alloc(int64_t{m_} * (m_ + 1) / 2, 4);
    singlestep.hhblox.fill(0.0);
  }
  // z = (block)^-1 r over the block's equations (block number 1).
  std::vector<double> apply(const std::vector<double>& r) {
    for (int i = 0; i < m_; ++i) solveits.adjold(i + 2) = r[static_cast<size_t>(i)];
    // Set-up and application both find their block by counting calls in ncall. It is zeroed before
    // each of them so that the application reads the block the set-up has stored.
    solveits.ncall = 0;
    // ieq goes in as the equation before the block and comes back as the block's last one, ready
    // for the next block: 1 becomes m + 1.
    int32_t ieq = 1;
    s1mult_block(ieq, m_, solveits);
    EXPECT_EQ(ieq, m_ + 1);
    return std::vector<double>(&solveits.adj2(2), &solveits.adj2(2) + m_);
  }
  // Builds the preconditioner block from the store, so store() must come first and apply() after.
  // donly asks for the diagonals even if the block has couplings.
  void set_up(bool donly = false) {
    solveits.ncall = 0;
    int32_t ieq = 1;
    s1diag_block(ieq, m_, donly, A, solveits);
    EXPECT_EQ(ieq, m_ + 1);
  }
  static Dense spd(int m, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    Dense B(m);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j < i; ++j) B(i, j) = B(j, i) = 0.3 * u(g);
    // In a row of order 26 the off-diagonals add up to about 25 x 0.15 = 3.75, well below the
    // smallest diagonal of 7.
    for (int i = 1; i <= m; ++i) B(i, i) = 8.0 + u(g);
    return B;
  }
  int m_ = 0;
  px_lnklst_t A;
};

// Order 25 is the last one kept as an explicit packed inverse and 26 the first kept as a factor.
// Both have to give the same z within 1e-13, so the switch must not be visible in the result.
TEST_F(S1LevelBlocks, Order25PackedInverseAnd26FactorGiveTheDenseInverse) {
  for (int m : {25, 26}) {
    SCOPED_TRACE(m);
    restart();
    const Dense B = spd(m, 11u + m);
    store(B);
    set_up();
    EXPECT_TRUE(solveits.diaopt(1));
    std::vector<double> r(m);
    for (int i = 0; i < m; ++i) r[static_cast<size_t>(i)] = std::cos(2.0 * i);
    const std::vector<double> z = apply(r);
    const Dense want = inverse_times(B, r);
    for (int i = 1; i <= m; ++i) EXPECT_NEAR(z[static_cast<size_t>(i - 1)], want(i, 1), 1e-13);
  }
}

TEST_F(S1LevelBlocks, SingularBlockKeepsAGeneralisedInverse) {
  for (int m : {3, 25}) {
    SCOPED_TRACE(m);
    restart();
    // B = V V' of rank m - 1
    std::mt19937 g(5u);
    std::uniform_real_distribution<double> u(-1, 1);
    Dense V(m, m - 1);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j < m; ++j) V(i, j) = u(g);
    const Dense B = V * transpose(V);
    store(B);
    set_up();
    Dense G(m);
    // Applying the block to the unit vectors one after the other returns the columns of the
    // inverse it holds, whatever form it is stored in.
    for (int j = 1; j <= m; ++j) {
      std::vector<double> e(m, 0.0);
      e[static_cast<size_t>(j - 1)] = 1.0;
      const std::vector<double> z = apply(e);
      for (int i = 1; i <= m; ++i) G(i, j) = z[static_cast<size_t>(i - 1)];
    }
    // B G B = B is what defines a generalised inverse. G itself is not unique for a singular B, so
    // comparing it with one particular inverse could fail for a correct result.
    const Dense BGB = B * G * B;
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j) EXPECT_NEAR(BGB(i, j), B(i, j), 1e-8 * (1 + norm(B)));
  }
}

TEST_F(S1LevelBlocks, IndefiniteBlockAbove25StopsWithDpftrf) {
  Dense B = spd(26, 4u);
  // A negative diagonal makes the block indefinite. Above order 25 the block is factored, and a
  // failed factorisation ends the run instead of falling back on a generalised inverse.
  B(7, 7) = -3.0;
  store(B);
  EXPECT_STOP(set_up(), "DPFTRF");
}

TEST_F(S1LevelBlocks, SwitchOrderIsASeam) {
  // with fac3min lowered, an order-3 block takes the factor path
  singlestep.fac3min = 2;
  const Dense B = spd(3, 9u);
  store(B);
  set_up();
  const std::vector<double> r = {1.0, -2.0, 0.5};
  const std::vector<double> z = apply(r);
  const Dense want = inverse_times(B, r);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(z[static_cast<size_t>(i - 1)], want(i, 1), 1e-14);
}

TEST_F(S1LevelBlocks, OrderOneZeroDiagonalAndDiagonalsOnly) {
  // A single equation with a zero diagonal gets a warning naming equation 2, its number in the
  // store, and a solution of 0 in place of a division by zero.
  store(Dense{{0.0}});
  set_up();
  EXPECT_NE(screen_text().find(ff("zero diag ?", 2, 0.0)), std::string::npos) << screen_text();
  EXPECT_EQ(apply({3.0})[0], 0.0);
  // "--donly": a coupled block is taken by its diagonal
  restart();
  const Dense B = spd(4, 2u);
  store(B);
  set_up(true);
  // diaopt is false when the block is held as plain diagonals, true when it is held as a dense
  // inverse or factor. Here donly forces it although B has couplings, so z is r divided by the
  // diagonal.
  EXPECT_FALSE(solveits.diaopt(1));
  const std::vector<double> z = apply({1.0, 2.0, 3.0, 4.0});
  for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(z[static_cast<size_t>(i - 1)], i / B(i, i));
  // an uncoupled block: a diagonal however small in its unit is inverted,
  // a zero one gives 0, silently
  for (const auto& [d, want] : std::vector<std::pair<double, double>>{{1e-7, 1e7}, {1e-12, 1e12}, {0.0, 0.0}}) {
    SCOPED_TRACE(d);
    restart();
    store(Dense{{4.0, 0.0}, {0.0, d}});
    set_up();
    EXPECT_FALSE(solveits.diaopt(1));
    const std::vector<double> y = apply({1.0, 1.0});
    EXPECT_DOUBLE_EQ(y[0], 0.25);
    EXPECT_DOUBLE_EQ(y[1], want);
    EXPECT_EQ(screen_text(), "");
  }
}

// ------------------------------------------------------------ whole runs

class S1BlockRun : public SolvitTest {
 protected:
  // The run of the 30-animal model with these options and parameter-file
  // lines up to its solutions; the direct solve of the same equations in
  // the iterative run's numbering.
  void run(const std::string& option, const std::string& extra) {
    prepare(s1_model(), {"--solvit12", "--threads1"});
    assemble();
    // The direct solution is taken before restart(), which clears the way for the iterative run;
    // want_ is a member of the fixture and outlives it.
    want_ = cholmod_solution(store_, n_);
    restart();
    start_run(s1_model(extra), {option, "--threads1"});
    // The passes have to run in this order, the first one setting nequ for the later steps. The
    // tighter limits are set after them, directly before the PCG reads them.
    s1step_prepare();
    int32_t nequ = 0;
    s1step_1stpass(nequ);
    s1step_2ndpass(nequ);
    s1step_3rdpass(nequ);
    solveits.c_conver = 1e-16;
    solveits.d_conver = 1e-24;
    s1step_pcg(nequ);
  }
  double error() const {
    std::vector<double> x(want_.size(), 0.0);
    // The solutions are stored in a different order from the equations 1..n_. ieqnew(i) gives the
    // place of equation i; without it the comparison would pair unrelated equations.
    for (int i = 1; i <= n_; ++i) x[static_cast<size_t>(i)] = solutions.solns(orders.ieqnew(i));
    return relative_error(x, want_);
  }
  std::vector<double> want_;
};

TEST_F(S1BlockRun, EveryOptionLetterSolvesTheRun) {
  for (const char* opt : {"--s1stepa", "--s1stepB", "--s1stepc", "--s1stepd", "--s1stepe"}) {
    SCOPED_TRACE(opt);
    // A stop inside the run is thrown as tavrin_exit. Catching it lets the failure show the screen
    // text with the program's own message, and FAIL also leaves the test, so the later letters are
    // then not tried.
    try {
      restart();
      run(opt, "");
    } catch (const tavrin_exit&) {
      FAIL() << screen_text();
    }
    EXPECT_TRUE(solveits.converged);
    EXPECT_LT(error(), 1e-8);
    EXPECT_NE(screen_text().find("no. of iterates carried out"), std::string::npos);
    EXPECT_NE(screen_text().find("S1STEP: star preconditioner at -  cpu"), std::string::npos);
    // The deflation record belongs to deflated runs only, so a plain run must not create the file.
    EXPECT_FALSE(std::filesystem::exists(dir() / "DEFL.dat"));
  }
}

TEST_F(S1BlockRun, DeflatedRunAppendsOneLineToEachRecord) {
  try {
    // The file exists before the run, so a run that overwrote it instead of appending would lose
    // this line and fail the count of 2 below.
    write_file(dir() / "DEFL.dat", "old line\n");
    run("--s1stepb", "SPECIAL\n  S1STEP DEFLATEGEN 3\nEND\n");
  } catch (const tavrin_exit&) {
    FAIL() << screen_text();
  }
  EXPECT_TRUE(solveits.converged);
  EXPECT_LT(error(), 1e-8);
  // fixed effects, the remaining equations, 8 genotyped in chunks of 3
  EXPECT_EQ(deflated.nsubdom, 5);
  const std::string screen = screen_text();
  EXPECT_NE(screen.find("Begin deflate-prep  sys-time"), std::string::npos) << screen;
  EXPECT_NE(screen.find("End deflate-prep  sys-time"), std::string::npos);
  EXPECT_NE(screen.find(" " + padto("... No. of deflation subdomains", 50) + "=" + fmt_i(5, 13)), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Deflation of PCG-GENO (T/F, Chunk size)    = T"), std::string::npos);
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  const std::vector<std::string> dat = lines_of(read_file(dir() / "DEFL.dat"));
  ASSERT_EQ(dat.size(), 2u);
  EXPECT_EQ(dat[0], "old line");
  const std::string& d = dat[1];
  // The record has fixed columns: the 9 characters of the scheme name start at 68, and 68 + 9 =
  // 77. A changed field width moves every offset after it.
  ASSERT_EQ(d.size(), 77u) << d;
  EXPECT_EQ(d.substr(0, 5), fmt_i(0, 5));    // nchunk_gg
  EXPECT_EQ(d.substr(11, 6), fmt_i(3, 6));   // nchunk_gen
  EXPECT_EQ(d.substr(17, 6), fmt_i(5, 6));   // subdomains
  EXPECT_EQ(d.substr(23, 6), fmt_i(solveits.iter, 6));
  EXPECT_EQ(d.substr(68), "diagblock");
  const std::vector<std::string> tex = lines_of(read_file(dir() / "DEFL.tex"));
  ASSERT_EQ(tex.size(), 1u);
  const std::string& t = tex[0];
  // The table row ends in two backslashes, a blank and the scheme name behind a percent sign, 13
  // characters from offset 61, which makes 74. In LaTeX that name is a comment and is not printed.
  ASSERT_EQ(t.size(), 74u) << t;
  EXPECT_EQ(t.substr(5, 8), "&" + fmt_i(5, 6) + "&");
  EXPECT_EQ(t.substr(61), "\\\\ %diagblock");
}

}  // namespace
}  // namespace tvn::test
