// Covariance functions of a random regression and their approximate
// sampling covariances: quadratic forms of the sampling covariances of the
// covariance components in the products of basis values that map the
// coefficient covariances onto the function values.
#include <algorithm>
#include <string>
#include <vector>

#include "common/derivs.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/phimat.h"
#include "common/residualvars.h"
#include "output/rrvar.h"

namespace tvn {

namespace {

template <class T, int R, class... I>
bool inside(const Array<T, R>& a, I... i) {
  if (!a.allocated()) return false;
  const int64_t at[] = {static_cast<int64_t>(i)...};
  for (int d = 1; d <= R; ++d)
    if (at[d - 1] < a.lbound(d) || at[d - 1] > a.ubound(d)) return false;
  return true;
}

double phi(int32_t s, int32_t l, int32_t a) {
  return inside(phimat.phi, l, a, s) ? phimat.phi(l, a, s) : 0.0;
}
bool nonzero(int32_t s, int32_t l, int32_t a) {
  return inside(phimat.llphi, l, a, s) && static_cast<bool>(phimat.llphi(l, a, s));
}
// position of element (i, j) of matrix k in the component vector; 0 none
int32_t position(int32_t i, int32_t j, int32_t k) {
  return inside(derivs.cov2vec, i, j, k) ? derivs.cov2vec(i, j, k) : 0;
}
double h2(int32_t p, int32_t q) { return inside(derivs.hess2, p, q) ? derivs.hess2(p, q) : 0.0; }

// The weights of the components in one function value of random effect k:
// phi_a(l1) phi_b(l2) on element (o+a, o+b), terms of a zero basis value or
// an element without a component left out.
struct weights_t {
  std::vector<int32_t> pos;
  std::vector<double> w;
};
weights_t weights(int32_t k, int32_t t, int32_t l1, int32_t l2) {
  weights_t g;
  const int32_t n = rr_ncoef(k, t), o = rr_offset(k, t), s = rr_set(k);
  for (int32_t a = 1; a <= n; ++a) {
    if (!nonzero(s, l1, a)) continue;
    for (int32_t b = 1; b <= n; ++b) {
      if (!nonzero(s, l2, b)) continue;
      const int32_t p = position(o + a, o + b, k);
      if (p == 0) continue;
      g.pos.push_back(p);
      g.w.push_back(phi(s, l1, a) * phi(s, l2, b));
    }
  }
  return g;
}

}  // namespace

int32_t rr_set(int32_t k) { return inside(model.kkmeta, k) && k >= 1 ? model.kkmeta(k) : 0; }

int32_t rr_control(int32_t k) {
  if (k == 0) return inside(model.kkmeta, 0) ? model.kkmeta(0) : 0;
  const int32_t s = rr_set(k);
  return s >= 1 && inside(phimat.kkphi, 1, s) ? phimat.kkphi(1, s) : 0;
}

int32_t rr_nlev(int32_t k) {
  const int32_t c = rr_control(k);
  return inside(levels.mm_nlev, c) ? levels.mm_nlev(c) : 0;
}

int32_t rr_ncoef(int32_t k, int32_t t) { return inside(model.ksfit, k, t) ? model.ksfit(k, t) : 0; }

int32_t rr_offset(int32_t k, int32_t t) {
  int32_t o = 0;
  for (int32_t u = 1; u < t; ++u) o += rr_ncoef(k, u);
  return o;
}

int32_t rr_step(int32_t l) {
  const std::string kind = rtrim(model.rr_resvar);
  if (kind != "HET" && kind != "IND") return 1;
  return inside(model.me_runno, l) ? model.me_runno(l) : 1;
}

double rr_covfun(const Array<double, 3>& sig, int32_t k, int32_t i, int32_t j, int32_t l1, int32_t l2, bool flags) {
  const int32_t ni = rr_ncoef(k, i), nj = rr_ncoef(k, j), oi = rr_offset(k, i), oj = rr_offset(k, j);
  const int32_t s = rr_set(k);
  double f = 0;
  for (int32_t a = 1; a <= ni; ++a) {
    if (flags && !nonzero(s, l1, a)) continue;
    const double pa = phi(s, l1, a);
    double row = 0;
    for (int32_t b = 1; b <= nj; ++b) {
      if (flags && !nonzero(s, l2, b)) continue;
      if (inside(sig, oi + a, oj + b, k)) row += sig(oi + a, oj + b, k) * phi(s, l2, b);
    }
    f += pa * row;
  }
  return f;
}

double rr_rescov(int32_t i, int32_t j, int32_t l) {
  const auto& e = residualvars.eevec;
  const int32_t m = ihmssf(i, j, numbers.nq), h = rr_step(l);
  return inside(e, m, h) ? e(m, h) : 0.0;
}

double approx_rrscovar(const component_index& idx, int32_t k1, int32_t k2, int32_t l1, int32_t l2, int32_t l3,
                       int32_t l4, int32_t t1, int32_t t2) {
  if (k1 < 0 || k2 < 0) return 0.0;
  // residual element (t1, t2) of the class of level l
  auto res = [&](int32_t l) { return idx.position(0, t1, t2, rr_step(l)); };
  if (k1 == 0 && k2 == 0) {
    if (l1 != l2 || l3 != l4) return 0.0;
    const int32_t p = res(l1), q = res(l3);
    return p && q ? h2(p, q) : 0.0;
  }
  if (k1 == 0 || k2 == 0) {
    // the residual function and the random-effect one
    const bool first = k1 == 0;
    const int32_t lr1 = first ? l1 : l3, lr2 = first ? l2 : l4;
    if (lr1 != lr2) return 0.0;
    const int32_t p = res(lr1);
    if (p == 0) return 0.0;
    const weights_t g = first ? weights(k2, t2, l3, l4) : weights(k1, t1, l1, l2);
    double sum = 0;
    for (size_t x = 0; x < g.pos.size(); ++x) sum += g.w[x] * h2(p, g.pos[x]);
    return sum;
  }
  const weights_t g1 = weights(k1, t1, l1, l2), g2 = weights(k2, t2, l3, l4);
  double sum = 0;
  for (size_t x = 0; x < g1.pos.size(); ++x) {
    double row = 0;
    for (size_t y = 0; y < g2.pos.size(); ++y) row += g2.w[y] * h2(g1.pos[x], g2.pos[y]);
    sum += g1.w[x] * row;
  }
  return sum;
}

}  // namespace tvn
