// The quadratic approximation of the log likelihood: a parabola through
// three points (tuning factor, log L) of a series of runs.
#pragma once

namespace tvn {

// Abscissa of the vertex of the parabola through (x(i), f(i)), i = 0..2,
// formed on the factors centred on x(1) and scaled by their spread; fail
// set (and 0 returned) when the points are degenerate (no curvature beyond
// rounding) or the vertex is not a finite number.
double quapprox(const double* x, const double* f, bool& fail);
// Approximate standard error of the vertex, 1 / sqrt(2 |a|) with a the
// quadratic coefficient; 0 when it cannot be formed or is not finite.
double quapprse(const double* x, const double* f);

}  // namespace tvn
