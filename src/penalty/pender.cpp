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
#include "penalty/penalty.h"
#include "penalty/penwork.h"

namespace tvn {

namespace {

bool nothing_to_add(const penalties_t& pn, const penpac_t& pp) { return !pp.pacpac && pn.ptune == 0.0; }

// Matrix of parameter p when it is a penalised matrix of "COVARM", else -1.
// In random regression the residual is not penalised.
int32_t penalised_matrix(const penalties_t& pn, int32_t p) {
  const int32_t k = estimates.iparnos(1, p);
  if (k < 0 || k > numbers.krand || (options.randreg && k == 0)) return -1;
  return pn.iirndpen(k) != 0 ? k : -1;
}

void correl_derivatives_not_built() {
  screen() << ff("Penalty \"CORREL\": derivatives for AI-REML not available") << '\n';
  tvn_notyet();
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
  } else if (k == "COVARM") {
    const double f = pn.ptune * pn.penscale;
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t u = penalised_matrix(pn, p);
      if (u < 0) continue;
      const int32_t q = model.kkfit(u);
      const pen::dmat d = pen::slice(pn.td00, p, m);
      // d ln|S| = tr(S^-1 S_p), d tr(S^-1 T) = -tr(S^-1 S_p S^-1 T)
      const double t1 = pen::trace_q(d, q);
      const double t2 = pen::trace_q(pen::product(d, pen::slice(pn.penprod, u, m)), q);
      const double old = devl1[p - 1];
      devl1[p - 1] += (pn.ffwish * t1 - t2) * f;
      if (options.details) screen() << ff("Pen", p, old, devl1[p - 1]) << '\n';
    }
  } else if (k == "CORREL") {
    correl_derivatives_not_built();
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
  } else if (k == "COVARM") {
    const double f = pn.ptune * pn.penscale;
    pen::dmat hm(m);
    for (int32_t i = 1; i <= np; ++i) {
      const int32_t u = penalised_matrix(pn, i);
      if (u < 0) continue;
      const pen::dmat sinv = pen::slice(pn.pensiginv, u, m), prod = pen::slice(pn.penprod, u, m);
      const pen::dmat di = pen::slice(pn.td00, i, m);
      for (int32_t j = i; j <= np; ++j) {
        if (estimates.iparnos(1, j) != u) continue;
        const pen::dmat dj = pen::slice(pn.td00, j, m);
        bool zero = false;
        get_d2sigma(i, j, u, m, zero, hm.v.data(), re, pn);
        const pen::dmat a = pen::product(sinv, hm);  // S^-1 S_ij
        const pen::dmat b = pen::product(dj, di), e = pen::product(di, dj);
        // d2 ln|S| = tr(S^-1 S_ij) - tr(S^-1 S_j S^-1 S_i)
        const double t1 = pen::trace_q(a, m) - pen::trace_q(b, m);
        // d2 tr(S^-1 T) = tr((S^-1 S_j S^-1 S_i + S^-1 S_i S^-1 S_j - S^-1 S_ij) S^-1 T)
        pen::dmat c(m);
        for (size_t z = 0; z < c.v.size(); ++z) c.v[z] = b.v[z] + e.v[z] - a.v[z];
        const double t2 = pen::trace_q(pen::product(c, prod), m);
        dypy2[ihmssf(i, j, np) - 1] += (pn.ffwish * t1 + t2) * f;
      }
    }
  } else if (k == "CORREL") {
    correl_derivatives_not_built();
  } else {
    pen::unknown("kind of penalty", pn.penchoice);
  }
}

}  // namespace tvn
