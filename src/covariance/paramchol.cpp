// Pivoted Cholesky factor of a half-stored covariance matrix, in place.
#include <algorithm>
#include <cmath>

#include "common/combinations.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "covariance/param.h"

namespace tvn {

void cholesky(double* a, double limit0, int32_t n, int32_t r, int32_t npar, int32_t k, bool start,
              bool neworder, bool& replaced, bool& stopped, const double* scale) {
  replaced = false;
  stopped = false;
  auto& idx = estimates.index;
  const int32_t o = k == 0 ? (estimates.mestep - 1) * n : 0;
  auto ix = [&](int32_t u) -> int32_t& { return idx(o + u, k); };
  auto at = [&](int32_t i, int32_t j) -> double& { return a[ihmssf(i, j, n) - 1]; };

  if (options.details) {
    screen() << " Cholesky decomposition : RE =" << fmt_i(k, 3) << '\n';
    for (int32_t i = 1; i <= n; ++i) {
      std::string line = fmt_i(i, 4) + " ";
      for (int32_t j = 1; j <= i; ++j) {
        if (j > 1 && (j - 1) % 6 == 0) {
          screen() << line << '\n';
          line = "     ";
        }
        line += edit_g(at(j, i), 13, 6);
      }
      screen() << line << '\n';
    }
  }
  if (start || neworder)
    for (int32_t u = 1; u <= n; ++u) ix(u) = u;

  for (int32_t u = 1; u <= r; ++u) {
    double pivot;
    if (!estimates.reorder) {
      pivot = at(u, u);
    } else if (!neworder) {
      pivot = at(ix(u), ix(u));
    } else {
      // the largest diagonal relative to the scale of its row, so that the
      // order does not depend on the units of the traits and covariables;
      // of diagonals equal to rounding the first
      auto relative = [&](int32_t s) { return at(ix(s), ix(s)) / (scale ? scale[ix(s) - 1] : 1.0); };
      double best = relative(u);
      int32_t sb = u;
      for (int32_t s = u + 1; s <= n; ++s)
        if (relative(s) > best + 1e-12 * std::fabs(best)) {
          best = relative(s);
          sb = s;
        }
      if (sb != u) std::swap(ix(u), ix(sb));
      pivot = at(ix(u), ix(u));
    }
    if (options.details) screen() << " pivot" << fmt_i(u, 4) << fmt_i(ix(u), 4) << edit_g(pivot, 14, 6) << '\n';
    // the limits relative to the scale of the pivot's row
    const double sc = scale ? scale[ix(u) - 1] : 1.0;
    // A continuation starts at the best point of the run before it, which
    // may lie below the floor of a matrix at the edge of its parameter space
    // (the search along the edge lowers it; EM and PX-EM have none), and the
    // sampling run draws around it: the floor of the matrix is lowered to
    // take the pivot, to lowest_floor at most.
    const bool from_best = (start && (options.continew || options.bestonly)) || options.aisample_only;
    if (from_best && k >= 1 && scale && !pivots_are_variances(k) &&
        pivot < limit0 * sc && limit0 > lowest_floor()) {
      const double d = std::max(pivot / sc, lowest_floor()) * (1 - 1e-9) / limit0;
      set_floor_depth(k, floor_depth(k) * d);
      limit0 *= d;
    }
    const double limit = limit0 * sc;
    // the best point of a run that estimated a variance at its bound 0: the
    // summary shows the matrices of the file, the parameter takes the floor
    if (start && options.bestonly && k >= 1 && pivot == 0.0) pivot = limit;
    // A starting pivot at its limit would start the search at the bound of
    // its parameter: it is repaired as one below the limit is. "At" within
    // the tolerance by which a factor diagonal lies at its floor, which
    // covers the rounding of the digits in a parameter file.
    const bool repair = !options.bestonly && !options.bluponly && !options.solvitonly && !options.continew &&
                        penalties.modifyrg;
    const bool at_limit = start && repair && pivot >= limit && pivot <= limit * std::exp(2e-6);

    if (pivot < limit || at_limit) {
      // explain the small pivot; replace it or give up
      errl(1, " ***** Routine \"CHOLESKY\": negative/small pivot encountered");
      std::string nm = model.krandom.allocated() ? rtrim(model.krandom(k)) : std::string();
      errl(2, ff("      Random effect no. =", k, "\"" + nm + "\""));
      errl(3, ff("      Order of fit      =", n));
      errl(4, ff("      Pivot no.         =", u, pivot, "limit", limit));
      const bool peq = k == residualvars.krndpeq;
      if (!start) {
        if (pivot < -0.001 * sc) {
          stopped = true;
          return;
        }
        errl(5, ff("Continue setting this pivot to ", limit, " ..."));
        if (!peq && !options.terse) write_errlines(1, 5, false);
        pivot = limit;
        replaced = true;
      } else {
        errl(5, pivot > 0 ? ff("Matrix of starting values not safely positive definite")
                          : ff("\"Invalid\" matrix of starting values: must be positive definite"));
        if (options.bluponly || options.solvitonly) {
          const double lim2 = 0.02 * limit;
          if (pivot <= lim2 && pivot <= numbers.eigzer * sc) {
            errl(6, ff("BLUP only: value too small for automatic fix"));
            write_errlines(1, 6, true);
          } else if (pivot <= lim2) {
            errl(6, ff("BLUP only: automatic fix - set this pivot to ", lim2, "..."));
            write_errlines(1, 6, false);
            pivot = lim2;
            replaced = true;
            if (!options.batchrun) {
              screen() << " Continue if that is o.k.\n";
              programmed_pause();
            }
          } else {
            // a small but safe pivot: BLUP uses the matrix as given
            errl(6, ff("BLUP only: pivot kept as given"));
            write_errlines(1, 6, false);
          }
        } else {
          if (pivot < -0.1 * sc) {
            errl(6, ff("   (check that UPPER triangle of matrix is given)"));
            write_errlines(1, start_source_line(6), true);
          }
          if (!options.bestonly && penalties.modifyrg) {
            if (options.continew) {
              errl(6, ff("   Automatic fix: setting this pivot to ", limit));
              pivot = limit;
            } else {
              pivot = 0.01 * sc;
              errl(6, ff("   Automatic fix: setting this pivot to", pivot, " = 0.01 times " + row_scale_text(k)));
            }
            replaced = true;
            if (!peq) write_errlines(1, start_source_line(6), false);
          }
          if (pivot < limit) {
            // the matrix of a run: stop here, saying against what the pivot was measured
            if (scale) {
              int32_t l = 5;
              errl(++l, ff("      Row of the matrix =", ix(u), "; the limit is", limit0,
                           " times " + row_scale_text(k) + ",", sc));
              errl(++l, ff(" -> give starting values whose variances are at least the limit and whose"));
              errl(++l, ff("    correlations are not close to +1 or -1"));
              write_errlines(1, start_source_line(l), true);
            }
            stopped = true;
            return;
          }
        }
      }
    }

    const double d = std::sqrt(pivot);
    at(ix(u), ix(u)) = d;
    for (int32_t s = u + 1; s <= n; ++s) {
      double& e = at(ix(u), ix(s));
      if (e == 0.0) continue;
      e /= d;
      for (int32_t t = u + 1; t <= s; ++t) at(ix(s), ix(t)) -= at(ix(u), ix(s)) * at(ix(u), ix(t));
    }
  }

  if (npar < 0 || options.nologdiags) return;
  for (int32_t u = 1; u <= r; ++u)
    if (std::abs(at(ix(u), ix(u))) < 0.25 * std::sqrt(scale ? scale[ix(u) - 1] : 1.0)) estimates.logdiagonals(k) = 1;
  if (!estimates.logdiagonals(k)) return;
  // The parameter positions follow the plain row layout of the factor; in
  // the filtered layouts (the "PEQ" effect, a residual without covariances
  // between traits) the caller flags the log parameters itself.
  const bool filtered = k == residualvars.krndpeq ||
                        (k == 0 && options.randreg && combinations.rrmecovs0);
  const bool diag = model.diagonal.allocated() && model.diagonal(k);
  for (int32_t u = 1; u <= r; ++u) {
    double& d = at(ix(u), ix(u));
    d = std::log(d);
    if (filtered || !estimates.parlogs.allocated()) continue;
    const int32_t t = k == 0 ? estimates.mestep : 1;
    const int32_t p = diag ? npar + (t - 1) * n + u : npar + (u - 1) * n - (u - 1) * (u - 2) / 2 + 1;
    if (p >= 1 && p <= estimates.parlogs.size()) estimates.parlogs(p) = true;
  }
}

}  // namespace tvn
