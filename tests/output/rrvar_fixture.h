// A random-regression model on one control variable as the estimation
// leaves it for the output: basis functions at every level, the coefficient
// covariance matrices, the residual by classes, the component vector and
// the sampling covariances of its elements. Also the functions of the
// components computed directly from them, for known answers.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/packed.h"
#include "common/records.h"
#include "estsum_fixture.h"
#include "output/rrvar.h"
#include "support/dense.h"

namespace tvn::test {

struct RRModel {
  int32_t nq = 1;
  std::vector<int32_t> codes;  // value of each level
  std::vector<int32_t> steps;  // residual class of each level; empty: one class ("HOM")
  std::vector<Dense> bases;    // per basis set: levels x functions
  struct Effect {
    std::string name;
    int32_t set;                 // basis set, from 1
    std::vector<int32_t> ncoef;  // coefficients per trait
    Dense K;                     // covariance matrix of all coefficients
  };
  std::vector<Effect> effects;
  std::vector<Dense> residual;  // per class, nq x nq
  bool diag_residual = false;

  int32_t nlev() const { return static_cast<int32_t>(codes.size()); }
  int32_t nclass() const { return static_cast<int32_t>(residual.size()); }
  int32_t step(int32_t l) const { return steps.empty() ? 1 : steps[l - 1]; }
  int32_t offset(size_t e, int32_t t) const {
    int32_t o = 0;
    for (int32_t u = 1; u < t; ++u) o += effects[e].ncoef[u - 1];
    return o;
  }
  // The component vector: the residual class by class, then the effects,
  // each by the rows of its upper triangle (the diagonal of a diagonal one).
  std::vector<double> components() const {
    std::vector<double> c;
    for (const Dense& r : residual)
      for (int i = 1; i <= nq; ++i)
        for (int j = i; j <= (diag_residual ? i : nq); ++j) c.push_back(r(i, j));
    for (const Effect& e : effects)
      for (int i = 1; i <= e.K.rows(); ++i)
        for (int j = i; j <= e.K.rows(); ++j) c.push_back(e.K(i, j));
    return c;
  }
  // The model with its matrices taken from the component vector c.
  RRModel with(const std::vector<double>& c) const {
    RRModel m = *this;
    size_t p = 0;
    for (Dense& r : m.residual)
      for (int i = 1; i <= nq; ++i)
        for (int j = i; j <= (diag_residual ? i : nq); ++j) r(i, j) = r(j, i) = c[p++];
    for (Effect& e : m.effects)
      for (int i = 1; i <= e.K.rows(); ++i)
        for (int j = i; j <= e.K.rows(); ++j) e.K(i, j) = e.K(j, i) = c[p++];
    return m;
  }
  // Covariance of effect e (from 0) between traits t, u at levels l1, l2:
  // phi(l1)' K phi(l2) over the blocks of the two traits.
  double cov(size_t e, int32_t t, int32_t u, int32_t l1, int32_t l2) const {
    const Effect& f = effects[e];
    const Dense& B = bases[f.set - 1];
    double s = 0;
    for (int a = 1; a <= f.ncoef[t - 1]; ++a)
      for (int b = 1; b <= f.ncoef[u - 1]; ++b)
        s += B(l1, a) * f.K(offset(e, t) + a, offset(e, u) + b) * B(l2, b);
    return s;
  }
  double resvar(int32_t t, int32_t l) const { return residual[step(l) - 1](t, t); }
  double phenvar(int32_t t, int32_t l) const {
    double p = resvar(t, l);
    for (size_t e = 0; e < effects.size(); ++e) p += cov(e, t, t, l, l);
    return p;
  }
  double phencov(int32_t t, int32_t l1, int32_t l2) const {
    if (l1 == l2) return phenvar(t, l1);
    double p = 0;
    for (size_t e = 0; e < effects.size(); ++e) p += cov(e, t, t, l1, l2);
    return p;
  }
};

class RRFixture : public EstSum {
 protected:
  // The records of model m with sampling covariances H of its components.
  void install(const RRModel& m, const Dense& H) {
    const int32_t nq = m.nq, kr = static_cast<int32_t>(m.effects.size()), nl = m.nlev();
    int32_t mfit = nq, maxfit = 1;
    for (const auto& e : m.effects) mfit = std::max(mfit, e.K.rows());
    for (const Dense& b : m.bases) maxfit = std::max(maxfit, b.cols());
    options.randreg = true;
    numbers.nq = nq;
    numbers.krand = kr;
    numbers.mmeta = 1;
    numbers.mfit = mfit;
    model.anal_type = nq > 1 ? 4 : 3;
    for (auto* v : {&model.kkfit, &model.krfit, &model.kkmeta}) v->alloc_b(Bounds{0, kr});
    for (auto* v : {&model.diagonal, &model.diagon1}) v->alloc_b(Bounds{0, kr});
    model.krandom.alloc_b(Bounds{0, kr});
    model.kkfit(0) = model.krfit(0) = nq;
    model.kkmeta(0) = 1;
    model.diagonal(0) = m.diag_residual;
    model.krandom(0) = "residual";
    model.ksfit.alloc(std::max(kr, 1), nq);
    numbers.nrand.alloc(nq);
    numbers.nrand.fill(kr);
    model.nranno.alloc(std::max(kr, 1), nq);
    for (int32_t k = 1; k <= kr; ++k) {
      const auto& e = m.effects[k - 1];
      model.kkfit(k) = model.krfit(k) = e.K.rows();
      model.kkmeta(k) = e.set;
      model.krandom(k) = e.name;
      for (int32_t t = 1; t <= nq; ++t) {
        model.ksfit(k, t) = e.ncoef[t - 1];
        model.nranno(k, t) = k;
      }
    }
    model.rr_resvar = m.steps.empty() ? "HOM" : "HET";
    model.rr_resteps = m.nclass();
    if (!m.steps.empty()) {
      model.me_runno.alloc(nl);
      for (int32_t l = 1; l <= nl; ++l) model.me_runno(l) = m.steps[l - 1];
    }
    const int32_t ns = static_cast<int32_t>(m.bases.size());
    phimat.nphi = ns;
    phimat.kkphi.alloc(4, ns);
    phimat.phi.alloc(nl, maxfit, ns);
    phimat.llphi.alloc(nl, maxfit, ns);
    for (int32_t s = 1; s <= ns; ++s) {
      phimat.kkphi(1, s) = 1;
      for (int32_t l = 1; l <= nl; ++l)
        for (int32_t a = 1; a <= m.bases[s - 1].cols(); ++a) {
          phimat.phi(l, a, s) = m.bases[s - 1](l, a);
          phimat.llphi(l, a, s) = m.bases[s - 1](l, a) != 0.0;
        }
    }
    levels.mm_maxlev = nl;
    levels.mm_nlev.alloc(1);
    levels.mm_nlev(1) = nl;
    levels.mm_codes.alloc(nl, 1);
    for (int32_t l = 1; l <= nl; ++l) levels.mm_codes(l, 1) = m.codes[l - 1];
    residualvars.eevec.alloc(nq * (nq + 1) / 2, m.nclass());
    for (int32_t s = 1; s <= m.nclass(); ++s)
      for (int32_t i = 1; i <= nq; ++i)
        for (int32_t j = i; j <= nq; ++j) residualvars.eevec(ihmssf(i, j, nq), s) = m.residual[s - 1](i, j);
    sig.alloc_b(Bounds{1, mfit}, Bounds{1, mfit}, Bounds{0, kr});
    sig.fill(0.0);
    const int32_t nc = static_cast<int32_t>(m.components().size());
    estimates.nsigs = estimates.nsigz = nc;
    derivs.hess2.alloc(nc, nc);
    for (int32_t p = 1; p <= nc; ++p)
      for (int32_t q = 1; q <= nc; ++q) derivs.hess2(p, q) = H(p, q);
    derivs.cov2vec.alloc_b(Bounds{1, mfit}, Bounds{1, mfit}, Bounds{0, kr + 1});
    derivs.cov2vec.fill(0);
    int32_t p = m.nclass() * (m.diag_residual ? nq : nq * (nq + 1) / 2);
    for (int32_t k = 1; k <= kr; ++k) {
      const Dense& K = m.effects[k - 1].K;
      for (int32_t i = 1; i <= K.rows(); ++i)
        for (int32_t j = 1; j <= K.rows(); ++j) sig(i, j, k) = K(i, j);
      for (int32_t i = 1; i <= K.rows(); ++i)
        for (int32_t j = i; j <= K.rows(); ++j) derivs.cov2vec(i, j, k) = derivs.cov2vec(j, i, k) = ++p;
    }
    options.serrors = true;
  }

  // A symmetric positive definite matrix of order n with entries of about
  // `scale`, the same in every run.
  static Dense spd(int n, double scale) {
    Dense B(n);
    uint32_t x = 12345;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        x = x * 1103515245u + 12345u;
        B(i, j) = static_cast<double>((x >> 8) % 2001) / 1000.0 - 1.0;
      }
    Dense A = B * transpose(B);
    for (int i = 1; i <= n; ++i) A(i, i) += n;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) A(i, j) *= scale / n;
    return A;
  }

  // Delta-method sampling variance of f at the components of m: the
  // gradient by central differences in the quadratic form of H.
  static double delta_var(const RRModel& m, const Dense& H, const std::function<double(const RRModel&)>& f) {
    const std::vector<double> c = m.components();
    std::vector<double> g(c.size());
    for (size_t p = 0; p < c.size(); ++p) {
      const double h = 1e-6 * std::max(1.0, std::abs(c[p]));
      std::vector<double> up = c, dn = c;
      up[p] += h;
      dn[p] -= h;
      g[p] = (f(m.with(up)) - f(m.with(dn))) / (2 * h);
    }
    double v = 0;
    for (size_t p = 0; p < c.size(); ++p)
      for (size_t q = 0; q < c.size(); ++q) v += g[p] * H(static_cast<int>(p) + 1, static_cast<int>(q) + 1) * g[q];
    return v;
  }

  static std::vector<std::string> lines_in(const std::string& file) { return lines_of(read_file(file)); }
  static std::vector<double> numbers_of(const std::string& l) { return numbers_in(l); }

  Array<double, 3> sig;
};

}  // namespace tvn::test
