// Record counts and raw means per level of the fixed and extra effects and
// per integer value of a covariable: one pass over the data file each,
// through the same record reader as every other pass, so that the counts
// cover exactly the records of the analysis.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/datafile.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "data/data.h"
#include "output/fixsoln.h"
#include "recode/recode.h"

namespace tvn::fixsoln {

namespace {

bool missing(const Vec<double>& dvec, int32_t t) {
  return dvec(mudmap.tr_dcolno(t)) == static_cast<double>(datafile.missvalue(t));
}

// A zero covariable with "IGN" drops the trait's record.
bool ignored_zero(const Vec<double>& dvec, int32_t t) {
  const int32_t nc = numbers.ncov.allocated() ? numbers.ncov(t) : 0;
  for (int32_t k = 1; k <= nc; ++k)
    if (dvec(mudmap.cv_dcolno(k, t)) == 0.0 && rtrim(model.covzer(k, t)) == "IGN") return true;
  return false;
}

// Whether a record delivered as one of trait iq counts for trait t. With
// all traits in one record every trait present counts, as in the first
// data scan: traits in turn, a zero "IGN" covariable of a trait present
// dropping it and the traits after it.
bool counts_for(const Vec<double>& dvec, int32_t iq, int32_t t) {
  if (!all_traits_layout()) return iq == t && !missing(dvec, t) && !ignored_zero(dvec, t);
  for (int32_t s = 1; s < t; ++s)
    if (!missing(dvec, s) && ignored_zero(dvec, s)) return false;
  return !missing(dvec, t) && !ignored_zero(dvec, t);
}

// f(iq) for every record used, read into w.dvec (iq as read_datrec gives
// it), one pass over the data file.
template <class F>
void each_used(work_t& w, F&& f) {
  rewind_datfile(data_unit);
  for (;;) {
    int32_t iq = 0;
    const DatRec r = read_datrec(data_unit, w.dvec, iq);
    if (r == DatRec::end) break;
    if (r == DatRec::used) f(iq);
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
}

// f(y) for every record of trait t with trait value y.
template <class F>
void each_record(work_t& w, int32_t t, F&& f) {
  each_used(w, [&](int32_t iq) {
    if (counts_for(w.dvec, iq, t)) f(w.dvec(mudmap.tr_dcolno(t)));
  });
}

// The code of a record value as the first data scan took it.
int32_t code_of(double x) {
  int32_t c = 0;
  return level_code(x, c) ? c : INT32_MIN;
}

int32_t level_of(int32_t code, const int32_t* codes, int32_t n) {
  if (options.datpreproc) return code >= 1 && code <= n ? code : 0;
  return find_level(code, codes, n);
}

// Code of fixed effect i of trait t in the record (interactions combined as
// in the first data scan).
int32_t fixed_code(const Vec<double>& dvec, int32_t i, int32_t t) {
  int32_t code = code_of(dvec(mudmap.fx_dcolno(i, t)));
  if (mudmap.fx_interact.allocated() && mudmap.fx_interact(i, t)) {
    const int32_t c2 = code_of(dvec(mudmap.fx_dcolno2(i, t)));
    int32_t ic = 0;
    int64_t k = 0;
    code = interaction_code(code, c2, scan1st::interaction_mlev2(i, t), ic, k) ? ic : INT32_MIN;
  }
  return code;
}

void zero_counts(work_t& w) {
  w.nrecs.fill(0);
  w.fbar.fill(0.0);
}

// Sums into means where more than one record was counted.
void to_means(work_t& w, int64_t lo, int64_t hi) {
  for (int64_t x = lo; x <= hi; ++x)
    if (w.nrecs(x) > 1) w.fbar(x) /= w.nrecs(x);
}

const int32_t* codes_or_null(const Array<int32_t, 3>& codes, int32_t n, int32_t i, int32_t t) {
  return n >= 1 ? &codes(1, i, t) : nullptr;
}

}  // namespace

bool raw_means_formed() { return options.raw_means; }

namespace {

// The level counts of every fixed effect of every trait (w.fixed), in one
// pass over the data: each trait's records in the order each_record
// delivers them, so the sums are those of a pass per effect.
void count_fixed_levels(work_t& w) {
  const int32_t nq = numbers.nq;
  w.fixed.assign(static_cast<size_t>(std::max(nq, 0)) + 1, {});
  bool any = false;
  for (int32_t t = 1; t <= nq; ++t) {
    const auto& nfix = numbers.nfix;
    const int32_t nf = nfix.allocated() && t >= nfix.lbound() && t <= nfix.ubound() ? nfix(t) : 0;
    auto& ft = w.fixed[static_cast<size_t>(t)];
    ft.resize(static_cast<size_t>(std::max(nf, 0)) + 1);
    for (int32_t i = 1; i <= nf; ++i) {
      const size_t n = static_cast<size_t>(std::max(levels.fx_nlev(i, t), 0));
      ft[static_cast<size_t>(i)].nrecs.assign(n, 0);
      ft[static_cast<size_t>(i)].sum.assign(n, 0.0);
      any = true;
    }
  }
  w.fixed_counted = true;
  if (!any) return;
  // the levels of each effect by their codes: (t, i) at tabs[t][i] (the
  // preprocessed data's codes are searched in their lists)
  std::vector<std::vector<LevelTable>> tabs(static_cast<size_t>(nq) + 1);
  for (int32_t t = 1; t <= nq && !options.datpreproc; ++t) {
    auto& tt = tabs[static_cast<size_t>(t)];
    tt.resize(w.fixed[static_cast<size_t>(t)].size());
    for (int32_t i = 1; i < static_cast<int32_t>(tt.size()); ++i) {
      const int32_t n = levels.fx_nlev(i, t);
      tt[static_cast<size_t>(i)] = LevelTable(codes_or_null(levels.fx_codes, n, i, t), n);
    }
  }
  each_used(w, [&](int32_t iq) {
    for (int32_t t = 1; t <= nq; ++t) {
      auto& ft = w.fixed[static_cast<size_t>(t)];
      if (ft.size() < 2 || !counts_for(w.dvec, iq, t)) continue;
      const double y = w.dvec(mudmap.tr_dcolno(t));
      for (int32_t i = 1; i < static_cast<int32_t>(ft.size()); ++i) {
        auto& c = ft[static_cast<size_t>(i)];
        if (c.missed) continue;
        const int32_t n = levels.fx_nlev(i, t);
        const int32_t code = fixed_code(w.dvec, i, t);
        const int32_t l = options.datpreproc ? level_of(code, codes_or_null(levels.fx_codes, n, i, t), n)
                                             : tabs[static_cast<size_t>(t)][static_cast<size_t>(i)].find(code);
        if (l < 1) {
          c.missed = true;
          c.code = code;
          continue;
        }
        ++c.nrecs[static_cast<size_t>(l - 1)];
        c.sum[static_cast<size_t>(l - 1)] += y;
      }
    }
  });
}

}  // namespace

double gather_fixinfo(work_t& w, int32_t i, int32_t t) {
  const int32_t n = levels.fx_nlev(i, t);
  const int32_t* codes = codes_or_null(levels.fx_codes, n, i, t);
  zero_counts(w);
  if (w.raw_means) {
    if (!w.fixed_counted) count_fixed_levels(w);
    const auto& c = w.fixed[static_cast<size_t>(t)][static_cast<size_t>(i)];
    if (c.missed) not_found(c.code, i, t, 2, n, codes);
    for (int32_t l = 1; l <= n; ++l) {
      w.nrecs(l) = c.nrecs[static_cast<size_t>(l - 1)];
      w.fbar(l) = c.sum[static_cast<size_t>(l - 1)];
    }
    to_means(w, 1, n);
  }
  w.svec.fill(0.0);
  double sum = 0;
  for (int32_t l = 1; l <= n; ++l) {
    w.svec(l) = solution(static_cast<int64_t>(mudmap.fx_start(i, t)) + l);
    sum += w.svec(l);
  }
  const double avsol = n >= 1 ? sum / n : 0.0;
  for (int32_t l = 1; l <= n; ++l) w.svec(l) -= avsol;
  return avsol;
}

void gather_extinfo(work_t& w, int32_t e, int32_t t) {
  const int32_t n = levels.ex_nlev(e, t);
  const int32_t* codes = codes_or_null(levels.ex_codes, n, e, t);
  zero_counts(w);
  if (!w.raw_means) return;
  each_record(w, t, [&](double y) {
    const int32_t code = code_of(w.dvec(mudmap.ex_dcolno(e, t)));
    const int32_t l = level_of(code, codes, n);
    if (l < 1) not_found(code, e, t, 3, n, codes);
    ++w.nrecs(l);
    w.fbar(l) += y;
  });
  to_means(w, 1, n);
}

void gather_covinfo(work_t& w, int32_t k, int32_t t, int32_t L) {
  zero_counts(w);
  if (options.solvitonly) return;
  each_record(w, t, [&](double y) { accum_covnos(w, y, k, t, L); });
  to_means(w, w.lo, w.hi);
}

void accum_covnos(work_t& w, double y, int32_t k, int32_t t, int32_t L) {
  if (y == static_cast<double>(datafile.missvalue(t))) return;
  if (L >= 2) {
    // the record's level of the nesting effect (nearest integer of the code
    // in the nesting column, as the recoding takes it); another level, or a
    // code of no level, is not counted here
    const int32_t ne = mudmap.cv_nesteffno(k, t);
    int64_t code = 0;
    if (!nint_checked(w.dvec(mudmap.cv_nestcolno(k, t)), code)) return;
    int32_t lev = 0;
    if (ne > 0) {
      const int32_t n = levels.fx_nlev(ne, t);
      lev = level_of(static_cast<int32_t>(code), codes_or_null(levels.fx_codes, n, ne, t), n);
    } else if (ne < 0) {
      const int32_t n = levels.ex_nlev(-ne, t);
      lev = level_of(static_cast<int32_t>(code), codes_or_null(levels.ex_codes, n, -ne, t), n);
    }
    if (lev != w.l) return;
  }
  int64_t x = 0;
  if (!nint_checked(w.dvec(mudmap.cv_dcolno(k, t)), x) || x < w.lo || x > w.hi) return;
  ++w.nrecs(x);
  w.fbar(x) += y;
}

}  // namespace tvn::fixsoln
