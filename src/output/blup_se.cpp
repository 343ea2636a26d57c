// Standard errors of the solutions forced after an analysis: the mixed
// model equations refactorised at the estimates and the coefficient matrix
// inverted in place, its diagonal kept for the solution writers.
#include <string>

#include "common/densemme.h"
#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/likelihoods.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/times.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"
#include "output/blup.h"
#include "output/output.h"
#include "snp/snp.h"

namespace tvn {

namespace {

// Does not return: write_errlines is told to stop the run, and stoptavrin stands behind it so that
// control cannot fall off the end.
[[noreturn]] void no_factor(std::string_view why) {
  errl(1, ff("Forced standard errors of solutions: no Cholesky factor of the coefficient matrix"));
  errl(2, ff("... ", why));
  write_errlines(1, 2, true);
  stoptavrin();
}

}  // namespace

bool solerrors_wanted() {
  if (!options.force_solerrs) return false;
  // At full rank the solserrors flag alone decides. With principal components that flag is not
  // consulted: the first element of likelihoods.current is tested for the mark that
  // invert_for_solerrors leaves.
  if (!options.principal) return !solutions.solserrors;
  // reduced rank: recomputed unless the dense storage holds the inverse already
  return !(options.dense_mme && likelihoods.current.allocated() && likelihoods.current.size() > 0 &&
           likelihoods.current(likelihoods.current.lbound()) == likelihoods_t::inverse_mark);
}

// Needs the Cholesky factor in the storage, so force_solerrors runs setget_cfactor first. The
// inversion overwrites that factor, hence the check for an inverse before anything is touched.
void invert_for_solerrors() {
  const int32_t n = numbers.nsrow;
  if (inverse_held(likelihoods)) no_factor("the storage holds an inverse, not the factor");
  if (options.dense_mme) {
    densemme_t& dm = densemme;
    if (!dm.zhzfull.allocated() || dm.zhzfull.extent(1) < n) no_factor("the dense storage is not allocated");
    if (!solutions.solerrs.allocated() || solutions.solerrs.ubound() < n)
      alloc_or_stop("force-se", [&] { solutions.solerrs.alloc(n); });
    int info = 0;
    const int nn = n, ld = static_cast<int>(dm.zhzfull.extent(1));
    const blas_one_thread one_thread;  // the library's threads would change the inverse
    // dpotri_ replaces the lower factor by the lower triangle of the inverse in place, so the
    // diagonal can be read straight from zhzfull afterwards. With no equations the call is skipped
    // and info stays 0.
    if (n > 0) dpotri_("L", &nn, dm.zhzfull.data(), &ld, &info, 1);
    if (info != 0) lapack_rank(info, 13, "Dense Inverse", 6, "DPOTRI", false);
    for (int32_t i = 1; i <= n; ++i) solutions.solerrs(i) = dm.zhzfull(i, i);
  } else {
    if (!sparse.dia.allocated() || sparse.dia.ubound() < n) no_factor("the sparse storage is not allocated");
    // Must precede the inversion, which overwrites the factor that back-solving still needs.
    keep_backsolve_factor(sparse, n - 1);
    if (use_supernodes(sparse)) takainv_nodes(sparse, n, 1, &solutions.solns);
    else takaha_inverse(sparse, n, 1, &solutions.solns);
    solutions.solns(0) = 0.0;
    alloc_or_stop("force-se", [&] { solutions.solerrs = sparse.dia; });
  }
  // the flag follows the values: set only once they are there
  solutions.solserrors = true;
  // Marks the storage as holding the inverse, so that it is not taken for a factor and
  // solerrors_wanted does not ask for a second inversion of a dense reduced-rank run.
  if (likelihoods.current.allocated()) likelihoods.current.fill(likelihoods_t::inverse_mark);
}

void force_solerrors() {
  if (!solerrors_wanted()) return;
  errl(1, ff("Forcing calculation of standard errors for solutions"));
  write_errlines(1, 1, false);
  bool rebuilt = false, found = false, invalid = false;
  double logl = 0, m2logl = 0;
  // Only invalid is acted on here; the other results, including both likelihood values, are
  // dropped.
  setget_cfactor(estimates.parvec.data(), estimates.nparm, -1, rebuilt, false, true, found, invalid, logl, m2logl);
  if (invalid) no_factor("a covariance matrix is not valid at the estimates");
  tvntimes(0, 0, 0, "");
  const int64_t c0 = clock_count();
  invert_for_solerrors();
  tvntimes(0, 0, 0, "");
  // Clock ticks over ticks per second. The count starts after setget_cfactor, so the time reported
  // is that of the inversion alone.
  const double secs = static_cast<double>(clock_count() - c0) / static_cast<double>(times.rate);
  errl(1, ff("Coefficient matrix inverted: Time =", fmt_f(secs, 12, 3), " secs"));
  write_errlines(1, 1, false);
}

}  // namespace tvn
