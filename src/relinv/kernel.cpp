// Gaussian-kernel inverse: K(i,j) = exp(-d(i,j)^2 / h^2) from the squared
// distances held in core, inverted densely in rectangular full packed
// storage; the log determinant of K for the likelihood.
#include <cmath>
#include <new>
#include <vector>

#include "common/blasthreads.h"
#include "common/densemme.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/ginverse_internal.h"

namespace tvn {

namespace {

using namespace gin;

// Appends the failed bandwidth x (input form) to the quadratic-approximation
// file with the sentinel log likelihood.
void write_quapp(double x) {
  constexpr int u = 19;
  unit_open(u, rtrim(filenames.quapproxfile), true);
  const int32_t k = geninverse.krndgk;
  // The name stays blank when krndgk lies outside krandom, and padto still fills its column.
  const std::string name = k >= 1 && k <= model.krandom.ubound() ? model.krandom(k) : "";
  unit(u) << ff(x, -1.0e10, std::exp(x), " ", padto(name, 20)) << '\n';
  unit_close(u);
}

// Restores the storage switch of the dense equations on every way out.
struct HowFactor {
  std::string saved = densemme.how_factor;
  // The member initialiser saves the old switch before this body overwrites it.
  HowFactor() { densemme.how_factor = "dpftrf"; }
  ~HowFactor() { densemme.how_factor = saved; }
};

}  // namespace

// Core column igin holds the squared distances on entry. K is built and inverted in the work array
// k, and the result replaces the distances at the very end, so an early return leaves them in
// place.
void make_gkernel(int sum_unit, int32_t ieff, int32_t n, int32_t igin) {
  geninverse_t& g = geninverse;
  HowFactor how;
  double* a = &g.ggincore(1, igin);
  const double h = g.log_bandw ? std::exp(g.gkband(ieff)) : g.gkband(ieff);
  // With h = 2 this gives c = -0.25, and a squared distance of 4 becomes exp(-1) = 0.3679.
  const double c = -1.0 / (h * h);

  std::vector<double> k;
  try {
    // The product is formed in 64 bits: n = 70000 gives about 4.9e9 before the halving, too large
    // for int32.
    k.assign(static_cast<size_t>(static_cast<int64_t>(n) * (n + 1) / 2), 0.0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc gkern", alloc_bytes(e));
  }
  int64_t same = 0, close = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const double dii = a[ihmssf(i, i, n) - 1];
    // A nonzero diagonal is reported but never enters K, whose diagonal is set to 1 regardless.
    if (std::fabs(dii) > numbers.zero) {
      errl(1, ff("GKERN: Invalid diagonal element", i, dii));
      write_errlines(1, 1, false);
    }
    k[ijfprf(i, i, n) - 1] = 1.0;
    for (int32_t j = i + 1; j <= n; ++j) {
      const double s = a[ihmssf(i, j, n) - 1];
      double kij;
      if (s == 0) {
        errl(1, ff("GKERN: No difference for indiduals", i, " and", j));
        write_errlines(1, 1, false);
        ++same;
        kij = 1.0;
      } else if (s > 0) {
        if (s < 0.001) ++close;
        kij = std::exp(c * s);  // far pairs underflow towards 0, as they should
      } else {
        // Negative distances end here, and so does NaN, which fails both comparisons above.
        errl(1, ff("GKERN: Invalid element ?", i, j, s));
        write_errlines(1, 1, true);
        return;
      }
      k[ijfprf(i, j, n) - 1] = kij;
    }
  }
  if (same > 0) {
    errl(1, ff("Found ", fmt_i(same, 6), " identical pairs of individuals"));
    errl(2, ff("This will result in a kernel matrix not of full rank"));
    write_errlines(1, 2, false);
  }
  if (close > 0) {
    errl(1, ff("Found ", fmt_i(close, 6), " almost identical individuals"));
    errl(2, ff("This will result in an ill-conditioned kernel matrix"));
    write_errlines(1, 2, false);
  }

  const blas_one_thread one;  // the library's threads would change the factor and inverse
  int info = 0;
  const int nn = n;
  dpftrf_("N", "L", &nn, k.data(), &info, 1, 1);
  if (info != 0) {
    // The bandwidth is logged as it was given, on the log scale if log_bandw is set, not as h.
    // Returning here leaves detginv(ieff) unchanged.
    write_quapp(g.gkband(ieff));
    lapack_rank(info, 7, "GKERNEL", 6, "DPFTRF", false);
    return;
  }
  double sum = 0;
  bool warned = false;
  for (int32_t i = 1; i <= n; ++i) {
    const double l = k[ijfprf(i, i, n) - 1];
    // Pivots below eigzer are left out of the sum, which keeps log away from zero. The first one
    // is reported with two heading lines, later ones with a single line.
    if (l >= numbers.eigzer) {
      sum += std::log(l);
      continue;
    }
    int m = 1;
    if (!warned) {
      errl(m++, ff("Problem calculating determinant of G-Kernel matrix"));
      errl(m++, ff("This may make some model comparisons unreliable"));
      warned = true;
    }
    errl(m, ff("  -> small pivot =", fmt_g(l, 16, 6)));
    write_errlines(1, m, false);
  }
  // The pivots belong to the Cholesky factor L, so log|K| is twice their log sum: pivots 1 and 0.5
  // give -1.386. This must precede dpftri, which overwrites the factor with the inverse.
  g.detginv(ieff) = 2.0 * sum;
  dpftri_("N", "L", &nn, k.data(), &info, 1, 1);
  if (info != 0) {
    lapack_rank(info, 7, "GKERNEL", 6, "DPFTRI", false);
    return;
  }
  // Converts the inverse from rectangular to standard packed storage, straight over the distances
  // in core.
  dtfttp_("N", "L", &nn, k.data(), a, &info, 1, 1);
  if (info != 0) stop_tag("dtfttp");
  k.clear();
  k.shrink_to_fit();
  errl(1, ff("Constructed inverse kernel matrix for ", dq(effect_name(ieff))));
  errl(2, ff(padto("Bandwidth parameter used", 39), h));
  errl(3, ff(padto("Log determinant calculated", 39), g.detginv(ieff)));
  write_errlines(1, 3, false);
  if (unit_isopen(sum_unit))
    unit(sum_unit) << " Log determinant                =" << fmt_f(g.detginv(ieff), 12, 3) << '\n';
}

}  // namespace tvn
