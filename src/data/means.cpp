// Means and standard deviations of the first data scan, with the checks of
// traits whose standard deviation is extreme or zero and of covariables that
// take a single value.
#include <cmath>

#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/snp_analyses.h"
#include "common/weightedanal.h"
#include "data/scan.h"

namespace tvn {

namespace scan1st {

void accum_value(int32_t n, double& sum, double& ssq, double& dev, double& mn, double& mx, double x) {
  // with the squares, those of the deviations from the means before and
  // after x (Welford's update), which keep their digits for values far from 0
  const double before = n > 1 ? sum / (n - 1) : x;
  sum += x;
  const double after = n > 0 ? sum / n : x;
  ssq += x * x;
  dev += (x - before) * (x - after);
  if (x < mn) mn = x;
  if (x > mx) mx = x;
}

void accum_stat(int32_t* n, double& sum, double& ssq, double& dev, double& mn, double& mx, double x) {
  ++*n;
  accum_value(*n, sum, ssq, dev, mn, mx, x);
}

void accum_means(int32_t t, int32_t m, double x) {
  auto& s = means;
  accum_stat(&s.mm_nrec(m, t), s.mm_xbar(m, t), s.mm_var(m, t), s.mm_dev(m, t), s.mm_min(m, t), s.mm_max(m, t),
             x);
}

// The sum of squares about the mean from the sums of squares while it
// loses at most 20 of their bits (they are at most 2^20 times it), the
// value every run took before, and from the deviations from the running
// mean where it would lose more, for values far from 0 beside their spread.
// A sum of squares about the mean that rounding has made negative is a
// variance of zero: a standard deviation is never negative.
void finalise_stat(int32_t n, double& sum, double& ssq, double dev) {
  if (n == 0) return;
  const double mean = sum / n, about = ssq - mean * sum;
  double v = about > 0 && ssq <= 0x1p20 * about ? about : dev;
  if (n > 1) v /= n - 1;
  sum = mean;
  ssq = v > 0 ? std::sqrt(v) : 0.0;
}

namespace {

void check_trait(int32_t t) {
  const double s = means.tr_var(t);
  if (s > 1e-3 && s < 1e5) return;
  errl(1, ff("Warning: trait with large/small standard deviation", t));
  errl(2, ff("  Mean =", means.tr_xbar(t), "  sdev =", s, "  n=", means.nrec(t)));
  if (s != 0.0) {
    errl(3, ff("... this just may lead to numerical problems - "));
    errl(4, ff("    suggest you scale records by dividing by a ", "suitable no."));
    const bool stop = s > 1e7 || s < 1e-4;
    write_errlines(1, 4, stop);
    programmed_pause();
    return;
  }
  if (options.bluponly || options.daredevil) {
    write_errlines(1, 2, false);
    return;
  }
  errl(3, ff("NO variation at all - no analysis!"));
  write_errlines(1, 3, true);
}

}  // namespace

void calculate_means() {
  auto& s = means;
  const int32_t nq = numbers.nq;
  for (int32_t t = 1; t <= nq; ++t) {
    finalise_stat(s.nrec(t), s.tr_xbar(t), s.tr_var(t), s.tr_dev(t));
    check_trait(t);
  }
  const int32_t nqq = options.equal_model ? std::min(nq, 1) : nq;
  for (int32_t t = 1; t <= nqq; ++t)
    for (int32_t k = 1; k <= numbers.ncov(t); ++k)
      finalise_stat(s.cv_nrec(k, t), s.cv_xbar(k, t), s.cv_var(k, t), s.cv_dev(k, t));
  if (options.randreg)
    for (int32_t t = 1; t <= nqq; ++t)
      for (int32_t m = 1; m <= numbers.nmeta(t); ++m)
        finalise_stat(s.mm_nrec(m, t), s.mm_xbar(m, t), s.mm_var(m, t), s.mm_dev(m, t));
  if (options.weighted) {
    auto& w = weightedanal;
    for (int32_t t = 1; t <= nq; ++t) finalise_stat(s.nrec(t), w.wt_xbar(t), w.wt_var(t), w.wt_dev(t));
  }
}

void snp_placeholder_stop(int32_t k, int32_t t, std::string_view what) {
  if (!options.snipit || !snp_analyses.qtleff.allocated()) return;
  bool snp = false;
  for (int32_t s = 1; s <= snp_analyses.nqtl && !snp; ++s) snp = snp_analyses.qtleff(t, s) == k;
  if (!snp) return;
  errl(1, ff("SNP covariable \"", rtrim(model.covar(k, t)), "\" of trait no.", t, ": ", what));
  errl(2, ff(" ... its data column only holds the place of the counts of each SNP (--snap), which replace it"));
  errl(3, ff(" ... give it values that are not zero and vary across the records (for instance 1 and 2)"));
  write_errlines(1, 3, true);
}

void check_covariation() {
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t k = 1; k <= numbers.ncov(t); ++k) {
      if (means.cv_min(k, t) != means.cv_max(k, t)) continue;
      snp_placeholder_stop(k, t, ff("the same value in every record", means.cv_min(k, t)));
      errl(1, ff("No variation for covariable ", "\"", rtrim(model.covar(k, t)), "\""));
      errl(2, ff(" ... trait no.", t, "  value =", means.cv_min(k, t)));
      errl(3, ff("  -> need to omit this from model"));
      write_errlines(1, 3, !(options.bluponly || options.daredevil));
    }
}

}  // namespace scan1st

}  // namespace tvn
