// Normalised Legendre polynomials: P_n scaled by sqrt(n + 1/2) so that each
// has unit norm on [-1, 1], as coefficients of the powers of x.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "common/legpolynomials.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/units.h"
#include "data/scan.h"

namespace tvn {

// The coefficients come from ratios of successive terms, never from
// factorials: the leading coefficient of P_n is binom(2n, n) / 2^n =
// (2n-1)/n times that of P_(n-1), and the coefficient of x^(n-2j) is the one
// of x^(n-2j+2) times -(n-2j+2)(n-2j+1) / (2j (2n-2j+1)).
void setup_legendre(int32_t k) {
  auto& lp = legpolynomials;
  if (lp.leg_coeffs.allocated()) {
    lp.leg_coeffs.clear();
    lp.lleg_not0.clear();
    lp.avec.clear();
  }
  const int32_t n0 = std::max<int32_t>(k, 0);
  alloc_or_stop("alloc leg", [&] {
    lp.leg_coeffs.alloc(n0, n0);
    lp.lleg_not0.alloc(n0, n0);
    lp.avec.alloc(n0);
  });
  lp.kleg_max = k;
  lp.leg_coeffs.fill(0.0);
  lp.lleg_not0.fill(false);

  double lead = 1.0;  // leading coefficient of the classical P_n
  for (int32_t n = 0; n < n0; ++n) {
    if (n > 0) lead *= (2.0 * n - 1.0) / n;
    const double s = std::sqrt(n + 0.5);
    double a = lead;
    for (int32_t j = 0; 2 * j <= n; ++j) {
      if (j > 0)
        a *= -(static_cast<double>(n - 2 * j + 2) * (n - 2 * j + 1)) /
             (2.0 * j * (2.0 * n - 2.0 * j + 1.0));
      lp.leg_coeffs(n - 2 * j + 1, n + 1) = s * a;
    }
  }
  for (int32_t c = 1; c <= n0; ++c)
    for (int32_t r = 1; r <= n0; ++r) lp.lleg_not0(r, c) = lp.leg_coeffs(r, c) != 0.0;
  if (options.details) screen() << ff("END setup_legendre") << '\n';
}

}  // namespace tvn
