// The EM step of a penalised-spline effect: two traits share the random
// coefficients of one spline covariable, Var(u) = K^-1 (x) G with K the
// spline's penalty (from its covariance file). The quadratic forms, trace
// terms and update of the EM iterate against the dense EM update of the
// same model, G = sum k_ij (u_i u_j' + PEV_ij) / coefficients with the
// BLUP u and PEV from V, and repeated steps never lower the dense log L.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/factor.h"
#include "common/packed.h"
#include "estimation/em.h"
#include "support/dense_reml.h"
#include "support/mme_build_fixture.h"
#include "support/xorshift.h"

namespace tvn::test {
namespace {

constexpr int nc = 4;          // coefficients of the spline
constexpr int neq = 2 * nc + 2;  // coefficients of both traits, then the two means

// penalty: first differences and a ridge, positive definite (of full rank,
// as the option "CAN")
const Dense K = {{1.5, -1.0, 0.0, 0.0}, {-1.0, 2.5, -1.0, 0.0}, {0.0, -1.0, 2.5, -1.0}, {0.0, 0.0, -1.0, 1.5}};
const Dense R0 = {{2.0, 0.6}, {0.6, 1.5}};

struct record {
  int subject, trait;
  double x, y;
};

class EmSplineTest : public MmeBuildTest {
 protected:
  void SetUp() override {
    MmeBuildTest::SetUp();
    // 30 subjects on a covariable in [1, 4], trait 2 missing on every 5th
    xorshift g(0x2545F4914F6CDD1DULL);
    const auto uni = [&] { return g.uni(); };
    for (int s = 1; s <= 30; ++s) {
      const double x = 1 + 3 * uni();
      recs.push_back({s, 1, x, 10 + std::sin(x) + 2 * uni()});
      if (s % 5 != 0) recs.push_back({s, 2, x, 5 + std::cos(x) + 2 * uni()});
    }
    // the model's records: the effect, its spline and equations in order
    traits(2, 1, 1, 2, 2 * nc);
    effect_arrays(1);
    effect_levels(1, 1, 0);
    model.kovrnd(1) = "CAN";
    model.krfit(1) = 2;
    model.diagonal.alloc_b(Bounds{0, 1});
    model.semiprnd.alloc(1);
    model.semipno.alloc(1);
    two_trait_spline(1, 0.0, K, "CAN");
    mudmap.cv_start(1, 2) = nc;
    mudmap.cv_start(1, 1) = 0;
    std::vector<int32_t> ids(neq);
    for (int e = 1; e <= neq; ++e) ids[e - 1] = e;
    equations(ids);
    numbers.nsrow = neq + 1;
    options.dense_mme = false;
    estimates.nrparm = 3;
    estimates.nparm = 6;
    estimates.nnparm.alloc(1);
    estimates.nnparm(1) = 3;
    estimates.parvec.alloc(6);
    full_pattern(sparse, numbers.nsrow);
    solutions.solns.alloc_b(Bounds{0, numbers.nsrow});
  }

  static double basis(int l, double x) { return std::max(0.0, 1 - std::fabs(x - l)); }

  // The dense mixed model of the records at G: W = [Z X] in the equations'
  // order, R^-1 by subject.
  void mme(const Dense& G, Dense& C, std::vector<double>& rhs) const {
    const Dense Gi = gauss_jordan_inverse(G), Ri = gauss_jordan_inverse(R0);
    C = Dense(neq);
    rhs.assign(neq, 0.0);
    for (size_t a = 0; a < recs.size(); ++a)
      for (size_t b = 0; b < recs.size(); ++b) {
        if (recs[a].subject != recs[b].subject) continue;
        // R^-1 of the subject's records: the full matrix, or one variance
        const bool both = (a + 1 < recs.size() && recs[a + 1].subject == recs[a].subject) ||
                          (a > 0 && recs[a - 1].subject == recs[a].subject);
        const double w = both ? Ri(recs[a].trait, recs[b].trait) : 1.0 / R0(recs[a].trait, recs[a].trait);
        const std::vector<double> wa = row(recs[a]), wb = row(recs[b]);
        for (int i = 0; i < neq; ++i) {
          rhs[i] += wa[i] * w * recs[b].y;
          for (int j = 0; j < neq; ++j) C(i + 1, j + 1) += wa[i] * w * wb[j];
        }
      }
    for (int t = 0; t < 2; ++t)
      for (int s = 0; s < 2; ++s)
        for (int l = 0; l < nc; ++l)
          for (int m = 0; m < nc; ++m) C(t * nc + l + 1, s * nc + m + 1) += K(l + 1, m + 1) * Gi(t + 1, s + 1);
  }
  std::vector<double> row(const record& r) const {
    std::vector<double> w(neq, 0.0);
    for (int l = 1; l <= nc; ++l) w[(r.trait - 1) * nc + l - 1] = basis(l, r.x);
    w[2 * nc + r.trait - 1] = 1;
    return w;
  }

  // The dense REML model: levels are the coefficients (relationship K^-1),
  // values the traits.
  dense_model dense() const {
    const int n = static_cast<int>(recs.size());
    dense_effect e{Dense(n, 2 * nc), gauss_jordan_inverse(K), 2};
    dense_model m;
    m.q = 2;
    m.x = Dense(n, 2);
    for (int r = 0; r < n; ++r) {
      m.y.push_back(recs[r].y);
      m.subject.push_back(recs[r].subject);
      m.trait.push_back(recs[r].trait);
      m.x(r + 1, recs[r].trait) = 1;
      for (int l = 1; l <= nc; ++l) e.z(r + 1, (l - 1) * 2 + recs[r].trait) = basis(l, recs[r].x);
    }
    m.effects.push_back(e);
    return m;
  }

  // One EM step of the spline effect at G with the solutions and the inverse
  // of the coefficient matrix where the solve step leaves them; the new G.
  Dense em_step(const Dense& G) {
    Dense C;
    std::vector<double> rhs;
    mme(G, C, rhs);
    const Dense Ci = gauss_jordan_inverse(C);
    for (int i = 1; i <= neq; ++i) {
      double s = 0;
      for (int j = 1; j <= neq; ++j) s += Ci(i, j) * rhs[j - 1];
      solutions.solns(i) = s;
      sparse.dia(i) = Ci(i, i);
      for (int j = 1; j < i; ++j) sparse.xspars(factor_pos(sparse, i, j)) = Ci(i, j);
    }
    em_detail::emstate_t st;
    st.qq.alloc(3, 1);
    st.tt.alloc(3, 1);
    st.qq.fill(0.0);
    st.tt.fill(0.0);
    int32_t irel = 0, ipos = estimates.nrparm;
    em_detail::quadratics(st, 1, irel, 2, 1);
    em_detail::mmmtraces(st, 1, irel, 2, 1);
    em_detail::covariances(st, 1, 2, 1, ipos);
    EXPECT_EQ(ipos, 6);
    EXPECT_FALSE(options.approx_px);
    const auto& p = estimates.parvec;
    return {{p(4), p(5)}, {p(5), p(6)}};
  }

  std::vector<record> recs;
};

TEST_F(EmSplineTest, StepIsTheDenseEmUpdateAndRaisesLogL) {
  Dense G = {{1.2, 0.3}, {0.3, 0.8}};
  const dense_model dm = dense();
  const Dense A = gauss_jordan_inverse(K);
  // the dense EM update from V: u = (A x G) Z'Py, PEV = Var(u) - Var(u) Z'PZ Var(u)
  {
    const int n = static_cast<int>(recs.size()), q = 2 * nc;
    Dense var(q);  // the dense order: coefficient, then trait
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) var(i + 1, j + 1) = A(i / 2 + 1, j / 2 + 1) * G(i % 2 + 1, j % 2 + 1);
    Dense V(n), Z(n, q), X(n, 2);
    for (int a = 0; a < n; ++a) {
      for (int i = 0; i < q; ++i) Z(a + 1, i + 1) = dm.effects[0].z(a + 1, i + 1);
      X(a + 1, recs[a].trait) = 1;
      for (int b = 0; b < n; ++b)
        if (recs[a].subject == recs[b].subject) V(a + 1, b + 1) = R0(recs[a].trait, recs[b].trait);
    }
    const Dense ZV = Z * var * transpose(Z);
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) V(a + 1, b + 1) += ZV(a + 1, b + 1);
    const Dense Vi = gauss_jordan_inverse(V);
    const Dense XtVi = transpose(X) * Vi;
    const Dense Q = transpose(XtVi) * gauss_jordan_inverse(XtVi * X) * XtVi;
    Dense P = Vi;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) P(a + 1, b + 1) -= Q(a + 1, b + 1);
    const Dense VZt = var * transpose(Z);
    const Dense ZPZ = transpose(Z) * P * Z;
    const Dense pev0 = var * ZPZ * var;
    std::vector<double> u(q, 0.0);
    for (int i = 0; i < q; ++i)
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) u[i] += VZt(i + 1, a + 1) * P(a + 1, b + 1) * dm.y[b];
    Dense want(2);
    for (int h = 0; h < 2; ++h)
      for (int g = 0; g < 2; ++g) {
        for (int l = 0; l < nc; ++l)
          for (int m = 0; m < nc; ++m) {
            const int i = l * 2 + h, j = m * 2 + g;
            want(h + 1, g + 1) += K(l + 1, m + 1) * (u[i] * u[j] + var(i + 1, j + 1) - pev0(i + 1, j + 1));
          }
        want(h + 1, g + 1) /= nc;
      }
    const Dense got = em_step(G);
    for (int h = 1; h <= 2; ++h)
      for (int g = 1; g <= 2; ++g)
        EXPECT_NEAR(got(h, g), want(h, g), 1e-10 * (1 + std::fabs(want(h, g)))) << h - 1 << g - 1;
  }
  // EM iterates of G (the residual matrix held) never lower log L
  double m2 = dense_reml(dm, {{R0(1, 1), R0(1, 2), R0(2, 2)}, {G(1, 1), G(1, 2), G(2, 2)}}).m2logl;
  const double start = m2;
  for (int it = 0; it < 8; ++it) {
    G = em_step(G);
    const dense_reml_t d = dense_reml(dm, {{R0(1, 1), R0(1, 2), R0(2, 2)}, {G(1, 1), G(1, 2), G(2, 2)}});
    ASSERT_TRUE(d.valid);
    EXPECT_LE(d.m2logl, m2 + 1e-10) << "iterate " << it + 1;
    m2 = d.m2logl;
  }
  EXPECT_LT(m2, start - 1e-3);
}

}  // namespace
}  // namespace tvn::test
