// The penalised pooling run: its pseudo pedigree, the genetic and dam
// effects of the default designs, whole runs from part files cut from known
// matrices, the effect of the tuning factor, and the copies of the best
// points.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "penpool_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;
using penpooling_detail::choose_design;
using penpooling_detail::copy_name;
using penpooling_detail::set_igenhfs;

const Dense kR = sym(3, {3.0, 0.6, 0.4, 2.0, 0.5, 1.5});
const Dense kG = sym(3, {1.0, 0.3, 0.2, 0.8, 0.25, 0.6});
const Dense kI = Dense::identity(3);

Dense sum(const Dense& a, const Dense& b) {
  return Dense::of(a.rows(), a.cols(), [&](int i, int j) { return a(i, j) + b(i, j); });
}

double max_abs(const Dense& a) {
  double d = 0.0;
  for (int i = 1; i <= a.rows(); ++i)
    for (int j = 1; j <= a.cols(); ++j) d = std::max(d, std::abs(a(i, j)));
  return d;
}

// The texts stand in the file in this order.
void expect_sections(const std::string& f, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const auto& t : texts) {
    const size_t p = f.find(t, at);
    EXPECT_NE(p, std::string::npos) << "missing or out of order: " << t << "\n" << f;
    if (p != std::string::npos) at = p + t.size();
  }
}

// ---------------------------------------------------------------- designs

// The records the design choice reads: krand random effects with codes.
void effects(int32_t krand, const std::vector<std::string>& codes = {}) {
  numbers.krand = krand;
  model.kovrnd.alloc(std::max(krand, 1));
  model.kovrnd.fill("NRM");
  for (size_t k = 0; k < codes.size(); ++k) model.kovrnd(static_cast<int64_t>(k) + 1) = codes[k];
}

TEST_F(PoolTest, DefaultDesignsByTheNumberOfRandomEffects) {
  effects(0);
  choose_design();
  EXPECT_EQ(plpool.pseudoped, "nonenon");
  EXPECT_EQ(plpool.ll, 1);
  EXPECT_EQ(plpool.nfam, 1);
  EXPECT_EQ(plpool.kqvec(0), 0);
  EXPECT_EQ(plpool.pseucov(1, 0), 1.0);
  restart();
  effects(1);
  choose_design();
  EXPECT_EQ(plpool.pseudoped, "pathalf");
  EXPECT_EQ(plpool.lsire, 10);
  EXPECT_EQ(plpool.lpro, 4);
  EXPECT_EQ(plpool.ll, 2);
  EXPECT_EQ(plpool.igen, 1);
  restart();
  effects(2, {"NRM", "IDE"});
  choose_design();
  EXPECT_EQ(plpool.pseudoped, "fullsib");
  EXPECT_EQ(plpool.lsire, 10);
  EXPECT_EQ(plpool.ldam, 5);
  EXPECT_EQ(plpool.lpro, 4);
  EXPECT_EQ(plpool.ll, 3);
  restart();
  effects(3);
  EXPECT_STOP(choose_design(), " Automatic assignment of pseudo family structure failed\n"
                               " Model with more than 2 random effects\n"
                               "  -> No \"default\" pseudo pedigree structure available\n"
                               " You need to supply a family structure via the USR option\n");
}

struct GenCase {
  const char* what;
  int32_t krand;
  std::vector<std::string> codes;
  bool minpar;
  int32_t igen, icsq;
  const char* message;  // with a stop: its text; else a warning or nothing
  bool stops;
};

std::vector<GenCase> gen_cases() {
  return {
      {"NRM", 1, {"NRM"}, false, 1, -1, "", false},
      {"GIN", 1, {"GIN"}, false, 1, -1, "", false},
      {"IDE stops", 1, {"IDE"}, false, 0, 0, " ERROR: pseudo pedigree\n Single RE does not have covariance option NRM\n", true},
      {"IDE with a minimal file warns", 1, {"IDE"}, true, 1, -1,
       " Can not check that single RE is a genetic effect\n  ... continuing assuming it is\n", false},
      {"NRM then IDE", 2, {"NRM", "IDE"}, false, 1, 2, "", false},
      {"IDE then NRM", 2, {"IDE", "NRM"}, false, 2, 1, "", false},
      {"two NRM", 2, {"NRM", "NRM"}, false, 0, 0, " Cannot find pair of RE with covariance options NRM and IDE\n", true},
  };
}

class GenEffects : public CaseTest<PoolTest, GenCase> {};

TEST_P(GenEffects, ByTheCovarianceCodes) {
  const GenCase& c = GetParam();
  effects(c.krand, c.codes);
  options.minpar = c.minpar;
  plpool.pseudoped = c.krand == 1 ? "pathalf" : "fullsib";
  if (c.stops) {
    EXPECT_STOP(set_igenhfs(), c.message);
    return;
  }
  set_igenhfs();
  EXPECT_EQ(plpool.igen, c.igen);
  EXPECT_EQ(plpool.icsq, c.icsq);
  EXPECT_EQ(plpool.ll, c.krand == 1 ? 2 : 3);
  if (*c.message) {
    EXPECT_NE(screen_text().find(c.message), std::string::npos) << screen_text();
    EXPECT_NE(log_text().find("Can not check that single RE is a genetic effect"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GenEffects, ::testing::ValuesIn(gen_cases()),
                         named_by([](const GenCase& c) { return std::string(c.what); }));

// ---------------------------------------------------------------- whole runs

class PenPool : public PenPoolTest {};

TEST_F(PenPool, BivariatePartsPoolBackToTheirMatricesWithoutTuningFactors) {
  read_minpar({kI, kI}, {"residual", "animal"}, " PSEUPED PHS 20 10\n  DIRADD animal\n");
  part_files({{1, 2}, {1, 3}, {2, 3}}, {kR, kG}, {"residual", "animal"});
  run();
  EXPECT_LT(max_abs(run_matrix(0, 0, 3) - kR), 1e-5);
  EXPECT_LT(max_abs(run_matrix(1, 0, 3) - kG), 1e-5);
  // the phenotypic matrix of the run
  EXPECT_LT(max_abs(run_matrix(2, 0, 3) - sum(kR, kG)), 1e-5);
  // sections 1 to 3 and the trailer; no copies, no table
  const std::string f = read_file("PoolEstimates.out");
  expect_sections(f, {"Program TAVRIN: Pooled estimates of covariance components", "Pseudo pedigree structure",
                      "No. of parameters      =     12", "Estimates of phenotypic covariances", "end of file"});
  EXPECT_EQ(f.find("Estimates side by side"), std::string::npos);
  EXPECT_FALSE(fs::exists("PoolBestPoint_unpen"));
  EXPECT_EQ(screen_text().find("Output file is"), std::string::npos);
}

TEST_F(PenPool, ResidualOnlyModelHasNoDesignSectionNorPhenotypicMatrix) {
  read_minpar({kI}, {"residual"}, "");
  part_files({{1, 2, 3}}, {kR}, {"residual"});
  run();
  EXPECT_EQ(plpool.pseudoped, "nonenon");
  EXPECT_EQ(plpool.krand1, 0);
  // a single part of all traits comes back unchanged
  EXPECT_LT(max_abs(run_matrix(0, 0, 3) - kR), 1e-5);
  const std::string f = read_file("PoolEstimates.out");
  EXPECT_EQ(f.find("Pseudo pedigree"), std::string::npos);
  EXPECT_EQ(f.find("phenotypic"), std::string::npos);
  EXPECT_NE(f.find("end of file"), std::string::npos);
}

TEST_F(PenPool, ThreeRandomEffectsRunWithAUserDefinedFamily) {
  const Dense a = sym(2, {0.5, 0.1, 0.4}), c = sym(2, {0.3, 0.05, 0.2}), d = sym(2, {0.2, 0.02, 0.25});
  const Dense r = sym(2, {2.0, 0.3, 1.5});
  const std::vector<std::string> names = {"residual", "ga", "gm", "pe"};
  read_minpar({Dense::identity(2), Dense::identity(2), Dense::identity(2), Dense::identity(2)}, names,
              " PSEUPED USR 3 20\n  1.0 0.5 0.5 1.0 0.25 1.0\n  1.0 0.0 0.0 1.0 0.0 1.0\n"
              "  1.0 1.0 0.0 1.0 0.0 1.0\n  DIRADD ga\n  MATADD gm\n  MATPE pe\n");
  part_files({{1, 2}}, {r, a, c, d}, names);
  run();
  EXPECT_NE(read_file("PoolEstimates.out").find(" User defined structure\n"), std::string::npos);
  // without a design three random effects stop
  restart();
  read_minpar({Dense::identity(2), Dense::identity(2), Dense::identity(2), Dense::identity(2)}, names, "");
  run(" Model with more than 2 random effects\n");
}

// Spread (sum of squared deviations from their mean) of the canonical
// eigenvalues of G against P = G + R: those of L^-1 G L^-T, P = L L'.
double canonical_spread(const Dense& g, const Dense& r) {
  const int n = g.rows();
  const Dense l = cholesky(sum(g, r));
  Dense li(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      double s = i == j ? 1.0 : 0.0;
      for (int k = 1; k < i; ++k) s -= l(i, k) * li(k, j);
      li(i, j) = s / l(i, i);
    }
  const std::vector<double> e = eigenvalues_of(li * g * transpose(li));
  double mean = 0.0, ss = 0.0;
  for (double x : e) mean += x / n;
  for (double x : e) ss += (x - mean) * (x - mean);
  return ss;
}

TEST_F(PenPool, LargerTuningFactorsShrinkFurther) {
  // parts from different matrices: the unpenalised estimates have a spread
  const Dense g2 = sym(3, {1.2, 0.5, 0.1, 0.5, 0.05, 0.9});
  read_minpar({kI, kI}, {"residual", "animal"}, " PSEUPED PHS 20 10\n  DIRADD animal\n PENALTY CANEIG ORG -3\n  0.5 5 50\n");
  part_files({{1, 2, 3}}, {kR, g2}, {"residual", "animal"});
  run();
  double last = 1e300;
  for (int32_t r = 0; r <= 3; ++r) {
    const double s = canonical_spread(run_matrix(1, r, 3), run_matrix(0, r, 3));
    EXPECT_LT(s, last) << r;
    last = s;
  }
  // "COVARM": the matrices move towards the target, the phenotypic matrix of
  // run 0, in the measure of the penalty, log|S| + tr(S^-1 T) - log|T| - n
  // summed over the matrices, which no larger factor can raise
  restart();
  read_minpar({kI, kI}, {"residual", "animal"},
              " PSEUPED PHS 20 10\n  DIRADD animal\n PENALTY COVAR MAKETAR -3\n  0.5 5 50\n");
  part_files({{1, 2, 3}}, {kR, g2}, {"residual", "animal"});
  run();
  const Dense t = Dense::of(3, 3, [](int i, int j) { return penalties.pentarget(i, j); });
  EXPECT_LT(max_abs(t - run_matrix(2, 0, 3)), 1e-12);
  last = 1e300;
  for (int32_t r = 0; r <= 3; ++r) {
    double d = 0.0;
    for (int32_t k = 0; k <= 1; ++k) {
      const Dense m = run_matrix(k, r, 3);
      d += logdet(m) + dense_trace(spd_inverse(m) * t) - logdet(t) - 3.0;
    }
    EXPECT_LT(d, last) << r;
    last = d;
  }
  EXPECT_GT(plpool.fnorm(3), plpool.fnorm(1));
}

TEST_F(PenPool, CopiesOfTheBestPointsOneNameEach) {
  penalties.npenal = 3;
  penalties.ptvec.alloc_b(Bounds{0, 3});
  const double f[] = {0.0, 0.5, 0.01, 10.0};
  for (int k = 0; k <= 3; ++k) penalties.ptvec(k) = f[k];
  EXPECT_EQ(copy_name(0), "PoolBestPoint_unpen");
  EXPECT_EQ(copy_name(1), "PoolBestPoint_t0.500000");
  EXPECT_EQ(copy_name(2), "PoolBestPoint_t0.100000E-01");
  EXPECT_EQ(copy_name(3), "PoolBestPoint_t10.0000");
  penpooling_detail::check_copy_names();
  // factors that format alike are refused before any run
  penalties.ptvec(3) = 0.5000001;
  EXPECT_STOP(penpooling(), " POOL: tuning factors           1 and           3 give one name");
  EXPECT_FALSE(fs::exists("PoolEstimates.out"));
}

}  // namespace
}  // namespace tvn::test
