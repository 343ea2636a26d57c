// Coefficients of the normalised Legendre polynomials of orders 0..kleg_max-1,
// shared by every evaluation of a Legendre basis.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct legpolynomials_t {
  Mat<double> leg_coeffs;  // (k, k): (r, c) coefficient of x^(r-1) in the polynomial of order c-1
  Mat<logical> lleg_not0;  // (k, k): true where leg_coeffs is not zero
  Vec<double> avec;        // (k): work vector of an evaluating caller (powers of x)
  int32_t kleg_max = 0;    // polynomials held
};

extern legpolynomials_t legpolynomials;

}  // namespace tvn
