// Beta penalties on the correlations ("KORREL") or partial autocorrelations
// ("PACPAC") of penalised covariance matrices: each value rho of a matrix
// has a Beta prior on (1 + rho)/2 whose parameters sum to the matrix's
// effective sample size n, with its mode at 0 or at the phenotypic value
// tau of the same traits; the penalty is minus the log of the prior. With
// derivatives asked for, those of the penalty with respect to every
// parameter: the phenotypic target moves with all of them.
#include <cmath>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "covariance/param.h"
#include "penalty/corrchain.h"
#include "penalty/penwork.h"
#include "penalty/specfun.h"

namespace tvn {

namespace {

inline size_t at(int32_t i, int32_t j, int32_t ld) { return (i - 1) + static_cast<size_t>(j - 1) * ld; }

[[noreturn]] void no_phenotypic_matrix() {
  errl(1, ff("PAC target: cannot calculate phenotypic cov"));
  write_errlines(1, 1, true);
  throw tavrin_exit{1};  // not reached
}

// Values of magnitude above 0.99 are used as 0.99 with their sign, and then
// do not change with the parameters: the factor of their derivatives.
double clamped(double& v) {
  if (std::abs(v) <= 0.99) return 1.0;
  v = std::copysign(0.99, v);
  return 0.0;
}

// Matrix k shrinks towards the phenotypic values: a target is made and the
// matrix's own line asked for it.
bool towards_phenotypic(const penpac_t& pp, int32_t k) {
  if (!pp.make_target) return false;
  const auto& t = pp.phentarg;
  if (!t.allocated() || k < t.lbound() || k > t.ubound()) return true;
  return t(k);
}

// The target T (order mfit) at x: the phenotypic correlations, or their
// partial autocorrelations; with iopt >= 1 also its derivatives with
// respect to every parameter into pp.d1tau, pp.d2tau.
std::vector<double> phenotypic_target(penalties_t& pn, penpac_t& pp, const randomvars_t& re, int32_t iopt,
                                      double* x, const pensource_t& src, bool pacpac) {
  const int32_t m = numbers.mfit, np = estimates.nparm;
  const size_t mm = static_cast<size_t>(m) * m;
  if (model.anal_type > 2) no_phenotypic_matrix();
  std::vector<double> phen(mm, 0.0), f(mm);
  int32_t pos = 0;
  bool bad = false;
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    bool invalid = false;
    if (k == 0) estimates.mestep = 1;
    src.covs(x, k, pos, m, f.data(), invalid);
    bad = bad || invalid;
    if (invalid) continue;
    if (k == 0) src.tores(m, f.data());
    else pen::effect_matrix(k, m, f);
    pen::add_phen(k, f.data(), m, phen.data());
  }
  if (bad) no_phenotypic_matrix();
  std::vector<double> rp(mm), t(mm);
  pen::cov2cor(phen.data(), m, m, rp.data());
  t = rp;
  std::vector<double> a1(mm), a2(mm), a3(mm);
  if (pacpac) cor2pac(t.data(), a1.data(), a2.data(), a3.data(), numbers.zero, m, m);
  if (iopt < 1) return t;

  pp.d1pac.fill(0.0);
  pp.d2pac.fill(0.0);
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= m; ++i) pp.ppac(i, j, -1) = t[at(i, j, m)];
  const sigderivs_t dv = sigma_derivs(-1, m, pn, re);
  stdevs(pn, pp, dv, -1, m, 1, np, phen.data());
  correls(pn, pp, dv, -1, m, m, 1, np, phen.data());
  if (pacpac) {
    std::vector<double> again(mm);
    pacs(pp, m, 1, np, iopt, rp.data(), again.data());
    pp.d1tau = pp.d1pac;
    pp.d2tau = pp.d2pac;
  } else {
    pp.d1tau = pp.d1corr;
    pp.d2tau = pp.d2corr;
  }
  return t;
}

}  // namespace

namespace pen {

int32_t phen_row(int32_t k, int32_t i) {
  if (k == 0 || model.kkfit(k) == numbers.mfit || !model.kqrun.allocated()) return i;
  return model.kqrun(i, k);
}

void add_phen(int32_t k, const double* a, int32_t lda, double* phen) {
  const int32_t m = numbers.mfit, q = model.kkfit(k);
  if (k > 0 && model.semiprnd.allocated() && model.semiprnd(k)) return;
  if (k > 0 && model.ksigam.allocated() && model.ksigam(k)) no_phenotypic_matrix();
  for (int32_t j = 1; j <= q; ++j) {
    const int32_t tj = phen_row(k, j);
    for (int32_t i = 1; i <= q; ++i) {
      const int32_t ti = phen_row(k, i);
      if (ti < 1 || ti > m || tj < 1 || tj > m) {
        screen() << ff("kqrum", k, i, ti, numbers.nq) << '\n';
        stop_tag("err get_iq");
      }
      phen[at(ti, tj, m)] += a[at(i, j, lda)];
    }
  }
}

}  // namespace pen

void pac_calculs(penalties_t& pn, penpac_t& pp, const randomvars_t& re, int32_t k, int32_t iopt, double* x,
                 const pensource_t& src, bool& invalid) {
  if (pn.iirndpen(k) == 0) return;
  const int32_t m = numbers.mfit, q = model.kkfit(k), np = estimates.nparm;
  const int32_t p1 = estimates.jparnos(1, 1, k, 1), p2 = p1 + estimates.nnparm(k) - 1;
  std::vector<double> f(static_cast<size_t>(m) * m);
  int32_t pos = p1 - 1;
  bool bad = false;
  if (k == 0) estimates.mestep = 1;
  src.covs(x, k, pos, m, f.data(), bad);
  if (bad) {
    invalid = true;
    return;
  }
  if (k == 0) src.tores(m, f.data());
  else pen::effect_matrix(k, m, f);
  const size_t qq = static_cast<size_t>(q) * q;
  std::vector<double> sig(qq), r(qq), res(qq);
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) pn.pensig(i, j, k) = sig[at(i, j, q)] = f[at(i, j, m)];

  // derivatives only where the derivative matrices belong to x
  const int32_t last = iopt >= 1 ? p2 : p1 - 1;
  const sigderivs_t dv = sigma_derivs(k, q, pn, re);
  stdevs(pn, pp, dv, k, q, p1, last, sig.data());
  correls(pn, pp, dv, k, q, q, p1, last, sig.data());
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) r[at(i, j, q)] = pn.pencorr(i, j, k);

  const std::string kind = pen::kind(pn);
  if (kind == "PACPAC") {
    pacs(pp, q, p1, last, iopt, r.data(), res.data());
    for (int32_t j = 1; j <= q; ++j)
      for (int32_t i = 1; i <= q; ++i) pp.ppac(i, j, k) = res[at(i, j, q)];
  } else if (kind == "KORREL") {
    for (int32_t j = 1; j <= q; ++j)
      for (int32_t i = 1; i <= q; ++i) pp.ppac(i, j, k) = r[at(i, j, q)];
    if (last < p1) return;
    for (int32_t p = p1; p <= p2; ++p)
      for (int32_t j = 1; j <= q; ++j)
        for (int32_t i = 1; i <= q; ++i) pp.d1pac(i, j, p) = pp.d1corr(i, j, p);
    // the pairs whose first parameter is of the matrix, up to (p2, p2)
    for (int32_t z = ihmii(p1, np); z <= ihmii(p2, np); ++z)
      for (int32_t j = 1; j <= q; ++j)
        for (int32_t i = 1; i <= q; ++i) pp.d2pac(i, j, z) = pp.d2corr(i, j, z);
  }
}

void pac_penalise(penalties_t& pn, penpac_t& pp, const randomvars_t& re, int32_t iopt, double& pen, double* x,
                  bool& invalid, const pensource_t& src) {
  if (options.randreg) stop_tag("pac randreg");
  pen = 0.0;
  invalid = false;
  pen::ensure_chain(pn, pp);
  pp.d1pen.fill(0.0);
  pp.d2pen.fill(0.0);
  const bool pacpac = pen::kind(pn) == "PACPAC";
  const int32_t m = numbers.mfit, np = estimates.nparm;
  const bool derivs = iopt >= 1;
  std::vector<double> t;
  if (pp.make_target) t = phenotypic_target(pn, pp, re, iopt, x, src, pacpac);

  const double ln2 = std::log(2.0);
  std::vector<double> dtau(np), drho(np);
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    if (pn.iirndpen(k) == 0) continue;
    if (pp.make_target && derivs) {
      pp.d1pac.fill(0.0);
      pp.d2pac.fill(0.0);
    }
    pac_calculs(pn, pp, re, k, iopt, x, src, invalid);
    if (invalid) return;
    if (!pp.xness.allocated() || k < pp.xness.lbound() || k > pp.xness.ubound())
      pen::unknown("effective sample size of", pn.penchoice);
    const double n = pp.xness(k), c = (n - 2.0) / 2.0;
    const int32_t q = model.kkfit(k);
    const int32_t p1 = estimates.jparnos(1, 1, k, 1), p2 = p1 + estimates.nnparm(k) - 1;
    const bool target = towards_phenotypic(pp, k);
    if (!target) {
      // symmetric prior, a = b = n/2
      pen += 0.5 * q * (q - 1) * ((n - 1.0) * ln2 - algama(n) + 2.0 * algama(0.5 * n));
      for (int32_t j = 1; j < q; ++j)
        for (int32_t i = j + 1; i <= q; ++i) {
          const double rho = pp.ppac(i, j, k);
          // a singular or invalid matrix: no density
          if (!(std::abs(rho) < 1.0)) {
            invalid = true;
            return;
          }
          pen -= c * (std::log(1.0 + rho) + std::log(1.0 - rho));
          if (!derivs) continue;
          const double g = 1.0 / (1.0 + rho) - 1.0 / (1.0 - rho);
          const double h2 = 1.0 / ((1.0 + rho) * (1.0 + rho)) + 1.0 / ((1.0 - rho) * (1.0 - rho));
          for (int32_t p = p1; p <= p2; ++p) {
            const double dp = pp.d1pac(i, j, p);
            pp.d1pen(p) -= c * g * dp;
            for (int32_t r = p; r <= p2; ++r) {
              const int32_t z = ihmssf(p, r, np);
              pp.d2pen(z) -= c * (g * pp.d2pac(i, j, z) - h2 * dp * pp.d1pac(i, j, r));
            }
          }
        }
      continue;
    }
    // towards the phenotypic value tau of the same traits
    const double k0 = (n - 1.0) * ln2 - algama(n);
    for (int32_t j = 1; j < q; ++j)
      for (int32_t i = j + 1; i <= q; ++i) {
        const int32_t ti = pen::phen_row(k, i), tj = pen::phen_row(k, j);
        double tau = t[at(ti, tj, m)], rho = pp.ppac(i, j, k);
        if (std::isnan(rho) || std::abs(rho) > 1.0) {
          invalid = true;
          return;
        }
        const double ft = clamped(tau), fr = clamped(rho);
        const double a = 1.0 + c * (1.0 + tau), b = 1.0 + c * (1.0 - tau);
        pen += k0 - c * (1.0 + tau) * std::log(1.0 + rho) - c * (1.0 - tau) * std::log(1.0 - rho) + algama(a) +
               algama(b);
        if (!derivs) continue;
        const double ll = std::log(1.0 + rho) - std::log(1.0 - rho);
        const double g = digamma(a) - digamma(b) - ll;
        const double h = (1.0 + tau) / (1.0 + rho) - (1.0 - tau) / (1.0 - rho);
        const double u = 1.0 / (1.0 + rho) + 1.0 / (1.0 - rho);
        const double v = (1.0 + tau) / ((1.0 + rho) * (1.0 + rho)) + (1.0 - tau) / ((1.0 - rho) * (1.0 - rho));
        const double tt = c * (trigamma(a) + trigamma(b));
        // rho moves with the matrix's own parameters only, tau with all
        for (int32_t p = 1; p <= np; ++p) {
          dtau[p - 1] = ft * pp.d1tau(ti, tj, p);
          drho[p - 1] = p >= p1 && p <= p2 ? fr * pp.d1pac(i, j, p) : 0.0;
        }
        for (int32_t p = 1; p <= np; ++p) {
          const double tp = dtau[p - 1], rp = drho[p - 1];
          pp.d1pen(p) += c * g * tp - c * h * rp;
          for (int32_t r = p; r <= np; ++r) {
            const int32_t z = ihmssf(p, r, np);
            const double tr = dtau[r - 1], rr = drho[r - 1];
            const double d2t = ft * pp.d2tau(ti, tj, z);
            const double d2r = p >= p1 && r <= p2 ? fr * pp.d2pac(i, j, z) : 0.0;
            pp.d2pen(z) += c * (g * d2t + tt * tp * tr - h * d2r - u * (tp * rr + tr * rp) + v * rp * rr);
          }
        }
      }
  }
}

}  // namespace tvn
