// The gradient at the point of the last log-likelihood evaluation against
// central differences of the log likelihood itself and the dense REML
// gradient, on the animal models of the log-likelihood tests (an inbred
// pedigree, one or two traits with records missing, a litter effect of
// trait 1 only), for the dense and sparse storages and both derivative
// methods.
#include <cmath>

#include "common/penalties.h"
#include "loglike_fixture.h"
#include "support/likeobject.h"

namespace tvn::test {
namespace {

using DerivLoglikeTest = LoglikeTest;

TEST_F(DerivLoglikeTest, GradientEqualsCentralDifferencesOfTheLogLikelihood) {
  for (int32_t q : {1, 2})
    for (const deriv_route_t& r : deriv_routes) {
      SCOPED_TRACE(testing::Message() << q << " trait(s), " << r.what);
      restart();
      make_model(q, true);
      pedigree_arrays();
      const covset c0 = start_covs();
      // the points of the central differences over the covariance components
      std::vector<std::vector<double>> ups, dns;
      const double h = 1e-5;
      for (size_t k = 0; k < c0.size(); ++k)
        for (size_t p = 0; p < c0[k].size(); ++p) {
          covset up = c0, dn = c0;
          up[k][p] += h;
          dn[k][p] -= h;
          ups.push_back(point(up));
          dns.push_back(point(dn));
        }
      std::vector<double> x = point(c0);
      route_storage(r);
      eval(x, 1);
      // the differences through an evaluation object of their own: the
      // factor of x stays the analysis' current one
      likeobject other;
      std::vector<double> fd;
      for (size_t i = 0; i < ups.size(); ++i)
        fd.push_back(-0.5 * (other.m2logl(ups[i], -1) - other.m2logl(dns[i], -1)) / (2 * h));
      derivatives_mmm();
      const dense_reml_t ref = dense_reml(dm_, c0);
      ASSERT_EQ(static_cast<int32_t>(fd.size()), estimates.nparm);
      for (int32_t p = 1; p <= estimates.nparm; ++p) {
        const double g = derivs.devl1(p);
        EXPECT_NEAR(g, fd[p - 1], 1e-5 * (1 + std::fabs(g))) << "parameter " << p;
        EXPECT_NEAR(g, ref.devl1[p - 1], 1e-8 * (1 + std::fabs(g))) << "parameter " << p;
      }
      // the factor of the point is gone: the next evaluation makes a new one
      for (double v : likelihoods.current) EXPECT_EQ(v, 0.0);
    }
}

// The canonical form of a penalised run: the canonical eigenvalues and the
// transformation make both the animal and the residual matrix, so every
// parameter has a residual and a relationship term. The gradient over the
// parameters, in dense and in sparse storage, equals central differences
// of -2 log L.
TEST_F(DerivLoglikeTest, CanonicalFormGradientEqualsCentralDifferences) {
  for (const bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "dense storage" : "sparse storage");
    restart();
    make_model(2, false);
    pedigree_arrays();
    options.penalize = true;
    penalties.penchoice = "CANEIG";
    penalties.ptune = 0.0;  // the likelihood alone
    std::vector<double> x = point(start_covs());
    ASSERT_EQ(estimates.para_form(1), "CanonDec");
    if (dense) dense_equations();
    else sparse_storage(false);
    std::vector<double> fd;
    for (size_t p = 0; p < x.size(); ++p) {
      const double h = 1e-6;
      std::vector<double> up = x, dn = x;
      up[p] += h;
      dn[p] -= h;
      double mu = 0, md = 0;
      eval(up, -1, &mu);
      eval(dn, -1, &md);
      fd.push_back(-0.5 * (mu - md) / (2 * h));
    }
    eval(x, 1);
    derivatives_mmm();
    ASSERT_EQ(static_cast<int32_t>(fd.size()), estimates.nparm);
    for (int32_t p = 1; p <= estimates.nparm; ++p)
      EXPECT_NEAR(derivs.devl1(p), fd[p - 1], 1e-5 * (1 + std::fabs(fd[p - 1]))) << "parameter " << p;
  }
}

}  // namespace
}  // namespace tvn::test
