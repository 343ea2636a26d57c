// Tail probabilities of the standard normal distribution.
#include "common/normaldist.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace tvn {

namespace {

constexpr double ln10 = 2.302585092994045684;
constexpr double half_ln_pi = 0.5723649429247000870717;  // log(sqrt(pi))

// erfc(z) = exp(-z^2) / (z sqrt(pi)) * sum_k (-1)^k (2k-1)!! / (2 z^2)^k,
// summed while the terms fall (an asymptotic series); for z >= 5 its
// smallest term is far below the double epsilon.
double log_erfc_asymptotic(double z) {
  const double q = 1.0 / (2.0 * z * z);
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 200; ++k) {
    const double next = -term * (2.0 * k - 1.0) * q;
    if (std::fabs(next) >= std::fabs(term)) break;
    term = next;
    sum += term;
    if (std::fabs(term) < 1e-17 * std::fabs(sum)) break;
  }
  return -z * z - std::log(z) - half_ln_pi + std::log(sum);
}

}  // namespace

double log_erfc(double z) {
  if (std::isnan(z)) return z;
  const double e = std::erfc(z);
  if (e >= DBL_MIN) return std::log(e);
  return log_erfc_asymptotic(z);
}

normal_tail_t normal_two_sided(double t) {
  normal_tail_t r;
  if (std::isnan(t)) {
    r.p = r.mlog10p = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  if (std::isinf(t)) {
    r.p = 0.0;
    r.mlog10p = std::numeric_limits<double>::infinity();
    return r;
  }
  const double z = std::fabs(t) / std::sqrt(2.0);
  const double p = std::erfc(z);
  if (p >= DBL_MIN) {
    r.p = p;
    r.mlog10p = p < 1.0 ? -std::log10(p) : 0.0;
    return r;
  }
  r.p = 0.0;
  r.mlog10p = -log_erfc_asymptotic(z) / ln10;
  return r;
}

}  // namespace tvn
