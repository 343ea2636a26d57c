// The average-information matrix from working variables against the dense
// AI, -1/2 y'P V_i P V_j P y, of the same model at the same point.
#include <cmath>
#include <fstream>

#include <omp.h>
#include <vector>

#include "avinf_fixture.h"
#include "factor_fixture.h"
#include "common/derivs.h"
#include "common/zrematrx.h"
#include "common/packed.h"

namespace tvn::test {
namespace {

// five generations of a small pedigree: animals 1, 2, 7 founders
const std::vector<int> sire = {0, 0, 1, 1, 3, 3, 0, 5};
const std::vector<int> dam = {0, 0, 2, 0, 4, 2, 0, 7};

std::vector<AiRec> two_trait_records() {
  std::vector<AiRec> r;
  const double y1[] = {10.2, 11.5, 9.8, 12.1, 10.9, 11.7, 9.4, 10.0};
  const double y2[] = {5.1, 4.3, 6.2, 5.5, 4.9, 5.8, 6.4, 4.1};
  for (int a = 1; a <= 8; ++a) {
    const int herd = a % 2 + 1;
    if (a != 4) r.push_back({a, 1, herd, y1[a - 1]});
    if (a % 3 != 0) r.push_back({a, 2, herd, y2[a - 1]});
  }
  return r;
}

const Dense R2 = {{2.0, 0.4}, {0.4, 1.5}};
const Dense G2 = {{1.2, 0.3}, {0.3, 0.8}};

TEST_F(AvInfoTest, MultivariateEqualsTheDenseAi) {
  ai_both_routes([&] { setup_model(2, 2, sire, dam, two_trait_records(), R2, G2); }, 1, [] {
    EXPECT_FALSE(derivs.dypy2.allocated());
    EXPECT_FALSE(zrematrx.zre.allocated());
  });
}

// A covariable whose equation follows those of the herds (equations ahead
// of the covariables): its column of the design matrix is found through its
// equation number, as the builds place it.
TEST_F(AvInfoTest, CovariableAfterOtherEquationsEqualsTheDenseAi) {
  std::vector<AiRec> r = two_trait_records();
  for (auto& x : r) x.x = 0.3 * x.animal - 0.5 * x.trait;
  ncov_ = 1;
  setup_model(2, 2, sire, dam, r, R2, G2);
  ASSERT_GT(mmequations.cv_minus, 0);
  factorise();
  int32_t n = 0;
  average_info(n);
  expect_dense_ai();
}

TEST_F(AvInfoTest, SingleTraitEqualsTheDenseAi) {
  std::vector<AiRec> r;
  for (const auto& x : two_trait_records())
    if (x.trait == 1) r.push_back(x);
  setup_model(1, 2, sire, dam, r, {{2.0}}, {{1.1}});
  factorise();
  int32_t n = 0;
  average_info(n);
  expect_dense_ai();
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Direct and maternal effects of one trait (records of dams' offspring),
// the two effects' levels overlapping: both routes against the dense AI.
TEST_F(AvInfoTest, DirectMaternalEqualsTheDenseAi) {
  std::vector<AiRec> r;
  for (const auto& x : two_trait_records())
    if (x.trait == 1) r.push_back({x.animal, 1, x.herd, x.y, dam[static_cast<size_t>(x.animal - 1)]});
  ai_both_routes([&] { setup_model(1, 2, sire, dam, r, {{2.0}}, {{1.2, -0.3}, {-0.3, 0.7}}, true); });
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The animal's random regression on two basis functions of a control
// variable with three levels, up to three records per animal at different
// levels: both routes against the dense AI.
TEST_F(AvInfoTest, RandomRegressionEqualsTheDenseAi) {
  const Dense phi = {{1.0, -1.0}, {1.0, 0.0}, {1.0, 1.0}};
  std::vector<AiRec> r;
  const double y[] = {10.2, 11.5, 9.8, 12.1, 10.9, 11.7, 9.4, 10.0, 11.1, 10.4, 9.9, 12.6, 10.3, 11.8};
  int i = 0;
  for (int a = 1; a <= 8; ++a)
    for (int v = 1; v <= 3; ++v)
      if ((a + v) % 3 != 0 && i < 14) {
        r.push_back({a, 1, a % 2 + 1, y[i], 0, v});
        ++i;
      }
  ai_both_routes([&] { setup_rreg(2, sire, dam, r, phi, {{1.5}}, {{1.3, 0.2}, {0.2, 0.4}}); });
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

using average_info_detail::b_chol_factor;

// -X'X, X = L^-1 B, from the sparse and the dense forward substitution
// (with 23 or more parameters the dense one runs threaded), against a
// dense computation.
TEST_F(AvInfoTest, FactorCorrectionSparseAndDenseEqualTheDenseProduct) {
  for (const int32_t nparm : {1, 3, 25}) {
    for (const int32_t n : {1, 7}) {
      SCOPED_TRACE(std::to_string(nparm) + " parameters, " + std::to_string(n) + " equations");
      Dense L(n);
      for (int32_t i = 0; i < n; ++i) {
        L(i + 1, i + 1) = 1.0 + 0.1 * i;
        for (int32_t j = 0; j < i; ++j) L(i + 1, j + 1) = (i + j) % 3 == 0 ? 0.0 : 0.3 * std::sin(1.0 + i * 7 + j);
      }
      Mat<double> B(n + 1, nparm);
      for (int32_t i = 1; i <= n + 1; ++i)
        for (int32_t k = 1; k <= nparm; ++k) B(i, k) = k == 2 ? 0.0 : std::cos(0.3 * i + 1.1 * k);
      // dense reference
      Dense X(n, nparm);
      for (int32_t k = 1; k <= nparm; ++k)
        for (int32_t i = 1; i <= n; ++i) {
          double s = B(i, k);
          for (int32_t j = 1; j < i; ++j) s -= L(i, j) * X(j, k);
          X(i, k) = s / L(i, i);
        }
      // sparse: order n + 1 with the right-hand-side row, its column untouched
      factor_t f;
      full_pattern(f, n + 1);
      for (int32_t j = 1; j <= n + 1; ++j) {
        f.dia(j) = j <= n ? L(j, j) : 1.0;
        for (int32_t i = j + 1; i <= n + 1; ++i) f.xspars(factor_pos(f, i, j)) = i <= n ? L(i, j) : 5.0;
      }
      densemme_t dm;
      dm.zhzfull.alloc(n, n);
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= i; ++j) dm.zhzfull(i, j) = L(i, j);
      const int64_t nh = static_cast<int64_t>(nparm) * (nparm + 1) / 2;
      for (const bool dense : {false, true}) {
        Vec<double> d2(nh);
        d2.fill(1.0);
        Mat<double> brx = B;
        b_chol_factor(brx, nparm, dense ? n : n + 1, dense, f, dm, d2);
        for (int32_t k = 1; k <= nparm; ++k)
          for (int32_t l = k; l <= nparm; ++l) {
            double q = 0;
            for (int32_t i = 1; i <= n; ++i) q += X(i, k) * X(i, l);
            EXPECT_NEAR(d2(ihmssf(k, l, nparm)), 1.0 - q, 1e-12 * (1 + std::fabs(q))) << k << "," << l;
            if (k == 2 || l == 2) {
              EXPECT_EQ(d2(ihmssf(k, l, nparm)), 1.0);  // a zero column changes nothing
            }
          }
      }
    }
  }
}

// The sparse substitution of many equations, shared out among the team in
// one pass over the factor: the same correction bit for bit with one, three
// and eight threads, and that of a plain substitution column by column.
TEST_F(AvInfoTest, FactorCorrectionOfManyEquationsIsTheSameAtAnyThreadCount) {
  const int32_t n = 12000, band = 50, nparm = 6;
  // a banded pattern (no fill), the right-hand-side row n + 1 below it
  symsparse_t a;
  a.n = n + 1;
  a.colptr.push_back(0);
  for (int32_t j = 0; j <= n; ++j) {
    for (int32_t i = j; i <= std::min(n, j + band); ++i) a.rowind.push_back(i);
    if (j + band < n) a.rowind.push_back(n);
    a.colptr.push_back(static_cast<int64_t>(a.rowind.size()));
  }
  factor_t f;
  symbolic_factor(a, {}, f);
  ASSERT_GT(f.ixvec1(n + 1) - f.ixvec1(1), int64_t{1} << 19);  // more than two chunks
  for (int32_t j = 1; j <= n + 1; ++j) {
    f.dia(j) = 2.0 + std::sin(0.1 * j);
    for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p) f.xspars(p) = 0.05 * std::cos(0.7 * p + j);
  }
  Mat<double> B(n + 1, nparm);
  for (int32_t i = 1; i <= n + 1; ++i)
    for (int32_t k = 1; k <= nparm; ++k) B(i, k) = std::cos(0.3 * i + 1.1 * k);
  // plain substitution: X = L^-1 B over the first n rows
  Mat<double> X = B;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t k = 1; k <= nparm; ++k) {
      X(j, k) /= f.dia(j);
      for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p)
        X(f.ixsub(f.ixvec2(j) + p - f.ixvec1(j)), k) -= f.xspars(p) * X(j, k);
    }
  const int64_t nh = static_cast<int64_t>(nparm) * (nparm + 1) / 2;
  densemme_t none;
  std::vector<double> first;
  for (const int threads : {1, 3, 8}) {
    Vec<double> d2(nh);
    d2.fill(0.0);
    Mat<double> brx = B;
    with_threads(threads, [&] { b_chol_factor(brx, nparm, n + 1, false, f, none, d2); });
    if (first.empty()) first = d2.vec();
    EXPECT_EQ(d2.vec(), first) << threads << " threads";
    for (int32_t k = 1; k <= nparm; ++k)
      for (int32_t l = k; l <= nparm; ++l) {
        double q = 0;
        for (int32_t i = 1; i <= n; ++i) q += X(i, k) * X(i, l);
        EXPECT_NEAR(d2(ihmssf(k, l, nparm)), -q, 1e-10 * (1 + std::fabs(q))) << k << "," << l;
      }
  }
}

// A parameter held fixed has a zero row and column; the others are those
// of the free analysis.
TEST_F(AvInfoTest, FixedParameterHasZeroRowAndColumn) {
  setup_model(2, 2, sire, dam, two_trait_records(), R2, G2);
  factorise();
  int32_t n = 0;
  average_info(n);
  const Vec<double> free = derivs.devl2;
  options.fixvariances = true;
  fixparameters.fixcovparm.alloc(estimates.nparm);
  fixparameters.fixcovparm.fill(false);
  fixparameters.fixcovparm(5) = true;
  average_info(n);
  const int32_t np = estimates.nparm;
  for (int32_t k = 1; k <= np; ++k)
    for (int32_t l = k; l <= np; ++l) {
      const double v = derivs.devl2(ihmssf(k, l, np));
      if (k == 5 || l == 5) EXPECT_EQ(v, 0.0);
      else EXPECT_NEAR(v, free(ihmssf(k, l, np)), 1e-12 * (1 + std::fabs(v)));
    }
}

TEST_F(AvInfoTest, ConflictingOptionsStopBeforeTheData) {
  struct Case {
    bool principal, ggroups, phantoms, sigam, randreg;
    int32_t nq;
    const char* line2;
  };
  const std::vector<Case> cases = {
      {true, true, false, false, false, 1, "Analysis on PC scale for model with explicit genetic groups"},
      {false, true, true, false, false, 1, "Analysis for model with implicit genetic groups"},
      {false, true, false, true, false, 1, "Analysis for model with direct-maternal covariance + genetic groups"},
      {false, false, false, true, true, 2, "Analysis for multivariate RR model with direct-maternal covariance"}};
  for (const auto& c : cases) {
    restart();
    options.principal = c.principal;
    geneticgroups.gengroups = c.ggroups;
    geneticgroups.ggphantoms = c.phantoms;
    options.sigam = c.sigam;
    options.randreg = c.randreg;
    numbers.nq = c.nq;
    int32_t n = 0;
    EXPECT_STOP(average_info(n), c.line2);
    EXPECT_NE(screen_text().find("Calculation of average information: conflicting options"), std::string::npos);
    // the developer switch lets it pass, line 1 left blank
    restart();
    options.pexil = true;
    options.principal = c.principal;
    geneticgroups.gengroups = c.ggroups;
    geneticgroups.ggphantoms = c.phantoms;
    options.sigam = c.sigam;
    options.randreg = c.randreg;
    numbers.nq = c.nq;
    average_info_detail::chkopts_avinfo();
    EXPECT_EQ(errorlines.errl(1), "");
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The animal effect with a general inverse (the inverse of the relationship
// matrix supplied in core): the relationship products read the matrix
// itself from "animal.matrix", or factorise the inverse into
// "animal.chlsky" (kept in core across calls with the in-core option); the
// alternative route equals the default one and the dense AI.
TEST_F(AvInfoTest, GeneralInverseRoutesEqualTheDefault) {
  struct Case {
    bool matrix_file, incore;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.matrix_file ? "matrix file" : "factor file") + (c.incore ? ", in core" : ""));
    const auto setup = [&] {
      options.zre_incore = c.incore;
      setup_model(2, 2, sire, dam, two_trait_records(), R2, G2);
      model.kovrnd(1) = "GIN";
      const Dense A = A_;
      gin_incore(1, gauss_jordan_inverse(A), false);
      geninverse.nnginv.alloc(1);
      geninverse.nnginv(1) = 36;  // counted as full: the factor is made densely
      if (c.matrix_file) {
        std::ofstream f("animal.matrix");
        for (const auto& e : lower(A)) f << e.row << " " << e.col << " " << e.v << "\n";
      }
    };
    // with the in-core option the second call uses the kept factor
    const auto [by_default, by_products] = ai_both_routes(setup, c.incore ? 2 : 1);
    ASSERT_EQ(by_products.size(), by_default.size());
    for (int64_t p = 1; p <= by_default.size(); ++p)
      EXPECT_NEAR(by_products(p), by_default(p), 1e-10 * (1 + std::fabs(by_default(p))));
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The dense correction with many parameters runs threaded; its result is
// the same bit for bit on one thread and on several.
TEST_F(AvInfoTest, DenseCorrectionDoesNotDependOnTheThreadCount) {
  const int32_t n = 40, nparm = 30;
  densemme_t dm;
  dm.zhzfull.alloc(n, n);
  for (int32_t i = 1; i <= n; ++i) {
    dm.zhzfull(i, i) = 2.0 + 0.01 * i;
    for (int32_t j = 1; j < i; ++j) dm.zhzfull(i, j) = 0.1 * std::sin(0.7 * i + 1.3 * j);
  }
  Mat<double> B(n, nparm);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t k = 1; k <= nparm; ++k) B(i, k) = std::cos(0.37 * i * k);
  const factor_t none;
  std::vector<std::vector<double>> results;
  const int before = omp_get_max_threads();
  for (const int threads : {1, 4}) {
    omp_set_num_threads(threads);
    Mat<double> brx = B;
    Vec<double> d2(static_cast<int64_t>(nparm) * (nparm + 1) / 2);
    d2.fill(0.0);
    average_info_detail::b_chol_factor(brx, nparm, n, true, none, dm, d2);
    results.push_back(d2.vec());
  }
  omp_set_num_threads(before);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Direct and maternal regressions on the same basis functions, sharing one
// covariance matrix: both routes against the dense AI.
TEST_F(AvInfoTest, RandomRegressionDirectMaternalEqualsTheDenseAi) {
  const Dense phi = {{1.0, -1.0}, {1.0, 0.0}, {1.0, 1.0}};
  std::vector<AiRec> r;
  const double y[] = {10.2, 11.5, 9.8, 12.1, 10.9, 11.7, 9.4, 10.0, 11.1, 10.4, 9.9, 12.6, 10.3, 11.8};
  int i = 0;
  for (int a = 1; a <= 8; ++a)
    for (int v = 1; v <= 3; ++v)
      if ((a + v) % 3 != 0 && i < 14) {
        r.push_back({a, 1, a % 2 + 1, y[i], dam[static_cast<size_t>(a - 1)], v});
        ++i;
      }
  const Dense G = {{1.3, 0.2, -0.3, 0.05}, {0.2, 0.4, 0.02, -0.04}, {-0.3, 0.02, 0.9, 0.1}, {0.05, -0.04, 0.1, 0.3}};
  ai_both_routes([&] { setup_rreg(2, sire, dam, r, phi, {{1.5}}, G, true); });
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// Two traits, each with the animal's regression on two basis functions,
// records of both traits at some levels of an animal: both routes against
// the dense AI.
TEST_F(AvInfoTest, MultiTraitRandomRegressionEqualsTheDenseAi) {
  const Dense phi = {{1.0, -1.0}, {1.0, 0.0}, {1.0, 1.0}};
  std::vector<AiRec> r;
  int i = 0;
  for (int a = 1; a <= 8; ++a)
    for (int v = 1; v <= 3; ++v)
      for (int t = 1; t <= 2; ++t)
        if ((a + v + t) % 3 != 0 && (a * v) % 4 != 1) r.push_back({a, t, a % 2 + 1, 5.0 * t + std::sin(1.7 * ++i), 0, v});
  const Dense G = {{1.3, 0.2, 0.4, 0.05}, {0.2, 0.5, 0.02, 0.1}, {0.4, 0.02, 0.9, 0.1}, {0.05, 0.1, 0.1, 0.3}};
  ai_both_routes([&] { setup_rreg(2, sire, dam, r, phi, {{1.5, 0.3}, {0.3, 1.1}}, G); });
}

}  // namespace
}  // namespace tvn::test
