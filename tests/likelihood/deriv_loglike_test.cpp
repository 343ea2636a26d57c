// The gradient at the point of the last log-likelihood evaluation against
// central differences of the log likelihood itself and the dense REML
// gradient, on the animal models of the log-likelihood tests (an inbred
// pedigree, one or two traits with records missing, a litter effect of
// trait 1 only), for the dense and sparse storages and both derivative
// methods.
#include <cmath>

#include "common/penalties.h"
#include "loglike_fixture.h"

namespace tvn::test {
namespace {

class DerivLoglikeTest : public LoglikeTest {
 protected:
  // The pedigree and the inverse Mendelian-sampling variances that the
  // quadratic forms of the animal's solutions take from the relationship
  // inverse in core.
  void pedigree_arrays() {
    const dense_matrix A = dense_nrm(sire_, dam_);
    auto& pl = pedigreelist;
    pl.jdwec.alloc(na, 1);
    pl.kdwec.alloc(na, 1);
    nnrminverse.cor_nrmdia.alloc(na, 1);
    for (int32_t a = 1; a <= na; ++a) {
      const int s = sire_[a - 1], d = dam_[a - 1];
      pl.jdwec(a, 1) = s;
      pl.kdwec(a, 1) = d;
      double m = A(a - 1, a - 1);
      if (s > 0) m -= 0.25 * A(s - 1, s - 1);
      if (d > 0) m -= 0.25 * A(d - 1, d - 1);
      if (s > 0 && d > 0) m -= 0.5 * A(s - 1, d - 1);
      nnrminverse.cor_nrmdia(a, 1) = 1.0 / m;
    }
  }
};

TEST_F(DerivLoglikeTest, GradientEqualsCentralDifferencesOfTheLogLikelihood) {
  struct route_t {
    const char* what;
    bool dense, nodes, audiff;
    int32_t mmdense;
  };
  const std::vector<route_t> routes = {{"dense storage", true, false, false, 0},
                                       {"inwert, columns with a dense block", false, false, false, 6},
                                       {"audiff, columns", false, false, true, 0},
                                       {"audiff, supernodes", false, true, true, 0}};
  for (int32_t q : {1, 2})
    for (const route_t& r : routes) {
      SCOPED_TRACE(testing::Message() << q << " trait(s), " << r.what);
      restart();
      make_model(q, true);
      pedigree_arrays();
      const covset c0 = start_covs();
      std::vector<double> x = point(c0);
      if (r.dense) dense_equations();
      else sparse_storage(r.nodes, r.mmdense);
      options.supernode2 = r.audiff;
      // central differences of -2 log L over the covariance components
      std::vector<double> fd;
      for (size_t k = 0; k < c0.size(); ++k)
        for (size_t p = 0; p < c0[k].size(); ++p) {
          const double h = 1e-5;
          covset up = c0, dn = c0;
          up[k][p] += h;
          dn[k][p] -= h;
          double mu = 0, md = 0;
          std::vector<double> xu = point(up), xd = point(dn);
          eval(xu, -1, &mu);
          eval(xd, -1, &md);
          fd.push_back(-0.5 * (mu - md) / (2 * h));
        }
      x = point(c0);
      eval(x, 1);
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
