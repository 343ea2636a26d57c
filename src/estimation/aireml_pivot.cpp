// The AI-matrix pivot check: which parameters the Newton step may move.
#include <cmath>
#include <string>
#include <vector>

#include "common/derivs.h"
#include "common/fformat.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "covariance/param.h"
#include "estimation/aireml.h"

namespace tvn {

namespace {

// Ends the run after writing w, four values to a line, to the screen and, if it opens, the log. By
// then w holds the scaled, partly eliminated matrix, not the one passed in as der2.
[[noreturn]] void no_pivot(const std::vector<double>& w) {
  std::vector<std::string> lines{ff("Routine CHECK_HMATRIX: no suitable pivot")};
  for (size_t i = 0; i < w.size(); i += 4) {
    std::string l = " ";
    for (size_t k = i; k < w.size() && k < i + 4; ++k) l += ff_item(w[k]);
    lines.push_back(l);
  }
  for (const auto& l : lines) screen() << l << '\n';
  open_tvnlog(log_unit);
  if (unit_isopen(log_unit))
    for (const auto& l : lines) unit(log_unit) << l << '\n';
  stoptavrin();
}

}  // namespace

void check_hmatrix(int32_t nparm, const Vec<double>& der2, const Vec<double>& parvec) {
  check_hmatrix(nparm, der2, parvec, derivs);
}

void check_hmatrix(int32_t nparm, const Vec<double>& der2, const Vec<double>& parvec, derivs_t& d) {
  const int32_t n = nparm;
  // The scaling and elimination overwrite this copy, so der2 keeps its values for the caller.
  std::vector<double> w(der2.data(), der2.data() + static_cast<size_t>(n) * (n + 1) / 2);
  auto at = [&](int32_t i, int32_t j) -> double& { return w[ihmssf(i, j, n) - 1]; };
  // in the units of the parameters: the pivots do not depend on the unit of a trait
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) at(i, j) *= param_scale(i) * param_scale(j);
  std::vector<int32_t> order(n + 1);
  std::vector<double> dia(n + 1);
  for (int32_t i = 1; i <= n; ++i) {
    order[i] = i;
    dia[i] = at(i, i);
  }
  // Parameters count as fixed until the elimination accepts them as pivots.
  d.fixpar.fill(true);
  d.nparm2 = 0;
  d.fixpos.fill(0);
  // a variance held at zero has no information (its effect is out of the
  // data part) and takes no step: it is never a pivot
  int32_t nfree = n;
  // With nfree as the limit of k, a parameter not held is left at each step, so m stays 0 only
  // when no candidate diagonal reaches -1e10, as when they are not numbers.
  for (int32_t i = 1; i <= n; ++i) nfree -= held_at_zero(i) ? 1 : 0;
  int32_t kstop = 0;
  double dstop = 0;
  for (int32_t k = 1; k <= nfree; ++k) {
    double best = -1e10;
    int32_t m = 0;
    for (int32_t s = k; s <= n; ++s) {
      if (held_at_zero(order[s])) continue;
      const double v = at(order[s], order[s]);
      if (v >= best) {  // of equal values the last; never one that is not a number
        best = v;
        m = s;
      }
    }
    if (m == 0) no_pivot(w);
    std::swap(order[k], order[m]);
    const int32_t p = order[k];
    const double dv = at(p, p);
    // dv is the largest candidate diagonal left, so the others are below numbers.zero too.
    if (dv < numbers.zero) {
      kstop = k;
      dstop = dv;
      break;
    }
    if (options.details) screen() << fformat("(1x,'AI',i5,'pivot =',f16.6)", {k, dv}) << '\n';
    ++d.nparm2;
    d.fixpar(p) = false;
    const double r = std::sqrt(dv);
    at(p, p) = r;
    for (int32_t mm = k + 1; mm <= n; ++mm) {
      const int32_t j = order[mm];
      at(p, j) /= r;
      // Removes what p accounts for from the rest; at(p, i) is already divided by r because l
      // stops at mm. With scaled diagonals 4 and 1 and off-diagonal 2, r = 2 and at(p, j) = 1, so
      // the second diagonal becomes 1 - 1 * 1 = 0.
      for (int32_t l = k + 1; l <= mm; ++l) {
        const int32_t i = order[l];
        at(j, i) -= at(p, j) * at(p, i);
      }
    }
  }
  // All parameters were pivots: vixpos is the identity, while fixpos stays 0 throughout.
  if (kstop == 0 && nfree == n) {
    for (int32_t q = 1; q <= d.nparm2; ++q) d.vixpos(q) = q;
    return;
  }
  if (kstop != 0 && (dstop != 0 || options.details))
    screen() << fformat("(1x,a,g13.6,i5,a,i5)", {"AI matrix: Found pivot less than \"zero\" ...", dstop, kstop, " of", n})
             << '\n';
  // Counted afresh, since parameters may rejoin below, and numbered in parameter order, not pivot
  // order. With parameters 1 and 3 of 3 free, fixpos is 1, 0, 2 and vixpos starts 1, 3.
  d.nparm2 = 0;
  const auto& fixed = fixparameters.fixcovparm;
  for (int32_t i = 1; i <= n; ++i) {
    if (options.details)
      screen() << ff("", i, order[i], static_cast<bool>(d.fixpar(i)), "parm", parvec(i), "dia", dia[i]) << '\n';
    const bool held = (fixed.allocated() && i <= fixed.ubound() && fixed(i)) || held_at_zero(i);
    if (d.fixpar(i) && !held && parvec(i) != 0) d.fixpar(i) = false;
    if (d.fixpar(i)) continue;
    ++d.nparm2;
    d.fixpos(i) = d.nparm2;
    d.vixpos(d.nparm2) = i;
  }
  if (options.details) screen() << ff("subset of parameters =", d.nparm2, n) << '\n';
}

}  // namespace tvn
