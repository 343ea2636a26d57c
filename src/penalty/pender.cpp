// Derivatives of the penalty on -2 log L at the point of the last
// evaluation: first derivatives added to the gradient, second derivatives
// to the average-information matrix. The weighted penalties contribute
// ptune * penscale times the derivatives of their raw value, the Beta-type
// penalties the derivatives they left, as they stand.
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "penalty/corrchain.h"
#include "penalty/penalty.h"
#include "penalty/penwork.h"

namespace tvn {

namespace {

bool nothing_to_add(const penalties_t& pn, const penpac_t& pp) { return !pp.pacpac && pn.ptune == 0.0; }

// Matrix of parameter p when it is a penalised matrix of "COVARM" or
// "CORREL", else -1.
// In random regression the residual is not penalised.
int32_t penalised_matrix(const penalties_t& pn, int32_t p) {
  const int32_t k = estimates.iparnos(1, p);
  if (k < 0 || k > numbers.krand || (options.randreg && k == 0)) return -1;
  return pn.iirndpen(k) != 0 ? k : -1;
}

// Diagonal of the penalised matrix u's S = diag(1/sqrt(Sigma_rr)) as the
// last evaluation left it, and the diagonal of dS/d theta_p.
std::vector<double> sinv_diagonal(const penalties_t& pn, int32_t u, int32_t m) {
  std::vector<double> s(m);
  for (int32_t r = 1; r <= m; ++r) s[r - 1] = pn.penss(r, r, u);
  return s;
}
std::vector<double> dsinv_diagonal(const penalties_t& pn, const std::vector<double>& s, int32_t p) {
  std::vector<double> d(s.size());
  for (size_t r = 1; r <= s.size(); ++r) d[r - 1] = pen::dsinv(s[r - 1], pn.ddsig(r, r, p));
  return d;
}

// The matrix whose traces give the first derivatives of w ln|A| + tr(A^-1 T)
// for parameter p of penalised matrix u: A^-1 dA/d theta_p, with A the
// covariance matrix ("COVARM", as the derivative matrices of the point left
// it) or its correlation matrix R ("CORREL": R^-1 dR/d theta_p through the
// derivatives of S and Sigma, in every parameterisation).
pen::dmat inverse_times_derivative(const penalties_t& pn, bool correl, int32_t u, int32_t p, int32_t m) {
  if (!correl) return pen::slice(pn.td00, p, m);
  const std::vector<double> s = sinv_diagonal(pn, u, m), ds = dsinv_diagonal(pn, s, p);
  const pen::dmat sig = pen::slice(pn.pensig, u, m), dsig = pen::slice(pn.ddsig, p, m);
  pen::dmat dr(m);
  pen::dcorr(m, s.data(), sig.v.data(), ds.data(), dsig.v.data(), dr.v.data());
  return pen::product(pen::slice(pn.pensiginv, u, m), dr);
}

}  // namespace

void add_pen4der1(const penalties_t& pn, const penpac_t& pp, double* devl1) {
  if (nothing_to_add(pn, pp)) return;
  const std::string k = pen::kind(pn);
  const int32_t np = estimates.nparm, m = numbers.mfit;
  if (pen::beta_type(k)) {
    if (!pp.d1pen.allocated() || pp.d1pen.size() < np) pen::unknown("first derivatives of", k);
    for (int32_t p = 1; p <= np; ++p) devl1[p - 1] += pp.d1pen(p);
  } else if (k == "CANEIG") {
    std::vector<double> g, h;
    pen::caneig_derivatives(pn, g, h);
    const double f = pn.ptune * pn.penscale;
    for (int32_t i = 1; i <= m; ++i) {
      double& d = devl1[estimates.npreres + i - 1];
      const double old = d;
      d += f * g[i - 1];
      if (options.details) screen() << ff("Pen", i, estimates.npreres + i, old, f * g[i - 1], d) << '\n';
    }
  } else if (k == "COVARM" || k == "CORREL") {
    const double f = pn.ptune * pn.penscale;
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t u = penalised_matrix(pn, p);
      if (u < 0) continue;
      const int32_t q = model.kkfit(u);
      const pen::dmat d = inverse_times_derivative(pn, k == "CORREL", u, p, m);
      // d ln|A| = tr(A^-1 A_p), d tr(A^-1 T) = -tr(A^-1 A_p A^-1 T)
      const double t1 = pen::trace_q(d, q);
      const double t2 = pen::trace_q(pen::product(d, pen::slice(pn.penprod, u, m)), q);
      const double old = devl1[p - 1];
      devl1[p - 1] += (pn.ffwish * t1 - t2) * f;
      if (options.details) screen() << ff("Pen", p, old, devl1[p - 1]) << '\n';
    }
  } else {
    pen::unknown("kind of penalty", pn.penchoice);
  }
}

void add_pen4der2(const penalties_t& pn, const penpac_t& pp, const randomvars_t& re, double* dypy2) {
  if (nothing_to_add(pn, pp)) return;
  const std::string k = pen::kind(pn);
  const int32_t np = estimates.nparm, m = numbers.mfit;
  const int64_t npp = static_cast<int64_t>(np) * (np + 1) / 2;
  if (pen::beta_type(k)) {
    if (!pp.d2pen.allocated() || pp.d2pen.size() < npp) pen::unknown("second derivatives of", k);
    for (int64_t z = 1; z <= npp; ++z) dypy2[z - 1] += pp.d2pen(z);
  } else if (k == "CANEIG") {
    std::vector<double> g, h;
    pen::caneig_derivatives(pn, g, h);
    const double f = pn.ptune * pn.penscale;
    const int32_t p0 = estimates.npreres;
    for (int32_t i = 1; i <= m; ++i)
      for (int32_t j = i; j <= m; ++j) dypy2[ihmssf(p0 + i, p0 + j, np) - 1] += f * h[(i - 1) + (j - 1) * m];
  } else if (k == "COVARM" || k == "CORREL") {
    const bool correl = k == "CORREL";
    const double f = pn.ptune * pn.penscale;
    std::vector<pen::dmat> d(np + 1, pen::dmat(0));
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t u = penalised_matrix(pn, p);
      if (u >= 0) d[p] = inverse_times_derivative(pn, correl, u, p, m);
    }
    pen::dmat hm(m);
    for (int32_t i = 1; i <= np; ++i) {
      const int32_t u = penalised_matrix(pn, i);
      if (u < 0) continue;
      const pen::dmat sinv = pen::slice(pn.pensiginv, u, m), prod = pen::slice(pn.penprod, u, m);
      const pen::dmat& di = d[i];
      for (int32_t j = i; j <= np; ++j) {
        if (estimates.iparnos(1, j) != u) continue;
        const pen::dmat& dj = d[j];
        bool zero = false;
        if (correl) get_d2corr(i, j, u, m, hm.v.data(), re, pn);
        else get_d2sigma(i, j, u, m, zero, hm.v.data(), re, pn);
        const pen::dmat a = pen::product(sinv, hm);  // A^-1 A_ij
        const pen::dmat b = pen::product(dj, di), e = pen::product(di, dj);
        // d2 ln|A| = tr(A^-1 A_ij) - tr(A^-1 A_j A^-1 A_i)
        const double t1 = pen::trace_q(a, m) - pen::trace_q(b, m);
        // d2 tr(A^-1 T) = tr((A^-1 A_j A^-1 A_i + A^-1 A_i A^-1 A_j - A^-1 A_ij) A^-1 T)
        pen::dmat c(m);
        for (size_t z = 0; z < c.v.size(); ++z) c.v[z] = b.v[z] + e.v[z] - a.v[z];
        const double t2 = pen::trace_q(pen::product(c, prod), m);
        dypy2[ihmssf(i, j, np) - 1] += (pn.ffwish * t1 + t2) * f;
      }
    }
  } else {
    pen::unknown("kind of penalty", pn.penchoice);
  }
}

void get_d2corr(int32_t i, int32_t j, int32_t k, int32_t n, double* x, const randomvars_t& re,
                const penalties_t& pn) {
  const std::vector<double> s = sinv_diagonal(pn, k, n);
  const std::vector<double> dsi = dsinv_diagonal(pn, s, i), dsj = dsinv_diagonal(pn, s, j);
  const pen::dmat sig = pen::slice(pn.pensig, k, n), dsigi = pen::slice(pn.ddsig, i, n);
  const pen::dmat dsigj = pen::slice(pn.ddsig, j, n);
  pen::dmat d2(n);
  bool zero = true;
  get_d2sigma(i, j, k, n, zero, d2.v.data(), re, pn);
  std::vector<double> d2s(n);
  for (int32_t r = 1; r <= n; ++r) d2s[r - 1] = pen::d2sinv(s[r - 1], dsigi(r, r), dsigj(r, r), d2(r, r));
  pen::d2corr(n, s.data(), sig.v.data(), dsi.data(), dsj.data(), d2s.data(), dsigi.v.data(), dsigj.v.data(),
              zero ? nullptr : d2.v.data(), x);
}

}  // namespace tvn
