// The links of the chain of the correlation penalties, each against central
// finite differences of its own values computed here from the covariance
// matrix: 1/sqrt(Sigma_ii), Sigma_ij / sqrt(Sigma_ii Sigma_jj), and partial
// correlations from the inverse of the correlations of each pair and the
// variables between; hand cases of the products and partial
// autocorrelations.
#include <cmath>
#include <string>
#include <vector>

#include "pen_derivs.h"
#include "penalty/corrchain.h"
#include "support/dense.h"

namespace tvn::test {
namespace {

// The values of the links for a covariance matrix: S, R and the partial
// autocorrelations (full, unit diagonal).
struct Links {
  Dense s, r, pi;
};
Links links_of(const Dense& sig) {
  const int q = sig.rows();
  Links v{Dense(q), Dense(q), Dense::identity(q)};
  for (int i = 1; i <= q; ++i) v.s(i, i) = 1 / std::sqrt(sig(i, i));
  v.r = Dense::of(q, q, [&](int i, int j) { return sig(i, j) * v.s(i, i) * v.s(j, j); });
  for (int i = 1; i < q; ++i)
    for (int j = i + 1; j <= q; ++j) {
      // -W_ij / sqrt(W_ii W_jj), W the inverse of R over i..j
      const Dense w = gauss_jordan_inverse(Dense::of(j - i + 1, j - i + 1, [&](int a, int b) { return v.r(i + a - 1, i + b - 1); }));
      const int e = j - i + 1;
      v.pi(i, j) = v.pi(j, i) = -w(1, e) / std::sqrt(w(1, 1) * w(e, e));
    }
  return v;
}

class ChainLinks : public CovarmDerivs {
 protected:
  // residual and random effect 1 of order 4; matrix k the penalised one
  void four_traits(const std::string& form, int32_t k) {
    setup(4, {{2.0, 0.6, 0.3, -0.2, 1.5, 0.4, 0.1, 1.8, 0.5, 1.2}, {1.0, 0.5, 0.2, 0.3, 1.4, -0.3, 0.25, 0.9, 0.35, 1.1}},
          {4, 4});
    combis({{1, 1, 1, 1}});
    parameterise(form, 20);
    penalties.penchoice = "PACPAC";
    penpac.pacpac = true;
    penalties.iirndpen.alloc_b(Bounds{0, 1});
    penalties.iirndpen(k) = penalties.nmatpen = 1;
    alloc_penalty_arrays(penalties, penpac);
  }
  // Sigma_k at theta: the covariance elements, or from the parameter vector
  Dense sigma_at(const std::vector<double>& theta, bool elements, int32_t k) {
    const int32_t q = model.kkfit(k);
    if (elements) {
      int32_t o = 0;
      for (int32_t m = 0; m < k; ++m) o += model.kkfit(m) * (model.kkfit(m) + 1) / 2;
      return Dense::of(q, q, [&](int i, int j) { return theta[o + ihmssf(i, j, q) - 1]; });
    }
    for (int32_t p = 1; p <= estimates.nparm; ++p) estimates.parvec(p) = theta[p - 1];
    int32_t ipos = 0;
    bool invalid = false;
    std::vector<double> c;
    for (int32_t m = 0; m <= k; ++m) c = back(m, ipos, invalid);
    EXPECT_FALSE(invalid);
    return Dense::from_colmajor(c.data(), q, q, numbers.mfit);
  }
};

// slice z of a chain array as a q x q matrix
Dense slice_of(const Array<double, 3>& a, int64_t z, int q) {
  return Dense::of(q, q, [&](int i, int j) { return a(i, j, z); });
}

TEST_F(ChainLinks, StandardDeviationsCorrelationsAndPartialAutocorrelations) {
  // every lag from 1 to 3, every pair of parameters (k = l and k != l)
  for (const char* form : {"Variance", "Cholesky, log diagonals"})
    for (int32_t k : {1, 0}) {
      SCOPED_TRACE(std::string(form) + ", matrix " + std::to_string(k));
      reset_records();
      four_traits(form, k);
      const bool elements = std::string(form) == "Variance";
      std::vector<double> theta = start(elements), x = theta;
      const pensource_t src = derivative_matrices(x, elements);
      bool invalid = false;
      pac_calculs(penalties, penpac, randomvars, k, 2, x.data(), src, invalid);
      ASSERT_FALSE(invalid);
      const int32_t q = 4, np = estimates.nparm, p1 = estimates.jparnos(1, 1, k, 1), p2 = p1 + 9;
      const auto values = [&](const std::vector<double>& t) { return links_of(sigma_at(t, elements, k)); };
      const Links at0 = values(theta);
      EXPECT_TRUE(same_matrix(slice_of(penpac.ppac, k, q), at0.pi));
      // the links compared on their own elements: S on the diagonal, R
      // everywhere, the partial autocorrelations below the diagonal
      const auto compare = [&](const Links& fd, int64_t z1, int64_t z2, double tol, const std::string& what) {
        const Dense s = slice_of(z1 == z2 ? penpac.d1ss : penpac.d2ss, z2, q);
        const Dense r = slice_of(z1 == z2 ? penpac.d1corr : penpac.d2corr, z2, q);
        const Dense pi = slice_of(z1 == z2 ? penpac.d1pac : penpac.d2pac, z2, q);
        for (int i = 1; i <= q; ++i)
          for (int j = 1; j <= q; ++j) {
            const std::string at = what + " element " + std::to_string(i) + "," + std::to_string(j);
            const auto near = [&](double got, double want, const char* link) {
              EXPECT_NEAR(got, want, tol * std::max(1.0, std::abs(want))) << link << at;
            };
            if (i == j) near(s(i, i), fd.s(i, i), "S ");
            near(r(i, j), fd.r(i, j), "R ");
            if (i > j) near(pi(i, j), fd.pi(i, j), "pi ");
          }
      };
      const auto diff = [](const Links& a, const Links& b, double f) {
        const auto d = [f](const Dense& x, const Dense& y) {
          return Dense::of(x.rows(), x.cols(), [&](int i, int j) { return (x(i, j) - y(i, j)) * f; });
        };
        return Links{d(a.s, b.s), d(a.r, b.r), d(a.pi, b.pi)};
      };
      const double h1 = 1e-5, h2 = 1e-4;
      for (int32_t p = p1; p <= p2; ++p) {
        std::vector<double> up = theta, dn = theta;
        up[p - 1] += h1;
        dn[p - 1] -= h1;
        compare(diff(values(up), values(dn), 0.5 / h1), p, p, 1e-6, "first " + std::to_string(p));
        for (int32_t r = p; r <= p2; ++r) {
          Links fd{Dense(q), Dense(q), Dense(q)};
          for (int s = 0; s < 4; ++s) {
            const double sp = s < 2 ? h2 : -h2, sr = s % 2 == 0 ? h2 : -h2;
            std::vector<double> t = theta;
            t[p - 1] += sp;
            t[r - 1] += sr;
            const Links v = values(t);
            const double w = (sp * sr > 0 ? 1.0 : -1.0) / (4 * h2 * h2);
            for (int i = 1; i <= q; ++i)
              for (int j = 1; j <= q; ++j) {
                fd.s(i, j) += w * v.s(i, j);
                fd.r(i, j) += w * v.r(i, j);
                fd.pi(i, j) += w * v.pi(i, j);
              }
          }
          compare(fd, 0, ihmssf(p, r, np), 1e-5, "second " + std::to_string(p) + "," + std::to_string(r));
        }
      }
    }
}

TEST_F(ChainLinks, CorrelationCopyCoversThePairsOfTheMatrixRows) {
  // parameters 4..6 of 12: the second derivatives at positions 34..51, the
  // pairs whose first parameter is 4 or 5 and the pair (6, 6)
  setup(2, {{1.5, 0.5, 2.0}, {0.8, 0.3, 1.2}, {1.0, 0.2, 0.7}, {0.6, -0.1, 0.9}}, {2, 2, 2, 2});
  combis({{1, 1}});
  parameterise("Variance", 12);
  penalties.penchoice = "KORREL";
  penpac.pacpac = true;
  penalties.iirndpen.alloc_b(Bounds{0, 3});
  penalties.iirndpen(1) = penalties.nmatpen = 1;
  alloc_penalty_arrays(penalties, penpac);
  std::vector<double> x = start(true);
  const pensource_t src = derivative_matrices(x, true);
  penpac.d2corr.fill(7.0);
  penpac.d2pac.fill(-1.0);
  bool invalid = false;
  pac_calculs(penalties, penpac, randomvars, 1, 2, x.data(), src, invalid);
  ASSERT_EQ(estimates.jparnos(1, 1, 1, 1), 4);
  for (int32_t z = 1; z <= 78; ++z)
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) {
        const double want = z >= 34 && z <= 51 ? penpac.d2corr(i, j, z) : -1.0;
        EXPECT_EQ(penpac.d2pac(i, j, z), want) << z;
      }
  // the pairs of the matrix itself were formed, the others copied as found
  EXPECT_NE(penpac.d2pac(2, 1, ihmii(4, 12)), 7.0);
  EXPECT_EQ(penpac.d2pac(2, 1, ihmssf(4, 9, 12)), 7.0);
}

TEST(ChainProducts, SandwichAndBlockProducts) {
  // S X S with a diagonal and a full S; leading dimension 3 for order 2
  const double nan = std::nan("");
  std::vector<double> s = {2, 0, nan, 0, 3, nan, nan, nan, nan}, x = {1, 3, nan, 2, 4, nan, nan, nan, nan};
  std::vector<double> y(9, -5.0);
  mult_ss(2, 3, s.data(), x.data(), y.data());
  EXPECT_EQ(y, (std::vector<double>{4, 18, -5, 12, 36, -5, -5, -5, -5}));
  const std::vector<double> u = {1, 0, 1, 1}, id = {1, 0, 0, 1};
  std::vector<double> z(4);
  mult_ss(2, 2, u.data(), id.data(), z.data());
  EXPECT_EQ(z, (std::vector<double>{1, 0, 2, 1}));  // U U = [[1, 2], [0, 1]]
  // the block 2..3 of order 3: (F G) H there, zero elsewhere
  const Dense f = {{9, 9, 9}, {9, 1, 2}, {9, 0, 1}}, g = {{9, 9, 9}, {9, 2, 0}, {9, 1, 1}},
              h = {{9, 9, 9}, {9, 1, 1}, {9, 0, 3}};
  std::vector<double> out(9, -1.0);
  ssmult(2, 3, 3, f.colmajor(3).data(), g.colmajor(3).data(), h.colmajor(3).data(), out.data());
  // on the block F G = [[4, 2], [1, 1]], times H = [[1, 1], [0, 3]]
  EXPECT_EQ(Dense::from_colmajor(out.data(), 3, 3, 3), (Dense{{0, 0, 0}, {0, 4, 10}, {0, 1, 4}}));
  ssmult(3, 2, 3, f.colmajor(3).data(), g.colmajor(3).data(), h.colmajor(3).data(), out.data());
  EXPECT_EQ(out, std::vector<double>(9, 0.0));
}

TEST(PartialAutocorrelations, HandCases) {
  penpac_t pp;
  struct Case {
    Dense r, pi;
  };
  const double r12 = 0.5, r13 = 0.3, r23 = -0.4;
  // lag 2: the one variable between has P = 1/R(u, u) (here R(2, 2) = 2)
  const double c13 = r13 - r12 * r23 / 2, v = 1 - r12 * r12 / 2, w = 1 - r23 * r23 / 2;
  const Case cases[] = {
      {Dense{{1}}, Dense{{1}}},
      {Dense{{1, -0.7}, {-0.7, 1}}, Dense{{1, -0.7}, {-0.7, 1}}},
      {Dense::identity(4), Dense::identity(4)},
      {Dense{{1, r12, r13}, {r12, 2, r23}, {r13, r23, 1}},
       Dense{{1, r12, c13 / std::sqrt(v * w)}, {r12, 1, r23}, {c13 / std::sqrt(v * w), r23, 1}}},
  };
  for (const auto& c : cases) {
    const int q = c.r.rows();
    SCOPED_TRACE(q);
    std::vector<double> res(static_cast<size_t>(q) * q, -3.0);
    pacs(pp, q, 1, 0, 0, c.r.colmajor(q).data(), res.data());
    const Dense got = Dense::from_colmajor(res.data(), q, q, q);
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= q; ++j) EXPECT_NEAR(got(i, j), c.pi(i, j), 1e-15) << i << "," << j;
  }
  EXPECT_FALSE(pp.d1pac.allocated());  // no derivatives asked for: none written
}

// f = c - a'Pb of a correlation matrix R(theta) of order 5 with the block
// 2..4 between variables 1 and 5, R linear and quadratic in two parameters.
struct Smooth {
  Dense r0 = {{1, 0.3, -0.2, 0.1, 0.25},
              {0.3, 1, 0.4, 0.2, -0.1},
              {-0.2, 0.4, 1, 0.3, 0.2},
              {0.1, 0.2, 0.3, 1, 0.35},
              {0.25, -0.1, 0.2, 0.35, 1}};
  static double e(int i, int j, int which) {
    if (i == j) return 0;
    const int a = std::min(i, j), b = std::max(i, j);
    const double v[4] = {0.05 * a - 0.02 * b, 0.03 * b - 0.01 * a * a, 0.04 * (a + b) - 0.3, 0.01 * a * b - 0.05};
    return v[which];
  }
  // R, dR/dk (k = 1, 2) and d2R/dk dl at theta
  Dense r(double t1, double t2) const {
    return Dense::of(5, 5, [&](int i, int j) {
      return r0(i, j) + t1 * e(i, j, 0) + t2 * e(i, j, 1) + t1 * t2 * e(i, j, 2) + t1 * t1 * e(i, j, 3);
    });
  }
  Dense d1(int k, double t1, double t2) const {
    return Dense::of(5, 5, [&](int i, int j) {
      return k == 1 ? e(i, j, 0) + t2 * e(i, j, 2) + 2 * t1 * e(i, j, 3) : e(i, j, 1) + t1 * e(i, j, 2);
    });
  }
  Dense d2(int k, int l) const {
    return Dense::of(5, 5, [&](int i, int j) { return k == 1 && l == 1 ? 2 * e(i, j, 3) : k != l ? e(i, j, 2) : 0.0; });
  }
};

TEST(PartialAutocorrelations, SecondDerivativeOfOneConditionalTerm) {
  const Smooth sm;
  const double t1 = 0.4, t2 = -0.3;
  // the conditional covariance of 1 and 5 and the conditional variances
  for (int set = 0; set < 3; ++set) {
    const int ia = set == 2 ? 5 : 1, ib = set == 1 ? 1 : 5;
    const auto f = [&](double a1, double a2) {
      const Dense r = sm.r(a1, a2);
      const Dense p = gauss_jordan_inverse(Dense::of(3, 3, [&](int i, int j) { return r(i + 1, j + 1); }));
      double v = set == 0 ? r(5, 1) : 1.0;
      for (int u = 1; u <= 3; ++u)
        for (int t = 1; t <= 3; ++t) v -= r(u + 1, ia) * p(u, t) * r(t + 1, ib);
      return v;
    };
    const Dense r = sm.r(t1, t2);
    Dense p(5);
    const Dense pb = gauss_jordan_inverse(Dense::of(3, 3, [&](int i, int j) { return r(i + 1, j + 1); }));
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) p(i + 1, j + 1) = pb(i, j);
    for (int k = 1; k <= 2; ++k)
      for (int l = k; l <= 2; ++l) {
        SCOPED_TRACE("set " + std::to_string(set) + " pair " + std::to_string(k) + "," + std::to_string(l));
        const Dense dk = sm.d1(k, t1, t2), dl = sm.d1(l, t1, t2), dkl = sm.d2(k, l);
        const auto col = [](const Dense& m, int c) {
          std::vector<double> v(5);
          for (int u = 1; u <= 5; ++u) v[u - 1] = m(u, c);
          return v;
        };
        const double ckl = set == 0 ? dkl(5, 1) : 0.0;
        const auto a = col(r, ia), b = col(r, ib), ak = col(dk, ia), bk = col(dk, ib), al = col(dl, ia),
                   bl = col(dl, ib), akl = col(dkl, ia), bkl = col(dkl, ib);
        const double got = dddpac(2, 4, 5, ckl, a.data(), b.data(), ak.data(), bk.data(), al.data(), bl.data(),
                                  akl.data(), bkl.data(), p.colmajor(5).data(), dk.colmajor(5).data(),
                                  dl.colmajor(5).data(), dkl.colmajor(5).data());
        const double h = 1e-4;
        const double e1 = k == 1 ? h : 0, e2 = k == 2 ? h : 0, g1 = l == 1 ? h : 0, g2 = l == 2 ? h : 0;
        const double fd = (f(t1 + e1 + g1, t2 + e2 + g2) - f(t1 + e1 - g1, t2 + e2 - g2) -
                           f(t1 - e1 + g1, t2 - e2 + g2) + f(t1 - e1 - g1, t2 - e2 - g2)) /
                          (4 * h * h);
        EXPECT_NEAR(got, fd, 1e-6);
        // entries outside the block change nothing
        auto a2 = a, bk2 = bk;
        a2[0] = 5;
        bk2[4] = -5;
        Dense p2 = p, dk2 = dk;
        p2(1, 1) = 9;
        dk2(5, 5) = 9;
        EXPECT_EQ(dddpac(2, 4, 5, ckl, a2.data(), b.data(), ak.data(), bk2.data(), al.data(), bl.data(), akl.data(),
                         bkl.data(), p2.colmajor(5).data(), dk2.colmajor(5).data(), dl.colmajor(5).data(),
                         dkl.colmajor(5).data()),
                  got);
      }
  }
  // an empty block: the corner's own second derivative
  const std::vector<double> z(5, 1.0);
  EXPECT_EQ(dddpac(3, 2, 5, 0.75, z.data(), z.data(), z.data(), z.data(), z.data(), z.data(), z.data(), z.data(),
                   Dense(5).colmajor(5).data(), Dense(5).colmajor(5).data(), Dense(5).colmajor(5).data(),
                   Dense(5).colmajor(5).data()),
            0.75);
}

}  // namespace
}  // namespace tvn::test
