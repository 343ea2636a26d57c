// The maximisation cycle: degrees of freedom, the rules of its loops, the
// recovery of known matrices and the best point it writes.
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/freeread.h"
#include "pool_fixture.h"

namespace tvn::test {
namespace {

class PoolCycle : public PoolTest {
 protected:
  // A residual-only model of 3 traits whose traits 2 and 3 have no records
  // in common (their covariance is held at zero), and one part of all three.
  void residual_with_a_pair_held_at_zero();
};

const Dense kR3 = sym(3, {4.0, 1.0, 0.5, 3.0, 0.8, 2.5});
const Dense kG3 = sym(3, {2.0, 0.6, -0.3, 1.5, 0.2, 1.2});
// A start with every covariance free: a residual covariance that starts at
// 0 is held there.
const Dense kStart = sym(3, {1.0, 0.1, 0.1, 1.0, 0.1, 1.0});

struct DfCase {
  const char* design;
  int lsire, ldam, lpro;
  std::vector<double> dfvec;
  double dfw;
};

TEST_F(PoolCycle, DegreesOfFreedomOfTheDesigns) {
  const DfCase cases[] = {{"pathalf", 10, 1, 4, {30, 9}, 30},
                          {"fullsib", 10, 5, 4, {150, 40, 9}, 150},
                          {"family7", 5, 1, 1, {4}, -1},
                          {"userdef", 1, 1, 1, {1}, -1},
                          {"nonenon", 1, 1, 1, {1}, -1}};
  for (const auto& c : cases) {
    plpool.pseudoped = c.design;
    plpool.lsire = c.lsire, plpool.ldam = c.ldam, plpool.lpro = c.lpro;
    pool_dfs();
    EXPECT_EQ(plpool.dfw, c.dfw) << c.design;
    EXPECT_EQ(plpool.dfb, c.dfvec.back()) << c.design;
    for (size_t l = 0; l < c.dfvec.size(); ++l) EXPECT_EQ(plpool.dfvec(l + 1), c.dfvec[l]) << c.design << l;
    if (c.dfvec.size() == 3) {
      EXPECT_EQ(plpool.dfc, 40.0);
    }
  }
  plpool.pseudoped = "halfsib";
  EXPECT_STOP(pool_dfs(), "pseudoped halfsib");
}

TEST_F(PoolCycle, DesignsThatLeaveAMatrixUnestimatedAreRefused) {
  model_of({kR3, kG3, kG3});
  plpool.pseudoped = "family7";
  plpool.igen = 1;
  family_tables({Table::identity(7), Table::identity(7), Table::identity(7)}, {0, 1, 0});
  EXPECT_STOP(check_pool_setup(), "\"effect2\" has no coefficients in the pseudo family");
  restart();
  model_of({kR3, kG3});
  plpool.igen = -1;
  EXPECT_STOP(check_pool_setup(), "POOL: pseudo pedigree \"pathalf\" needs a genetic covariance matrix");
}

// Pooling the bivariate parts (1,2), (1,3), (2,3) cut from known 3 x 3
// matrices gives the matrices back.
TEST_F(PoolCycle, BivariatePartsPoolBackToTheMatricesTheyWereCutFrom) {
  model_of({kStart, kStart});
  set_parts({cut({kR3, kG3}, {1, 2}), cut({kR3, kG3}, {1, 3}, 2.0), cut({kR3, kG3}, {2, 3})});
  get_partests(10);
  const auto m = matrices_of({estimates.parvec.begin(), estimates.parvec.end()});
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_NEAR(m[0](i, j), kR3(i, j), 1e-4) << i << j;
      EXPECT_NEAR(m[1](i, j), kG3(i, j), 1e-4) << i << j;
    }
  EXPECT_NE(screen_text().find(" POOL converged: log like"), std::string::npos);
  EXPECT_NE(screen_text().find("Loop no.     2   MSCORE"), std::string::npos) << screen_text();
  EXPECT_TRUE(std::filesystem::exists("PoolBestPoint"));
}

TEST_F(PoolCycle, OneParameterPoolsToTheWeightedMeanAndEndsNormally) {
  model_of({Dense{{1.0}}});
  set_parts({{{1}, {Dense{{2.0}}}, 1.0}, {{1}, {Dense{{3.0}}}, 3.0}});
  get_partests(10);
  EXPECT_NEAR(estimates.parvec(1) * estimates.parvec(1), 2.75, 1e-6);
  EXPECT_EQ(screen_text().find("Invalid polytope"), std::string::npos);
  EXPECT_NE(screen_text().find(" POOL converged: log like"), std::string::npos);
}

// A penalised run searches without scoring: a covariance that starts at 0
// must still reach its optimum (the penalty, with a factor of 0, adds nothing).
TEST_F(PoolCycle, ACovarianceStartedAtZeroMovesToItsOptimum) {
  const Dense r = sym(2, {2.0, 0.3, 1.5}), g = sym(2, {1.0, 0.5, 0.8});
  model_of({sym(2, {1.5, 0.2, 1.2}), sym(2, {0.8, 0.0, 0.6})});
  set_parts({cut({r, g}, {1, 2})});
  options.penalize = true;
  penalties.penchoice = "CANEIG";
  penalties.pen_form = "ORIGINAL";
  penalties.ptune = 0.0;
  get_partests(10);
  const auto m = matrices_of({estimates.parvec.begin(), estimates.parvec.end()});
  EXPECT_NEAR(m[1](1, 2), 0.5, 1e-2);
  EXPECT_NEAR(m[0](1, 2), 0.3, 1e-2);
  EXPECT_EQ(screen_text().find("MSCORE"), std::string::npos);
}

// Loop number and search of every progress line, and the highest Powell
// iteration printed before each.
struct Loops {
  std::vector<std::pair<int, std::string>> lines;
  std::vector<int> powell_its;  // per "POWELL" line
};
Loops loops_of(const std::string& screen) {
  Loops out;
  std::istringstream in(screen);
  std::string l;
  int its = 0;
  while (std::getline(in, l)) {
    if (l.rfind(" IT=", 0) == 0) its = std::max(its, std::stoi(l.substr(4, 5)));
    const size_t at = l.find("Loop no.");
    if (at == std::string::npos) continue;
    std::istringstream w(l.substr(at + 8));
    int loop = 0;
    std::string search;
    w >> loop >> search;
    out.lines.emplace_back(loop, search);
    if (search == "POWELL") out.powell_its.push_back(its);
    its = 0;
  }
  return out;
}

TEST_F(PoolCycle, LoopRulesScoringPowellLimitsAndTwelveLoops) {
  for (const bool penalised : {false, true}) {
    restart();
    options.details = true;
    model_of({kStart, kStart});
    set_parts({cut({kR3, kG3}, {1, 2}), cut({kR3, kG3}, {1, 3}), cut({kR3, kG3}, {2, 3})});
    plpool.part_deltal = -1.0;  // never met
    options.penalize = penalised;
    penalties.penchoice = "CANEIG";
    penalties.pen_form = "ORIGINAL";
    penalties.ptune = 0.0;
    get_partests(10);
    const Loops lp = loops_of(screen_text());
    int scoring = 0, last = 0;
    for (const auto& [loop, search] : lp.lines) {
      last = std::max(last, loop);
      if (search == "MSCORE") {
        ++scoring;
        EXPECT_LE(loop, 3);
      }
    }
    EXPECT_EQ(scoring, penalised ? 0 : 3);
    EXPECT_EQ(last, 12);
    ASSERT_EQ(lp.powell_its.size(), 12u);
    for (size_t l = 0; l < lp.powell_its.size(); ++l)
      EXPECT_LE(lp.powell_its[l], !penalised && l < 3 ? 5 : 3) << penalised << " loop " << l + 1;
    // from the start the first Powell search of a penalised run
    // uses all its iterations
    if (penalised) {
      EXPECT_EQ(lp.powell_its[0], 3);
    }
    EXPECT_NE(screen_text().find(" POOL not converged after 12 loops: log like"), std::string::npos);
    EXPECT_EQ(screen_text().find("POOL converged"), std::string::npos);
  }
}

void PoolCycle::residual_with_a_pair_held_at_zero() {
  combinations.pairs.alloc(3, 3);
  combinations.pairs.fill(1);
  combinations.pairs(3, 2) = 0;
  model_of({kStart});
  set_parts({cut({kR3}, {1, 2, 3})});
}

TEST_F(PoolCycle, TheBestPointIsWrittenWithItsOwnLogLikelihood) {
  // residual covariance of traits 2 and 3 held at zero: the searches move it
  // off zero and every projection puts it back
  residual_with_a_pair_held_at_zero();
  get_partests(10);
  std::vector<double> x(estimates.parbest.begin(), estimates.parbest.end());
  double f = 0, l = 0;
  part_like(estimates.nparm, x.data(), f, l);
  EXPECT_EQ(l, estimates.xbest);
  LineReader in;
  ASSERT_EQ(in.open("PoolBestPoint"), 0);
  std::string line;
  ASSERT_TRUE(in.next(line));
  FreeReader r(line);
  double written = 0;
  ASSERT_EQ(r.next(written), ReadStatus::ok);
  EXPECT_EQ(written, l);
  std::vector<double> cov(6);
  ASSERT_TRUE(read_item(in, line, cov.data(), 6));
  EXPECT_NEAR(cov[4], 0.0, 1e-12);  // element (2,3) of the upper triangle
}

TEST_F(PoolCycle, NoValidPointStopsWithoutABestPoint) {
  // a start below the eigenvalue floor whose projection, with the residual
  // covariance of traits 2 and 3 held at zero, is still below it
  residual_with_a_pair_held_at_zero();
  plpool.part_small = 0.5;
  const Dense l = cholesky(sym(3, {1.0, 0.9, 0.9, 1.0, 0.9, 1.0}));
  const double x[] = {l(1, 1), l(2, 1), l(3, 1), l(2, 2), l(3, 2), l(3, 3)};
  for (int i = 1; i <= 6; ++i) estimates.parvec(i) = x[i - 1];
  options.penalize = true;
  penalties.penchoice = "COVARM";
  penalties.ptune = 0.0;
  EXPECT_STOP(get_partests(10), "POOL: no valid point found");
  EXPECT_FALSE(std::filesystem::exists("PoolBestPoint"));
}

}  // namespace
}  // namespace tvn::test
