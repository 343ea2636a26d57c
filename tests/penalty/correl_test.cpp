// The penalty on correlation matrices: second derivatives of a correlation
// matrix by hand, and its gradient and average-information terms against
// central finite differences in every form, the residual matrix penalised.
#include <cmath>
#include <string>
#include <vector>

#include "pen_derivs.h"
#include "penalty/penwork.h"

namespace tvn::test {
namespace {

class CorrelDerivs : public CovarmDerivs {
 protected:
  // Random effect 1 of order q in the "Variance" form (sig by columns), its
  // elements the parameters (upper triangle by rows), as the penalty
  // evaluation and the derivative matrices of the point leave them.
  void matrices_for_hand(int32_t q, const std::vector<double>& sig) {
    reset_records();
    numbers.mfit = q;
    numbers.krand = 1;
    const int32_t np = q * (q + 1) / 2;
    estimates.nparm = np;
    estimates.para_form.alloc_b(Bounds{0, 1});
    estimates.para_form.fill("Variance");
    for (auto* a : {&penalties.pensig, &penalties.penss}) pen::ensure_stack(*a, "hand", q, 0, 1);
    pen::ensure_stack(penalties.ddsig, "hand", q, 1, np);
    int32_t p = 0;
    for (int32_t i = 1; i <= q; ++i) {
      penalties.penss(i, i, 1) = 1 / std::sqrt(sig[(i - 1) * (q + 1)]);
      for (int32_t j = 1; j <= q; ++j) penalties.pensig(i, j, 1) = sig[(i - 1) + (j - 1) * q];
      for (int32_t j = i; j <= q; ++j) {
        ++p;
        penalties.ddsig(i, j, p) = penalties.ddsig(j, i, p) = 1;
      }
    }
  }
};

TEST_F(CorrelDerivs, SecondDerivativesOfACorrelationMatrix) {
  // Sigma = [[2, .6], [.6, .5]] in the "Variance" form: parameters 1..3 the
  // elements (1,1), (1,2), (2,2); X(1,2) of every pair
  matrices_for_hand(2, {2, 0.6, 0.6, 0.5});
  struct Case {
    int32_t i, j;
    double x12;
  };
  const Case cases[] = {{1, 3, 0.15}, {1, 1, 0.1125}, {3, 3, 1.8}, {1, 2, -0.25}, {2, 3, -1.0}, {2, 2, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.i) + "," + std::to_string(c.j));
    std::vector<double> x(4, -7.0);
    get_d2corr(c.i, c.j, 1, 2, x.data(), randomvars, penalties);
    EXPECT_NEAR(x[2], c.x12, 1e-14);
    EXPECT_NEAR(x[1], c.x12, 1e-14);
    EXPECT_NEAR(x[0], 0.0, 1e-14);
    EXPECT_NEAR(x[3], 0.0, 1e-14);
  }
  // order 1: the correlation is the constant 1
  matrices_for_hand(1, {3.0});
  std::vector<double> x(1, -7.0);
  get_d2corr(1, 1, 1, 1, x.data(), randomvars, penalties);
  EXPECT_NEAR(x[0], 0.0, 1e-15);
}

TEST_F(CorrelDerivs, EveryParameterisationWeightAndOrderOfTheSteps) {
  const std::vector<std::vector<int32_t>> sets = {{1}, {0, 2}, {0, 1}};
  for (const char* form : {"Variance", "Cholesky", "Cholesky, log diagonals"})
    for (bool kldiv : {false, true})
      for (const auto& set : sets) {
        SCOPED_TRACE(std::string(form) + (kldiv ? " KLDIV" : "") + " penalised " + std::to_string(set[0]) + "+" +
                     std::to_string(set.back()));
        reset_records();
        model_for(form, kldiv, set, {0.8, 0.3, 1.2}, "CORREL");
        const bool elements = std::string(form) == "Variance";
        const std::vector<double> theta = start(elements);
        expect_finite_differences([&](const std::vector<double>& t) { return at(t, elements); }, theta, 1e-5);
        // the gradient alone, and after the average-information terms at the point
        std::vector<double> x = theta;
        const pensource_t src = derivative_matrices(x, elements);
        const Terms both = penalty_terms(x.data(), model.kkfit(1), src);
        std::vector<double> alone(estimates.nparm, 0.0);
        add_pen4der1(penalties, penpac, alone.data());
        EXPECT_EQ(alone, both.grad);
        for (int32_t p = 1; p <= estimates.nparm; ++p) {
          const int32_t k = estimates.iparnos(1, p);
          if (penalties.iirndpen(k) == 0) {
            EXPECT_EQ(both.grad[p - 1], 0.0) << p;
          }
          // a factor's first element scales its row alone: no correlation moves
          if (!elements && penalties.iirndpen(k) != 0 && p == estimates.jparnos(1, 1, k, 1)) {
            EXPECT_NEAR(both.grad[p - 1], 0.0, 1e-14) << p;
          }
        }
      }
}

}  // namespace
}  // namespace tvn::test
