// The REML log likelihood from the factor of the augmented mixed model
// matrix against the dense REML of the same model: -2 log L = log|V| +
// log|X'V^-1X| + y'Py (no 2 pi term), in every storage and factorisation;
// the solutions of the equations from the last row of the factor.
#include <cmath>
#include <string>

#include "loglike_fixture.h"

namespace tvn::test {
namespace {

struct ModelCase {
  const char* what;
  int32_t q;
  bool litter;
};
const std::vector<ModelCase> models = {
    {"one trait, animal", 1, false},
    {"one trait, animal and litter", 1, true},
    {"two traits with missing records, animal", 2, false},
    {"two traits with missing records, animal and litter", 2, true}};

struct StorageCase {
  const char* what;
  bool dense, supernodes;
  int32_t mmdense;
};
const std::vector<StorageCase> storages = {{"columns", false, false, 0},
                                           {"columns with a dense block", false, false, 6},
                                           {"supernodes", false, true, 0},
                                           {"dense storage", true, false, 0}};

// A second point: every matrix changed.
covset moved(covset c) {
  for (auto& m : c)
    for (auto& v : m) v *= 1.3;
  c[0][0] += 0.4;
  if (c[1].size() == 3) c[1][1] = -0.2;
  return c;
}

TEST_F(LoglikeTest, MinusTwoLogLEqualsTheDenseReml) {
  for (const auto& mc : models) {
    for (const auto& sc : storages) {
      SCOPED_TRACE(std::string(mc.what) + ", " + sc.what);
      restart();
      make_model(mc.q, mc.litter);
      const covset c0 = start_covs(), c1 = moved(c0);
      std::vector<double> x0 = point(c0), x1 = point(c1);
      if (sc.dense) dense_equations();
      else sparse_storage(sc.supernodes, sc.mmdense);
      for (const covset* c : {&c0, &c1}) {
        std::vector<double>& x = c == &c0 ? x0 : x1;
        double m2 = 0;
        const double l = eval(x, 1, &m2);
        const double want = dense_m2(*c);
        EXPECT_NEAR(m2, want, 1e-10 * std::fabs(want));
        EXPECT_EQ(l, -0.5 * m2);
      }
    }
  }
}

// The equations in the fill-reducing orders of the ordering stage.
TEST_F(LoglikeTest, AnyOrderOfTheEquations) {
  for (int32_t order : {1, 2, 3}) {
    for (bool super : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ordering " << order << (super ? ", supernodes" : ", columns"));
      restart();
      make_model(2, true, false, order);
      std::vector<double> x = point(start_covs());
      sparse_storage(super);
      double m2 = 0;
      eval(x, 1, &m2);
      const double want = dense_m2(start_covs());
      EXPECT_NEAR(m2, want, 1e-10 * want);
    }
  }
}

// The solutions of the sparse back-solve are those of the dense solve in
// the same equation order.
TEST_F(LoglikeTest, BackSolutionsEqualTheDenseSolutions) {
  make_model(2, true);
  std::vector<double> x = point(start_covs());
  dense_equations();
  eval(x, 1);
  const Vec<double> dense = solutions.solns;
  for (bool super : {false, true}) {
    SCOPED_TRACE(super ? "supernodes" : "columns");
    sparse_storage(super);
    eval(x, 1);
    const int32_t n = numbers.nsrow;
    EXPECT_EQ(solutions.solns(0), 0.0);
    EXPECT_EQ(solutions.solns(n), 0.0);
    double scale = 0;
    for (int32_t i = 1; i < n; ++i) scale = std::max(scale, std::fabs(dense(i)));
    for (int32_t i = 1; i < n; ++i) EXPECT_NEAR(solutions.solns(i), dense(i), 1e-10 * scale) << i;
    // the best point keeps a copy
    EXPECT_EQ(solutions.solsave.vec(), solutions.solns.vec());
  }
}

// The terms of -2 log L as the single-evaluation run prints them.
TEST_F(LoglikeTest, TermsPrintedInTheSingleEvaluationRun) {
  make_model(2, true);
  std::vector<double> x = point(start_covs());
  sparse_storage(false);
  options.verbose = options.loglikeonly = true;
  clear_screen();
  eval(x, 0);
  const std::string s = screen_text();
  for (const char* t : {"logL: log det(C)                 =", "logL: weighted SS [y'Py]         =",
                        "logL: log det(G) for RE          = animal", "      log det(NRM/GIN)           =",
                        "logL: log det(G) for RE          = litter", "logL: Residuals for combination  =",
                        "***log L    1"})
    EXPECT_NE(s.find(t), std::string::npos) << t;
  // an identity structure has no relationship term
  const size_t lit = s.find("= litter");
  EXPECT_EQ(s.find("log det(NRM/GIN)", lit), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
