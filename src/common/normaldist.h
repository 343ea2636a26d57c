// Tail probabilities of the standard normal distribution for test
// statistics, exact far into the tail: the two-sided p-value of a ratio
// and -log10 of it, which stays finite and accurate where p itself
// underflows.
#pragma once

namespace tvn {

struct normal_tail_t {
  double p = 1.0;        // 2 (1 - Phi(|t|)), 0 where it underflows
  double mlog10p = 0.0;  // -log10 of the exact p-value
};

// p = erfc(|t| / sqrt 2). Where p falls below the smallest normal double,
// -log10 p comes from the asymptotic expansion of log erfc and p is 0.
// An infinite ratio gives p = 0 and -log10 p = +inf; NaN gives NaN twice.
normal_tail_t normal_two_sided(double t);

// log erfc(z) for z >= 0, without underflow for large z.
double log_erfc(double z);

}  // namespace tvn
