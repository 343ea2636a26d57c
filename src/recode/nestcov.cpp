// Covariables nested within the levels of a fixed or extra effect: the level
// of a record's nesting code, and per level the counts, means and ranges of
// the covariable with the mean of the trait.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/covmeans.h"
#include "common/datafile.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "data/data.h"
#include "recode/covbases.h"

namespace tvn {

namespace {

// Nearest integer, halves away from zero; values beyond 32 bits saturate
// (they are no code of any level).
int32_t code_of(double x) {
  if (!(x > -2147483648.5)) return INT32_MIN;
  if (!(x < 2147483647.5)) return INT32_MAX;
  return static_cast<int32_t>(x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5));
}

// Number of levels of nesting effect e of trait t.
int32_t nest_nlev(int32_t e, int32_t t) {
  if (e > 0) return levels.fx_nlev(e, t);
  if (e < 0) return levels.ex_nlev(-e, t);
  return 0;
}

bool is_ign(const std::string& z) { return rtrim(z) == "IGN"; }

}  // namespace

void get_nest_codes(const double* rec, int32_t /*ncol*/, int32_t i, int32_t t, int32_t& icol,
                    int32_t& ieff, int32_t& lev) {
  icol = mudmap.cv_nestcolno(i, t);
  ieff = mudmap.cv_nesteffno(i, t);
  const int32_t code = code_of(rec[icol - 1]);
  lev = 0;
  if (ieff == 0) return;
  const int32_t n = nest_nlev(ieff, t);
  const int32_t* codes = n >= 1 ? (ieff > 0 ? &levels.fx_codes(1, ieff, t)
                                            : &levels.ex_codes(1, -ieff, t))
                                : nullptr;
  if (options.datpreproc) {
    // the code is the level; one outside the effect's levels is none of them
    lev = (code >= 1 && code <= n) ? code : 0;
  } else {
    lev = find_level(code, codes, n);
  }
  if (lev == 0) not_found(code, std::abs(ieff), t, ieff > 0 ? 2 : 3, n, codes);
}

double legendre_arg(double x, double lo, double hi, int32_t i, int32_t t) {
  if (!(hi > lo)) {
    errl(1, ff("Legendre polynomials: covariable ", "\"", rtrim(model.covar(i, t)), "\"",
               " has no range to scale to [-1, 1]"));
    errl(2, ff(" ... trait no.", t, "  minimum =", lo, "  maximum =", hi));
    write_errlines(1, 2, true);
  }
  return 2.0 * (x - lo) / (hi - lo) - 1.0;
}

void get_cbar_nested() {
  const int32_t nq = numbers.nq, mcov = numbers.mcov;
  int32_t maxlev = 0;
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t i = 1; i <= numbers.ncov(t); ++i) {
      if (!mudmap.cv_nested(i, t)) continue;
      maxlev = std::max(maxlev, nest_nlev(mudmap.cv_nesteffno(i, t), t));
      // a nested Legendre covariable is scaled over its whole range by every
      // record that the recoding gathers: that range must not be empty
      if (mudmap.cv_type(i, t) == "LEG" && means.cv_nrec(i, t) > 0)
        legendre_arg(means.cv_min(i, t), means.cv_min(i, t), means.cv_max(i, t), i, t);
    }

  auto& cm = covmeans;
  alloc_or_stop("alloc cnest", [&] {
    cm.cnest_nrec.alloc(maxlev, mcov, nq);
    cm.cnest_xbar.alloc(maxlev, mcov, nq);
    cm.cnest_xmin.alloc(maxlev, mcov, nq);
    cm.cnest_xmax.alloc(maxlev, mcov, nq);
    cm.cnest_ybar.alloc(maxlev, mcov, nq);
  });
  cm.cnest_nrec.fill(0);
  cm.cnest_xbar.fill(0.0);
  cm.cnest_xmin.fill(1e22);
  cm.cnest_xmax.fill(-1e22);
  cm.cnest_ybar.fill(0.0);

  Vec<double> rec;
  alloc_or_stop("alloc cnest", [&] { rec.alloc(datrec_width()); });
  rewind_datfile(1);
  for (;;) {
    int32_t t = 0;
    const DatRec r = read_datrec(1, rec, t);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    const double y = rec(mudmap.tr_dcolno(t));
    for (int32_t i = 1; i <= numbers.ncov(t); ++i) {
      if (!mudmap.cv_nested(i, t)) continue;
      const double x = rec(mudmap.cv_dcolno(i, t));
      if (x == 0.0 && is_ign(model.covzer(i, t))) continue;
      if (y == static_cast<double>(datafile.missvalue(t))) continue;
      int32_t icol = 0, ieff = 0, lev = 0;
      get_nest_codes(&rec(1), static_cast<int32_t>(rec.extent()), i, t, icol, ieff, lev);
      ++cm.cnest_nrec(lev, i, t);
      cm.cnest_xbar(lev, i, t) += x;
      cm.cnest_ybar(lev, i, t) += y;
      if (x < cm.cnest_xmin(lev, i, t)) cm.cnest_xmin(lev, i, t) = x;
      if (x > cm.cnest_xmax(lev, i, t)) cm.cnest_xmax(lev, i, t) = x;
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  rewind_datfile(1);

  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t i = 1; i <= mcov; ++i)
      for (int32_t l = 1; l <= maxlev; ++l) {
        const int32_t n = cm.cnest_nrec(l, i, t);
        if (n < 1) continue;
        cm.cnest_xbar(l, i, t) /= n;
        cm.cnest_ybar(l, i, t) /= n;
      }
}

}  // namespace tvn
