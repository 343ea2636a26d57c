// Factors for drawing correlated normal deviates: a Cholesky factorisation
// with diagonal pivoting that may stop early, so that matrices of reduced
// rank can be sampled, and the product of the factor with a vector of
// standard normal deviates.
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "common/packed.h"
#include "common/randoms.h"
#include "simulation/simulation.h"

namespace tvn {

namespace {

// Stops with the caller's tag when a buffer is smaller than needed; need is 64-bit so that
// products such as ldl * ldl are compared without overflow.
void check_size(size_t have, int64_t need, const char* what) {
  if (static_cast<int64_t>(have) < need) stop_tag(what);
}

}  // namespace

// Row i of the result belongs to the i-th pivot and each column to a variable in its original
// order, so that fac'fac gives s back, up to what a lower rank leaves out. For s = (4, 2; 2, 5)
// variable 2 is taken first: row 1 holds 2/sqrt(5) and sqrt(5), and row 2 holds sqrt(4 - 4/5) and
// 0.
void jvvninitial(std::span<const double> s, std::span<double> fac, double tol,
                 std::span<logical> mask, int32_t n, int32_t nrank, int32_t ld) {
  const int64_t ldl = ld;
  check_size(s.size(), int64_t{n} * (n + 1) / 2, "jvvninitial: matrix");
  check_size(fac.size(), ldl * ldl, "jvvninitial: factor");
  check_size(mask.size(), ldl * ldl, "jvvninitial: mask");
  // W: working copy, half-stored; p: variable at each position
  std::vector<double> w(s.begin(), s.begin() + int64_t{n} * (n + 1) / 2);
  const auto W = [&](int32_t i, int32_t j) -> double& { return w[static_cast<size_t>(ihmssf(i, j, n) - 1)]; };
  std::vector<int32_t> p(static_cast<size_t>(n) + 1);
  std::iota(p.begin(), p.end(), 0);

  for (int32_t step = 1; step <= nrank; ++step) {
    double best = -1e10;
    int32_t at = 0;
    for (int32_t i = step; i <= n; ++i) {
      const double v = W(p[i], p[i]);
      if (v > best) {
        best = v;
        at = i;
      }
    }
    // at stays 0 when no position is left, as with nrank above n, or when no diagonal compares
    // greater, as with NaN.
    if (at == 0 || best < tol) {
      errl(1, ff("***** Routine \"JVVNINITIAL\": negative/small pivot encountered"));
      errl(2, ff("      No. of effects    =", n, nrank));
      errl(3, ff("      Pivot no.         =", step, best));
      write_errlines(1, 3, true);
    }
    std::swap(p[step], p[at]);
    const int32_t piv = p[step];
    const double d = std::sqrt(best);
    W(piv, piv) = d;
    for (int32_t a = step + 1; a <= n; ++a) {
      const int32_t v = p[a];
      double x = W(piv, v);
      if (x == 0.0) continue;
      x /= d;
      W(piv, v) = x;
      // Stopping at b = a updates each pair of the half-stored matrix once. It needs a to ascend:
      // the pivot row entries up to a are then already divided by d.
      for (int32_t b = step + 1; b <= a; ++b) W(v, p[b]) -= W(piv, p[b]) * x;
    }
  }

  std::fill(fac.begin(), fac.begin() + ldl * ldl, 0.0);
  for (int32_t i = 1; i <= nrank; ++i)
    for (int32_t j = i; j <= n; ++j) fac[static_cast<size_t>((i - 1) + (p[j] - 1) * ldl)] = W(p[i], p[j]);
  // Written as a negated equality so that a NaN counts as nonzero and still reaches the draws.
  for (int64_t e = 0; e < ldl * ldl; ++e) mask[static_cast<size_t>(e)] = !(fac[static_cast<size_t>(e)] == 0.0);
}

void correlated_draw(std::span<const double> fac, std::span<const logical> mask, int32_t n,
                     int32_t nrank, int32_t ld, std::span<double> z, std::span<double> x) {
  check_size(z.size(), nrank, "correlated_draw: deviates");
  check_size(x.size(), n, "correlated_draw: values");
  // All nrank deviates are drawn before the mask is looked at, so zeros in the factor do not
  // change how many random numbers a draw uses.
  for (int32_t u = 0; u < nrank; ++u) z[static_cast<size_t>(u)] = static_cast<double>(snorm());
  for (int32_t c = 0; c < n; ++c) {
    const size_t col = static_cast<size_t>(c) * static_cast<size_t>(ld);
    double v = 0.0;
    for (int32_t u = 0; u < nrank; ++u)
      if (mask[col + static_cast<size_t>(u)]) v += fac[col + static_cast<size_t>(u)] * z[static_cast<size_t>(u)];
    x[static_cast<size_t>(c)] = v;
  }
}

}  // namespace tvn
