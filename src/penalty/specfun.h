// Special functions of the Beta-type penalties, in double precision:
// ln Gamma by W. J. Cody's rational Chebyshev approximations (ALGAMA), the
// digamma function by Algorithm AS 103 and the trigamma function by
// Algorithm AS 121.
#pragma once

namespace tvn {

// ln Gamma(x); x <= 0 or x > 2.55e305 gives 1.79e308.
double algama(double x);
// psi(x) = d ln Gamma(x) / dx; 0 for x <= 0.
double digamma(double x);
// psi'(x); 0 for x <= 0.
double trigamma(double x);

}  // namespace tvn
