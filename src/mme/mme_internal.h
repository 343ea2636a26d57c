// Shared helpers of the record kernels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/sparse.h"
#include "mme/mme.h"

namespace tvn::mme {

// Explicit genetic-group equations exist (groups not phantom parents).
inline bool explicit_groups() { return geneticgroups.gengroups && !geneticgroups.ggphantoms; }

// Adds w times the covariable values of record r (trait t) at their row positions.
inline void add_covariables(int32_t t, int32_t r, double w, Vec<double>& row, const datavecs_t& d = datavecs) {
  const int32_t cvm = mmequations.cv_minus;
  for (int32_t c = 1; c <= numbers.nfr(t); ++c) {
    const double x = d.xcov(c, r);
    if (x != 0.0) row(d.icov(c, r) - cvm) += w * x;
  }
}

// Square work matrices of mobs x mobs and the half-stored R, allocated once
// (again only when a larger subject size is set).
void ensure_scratch(ddvecs_t& dv);
// The matrices among the records of a subject (zig, llzig, and rdrr in
// random regression) grown to a subject of n records when they hold fewer
// (the passes subject by subject, on ddvecs; size_zig reports and checks
// the size first); subject: its number, 0 where the pass does not know it.
void fit_subject(ddvecs_t& dv, int32_t n, int32_t subject);

// Leading n x n block of a; the block to clear for a subject of n records
// after one of `used` (-1: the whole array); `used` becomes n.
template <class T>
void clear_lead(Mat<T>& a, int32_t& used, int32_t n, const T& v) {
  if (!a.allocated()) return;
  if (used < 0) {
    a.fill(v);
  } else {
    const int64_t m = std::min<int64_t>(std::max(used, n), std::min(a.extent(1), a.extent(2)));
    for (int64_t j = 1; j <= m; ++j)
      for (int64_t i = 1; i <= m; ++i) a(i, j) = v;
  }
  used = n;
}

// dv.zig and dv.llzig cleared for a subject of n records.
inline void clear_zig(ddvecs_t& dv, int32_t n) {
  int32_t u = dv.nzig;
  clear_lead(dv.zig, u, n, 0.0);
  clear_lead(dv.llzig, dv.nzig, n, logical(false));
}

// dv.llzig(i, j) = (dv.zig(i, j) != 0) over the leading n x n block.
inline void flag_zig(ddvecs_t& dv, int32_t n) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) dv.llzig(i, j) = dv.zig(i, j) != 0.0;
}

// Record columns 1..max(used, n) of a (all columns when used < 0) set to v.
template <class T>
void clear_cols(Mat<T>& a, int32_t used, int32_t n, const T& v) {
  if (!a.allocated()) return;
  if (used < 0) {
    a.fill(v);
    return;
  }
  const int64_t m = std::min<int64_t>(std::max(used, n), a.extent(2));
  std::fill(a.data(), a.data() + a.extent(1) * m, v);
}

// Full-rank number of equation e of the new order, for messages; 0 unknown.
inline int32_t original(int32_t e) {
  const auto& p = orders.ivperm;
  return p.allocated() && e >= p.lbound() && e <= p.ubound() ? p(e) : 0;
}

// ------------------------------------------------ passes of the builds
// Log determinants and traces of the random-regression residual steps
// cleared before a pass.
void clear_rreg_traces(residualvars_t& rv);

// Where the pairs of a subject's equations lie in the factor's pattern,
// remembered from pass to pass and from iterate to iterate: one position in
// the factor's storage per pair of the subject's positions (0: none yet).
// The positions are taken as they stand only while a pair_hints_in of the
// pattern they were found in lives: a pass over the subjects sets one up,
// and a new pattern (re-ordered equations) forgets them. Sized (or set aside
// when too large) before a pass over the tiles, outside the team.
void prepare_pair_hints();
// The positions of subject s (none: nullptr).
int64_t* pair_hints(int32_t s);
// the subject positions they cover
extern int32_t pair_hint_width;
// the pattern they were found in, while a pair_hints_in lives (else nullptr)
extern const factor_t* pair_hint_pattern;
// While one lives, the remembered positions are those of f's pattern: when
// they were found in another (compared element by element with a copy of
// it), they are forgotten first. f's pattern must not change meanwhile.
// Set up outside the team.
class pair_hints_in {
 public:
  explicit pair_hints_in(const factor_t& f);
  ~pair_hints_in();
  pair_hints_in(const pair_hints_in&) = delete;
  pair_hints_in& operator=(const pair_hints_in&) = delete;
};

// The values (values[p - 1] for position p) at the remembered positions of
// subject s fetched into the cache ahead of their use; in the pattern of a
// pair_hints_in only (elsewhere nothing).
void prefetch_pairs(const factor_t& f, const double* values, int32_t s);

// factor_pos of equations i and j at positions a != b of the subject: in
// the pattern of a pair_hints_in its remembered position, searched and
// remembered the first time; in any other, the remembered position when
// the pattern holds the row there.
inline int64_t hinted_pos(const factor_t& f, int64_t* hints, int32_t a, int32_t b, int32_t i, int32_t j) {
  if (a < b) std::swap(a, b);
  if (!hints || a > pair_hint_width) return factor_pos(f, i, j);
  int64_t& h = hints[static_cast<size_t>(a - 1) * (a - 2) / 2 + static_cast<size_t>(b - 1)];
  if (&f == pair_hint_pattern) {
    if (h > 0) return h;
    const int64_t p = factor_pos(f, i, j);
    h = p;
    return p;
  }
  const int32_t c = std::min(i, j), r = std::max(i, j);
  const int64_t p0 = f.ixvec1(c);
  if (h >= p0 && h < f.ixvec1(c + 1) && f.ixsub(f.ixvec2(c) + (h - p0)) == r) return h;
  return factor_pos(f, i, j);
}

}  // namespace tvn::mme
