// Second derivatives of a covariance matrix with respect to two of its
// parameters: zero where the matrix is linear in them ("Variance",
// "Original"), from the factor derivatives in the Cholesky form.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/penalties.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "penalty/penalty.h"
#include "penalty/penwork.h"

namespace tvn {

namespace {

// dL/d theta_p of the factor of matrix m (n x n). Random effects keep it in
// re.td0; for the residual, whose derivative slices hold dR/d theta, it is
// the unit matrix of the parameter's element, times the element itself on
// the log scale (where dR(r, r) = 2 L(r, c)^2).
pen::dmat factor_derivative(int32_t p, int32_t m, int32_t n, const randomvars_t& re, const penalties_t& pn) {
  if (m >= 1) return pen::slice(re.td0, p, n);
  pen::dmat d(n);
  const int32_t c = estimates.iparnos(2, p), row = estimates.iparnos(3, p);
  const int32_t r = cholrow(row, 0, std::max(estimates.iparnos(4, p), 1));
  if (r < 1 || r > n || c < 1 || c > n) return d;
  const bool logd = estimates.logdiagonals(0) && row == c;
  d(r, c) = logd ? std::sqrt(0.5 * pn.ddsig(r, r, p)) : 1.0;
  return d;
}

}  // namespace

void get_d2sigma(int32_t i, int32_t j, int32_t k, int32_t n, bool& zero, double* d2s,
                 const randomvars_t& re, const penalties_t& pn) {
  zero = true;
  for (int64_t z = 0; z < static_cast<int64_t>(n) * n; ++z) d2s[z] = 0.0;
  // the phenotypic matrix: a pair of one matrix takes that matrix's form
  int32_t m = k;
  if (k < 0) {
    if (estimates.iparnos(1, i) != estimates.iparnos(1, j)) return;
    m = estimates.iparnos(1, i);
  }
  const std::string& f = estimates.para_form(m);
  if (f == "Variance" || f == "Original") return;
  if (f != "Cholesky") {
    std::string line = ff("pen4der2 ", k);
    for (int64_t l = estimates.para_form.lbound(); l <= estimates.para_form.ubound(); ++l)
      line += ff_item(" ") + estimates.para_form(l);
    screen() << line << '\n';
    stoptavrin();
  }
  const pen::dmat di = factor_derivative(i, m, n, re, pn), dj = factor_derivative(j, m, n, re, pn);
  // d_i d_j Sigma = D_i D_j' + D_j D_i' (+ d_i d_j L L' + L (d_i d_j L)')
  for (int32_t b = 1; b <= n; ++b)
    for (int32_t a = 1; a <= n; ++a) {
      double s = 0.0;
      for (int32_t l = 1; l <= n; ++l) s += di(a, l) * dj(b, l) + dj(a, l) * di(b, l);
      d2s[(a - 1) + static_cast<size_t>(b - 1) * n] = s;
    }
  // a diagonal element on the log scale: d2L/d theta2 = dL/d theta
  const bool diagonal = estimates.iparnos(2, i) == estimates.iparnos(3, i);
  if (i == j && diagonal && estimates.logdiagonals(m))
    for (int32_t b = 1; b <= n; ++b)
      for (int32_t a = 1; a <= n; ++a) d2s[(a - 1) + static_cast<size_t>(b - 1) * n] += pn.ddsig(a, b, i);
  for (int64_t z = 0; z < static_cast<int64_t>(n) * n; ++z)
    if (d2s[z] != 0.0) {
      zero = false;
      break;
    }
}

void get_d2sigma(int32_t i, int32_t j, int32_t k, int32_t n, bool& zero, double* d2s) {
  get_d2sigma(i, j, k, n, zero, d2s, randomvars, penalties);
}

}  // namespace tvn
