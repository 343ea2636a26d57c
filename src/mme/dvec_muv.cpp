// Incidence values of the records of multivariate analyses: 1 for a class
// of a fixed or random effect, the loadings of the principal components in
// reduced-rank models and the group proportions of explicit genetic groups.
// They depend only on the trait combination (and the loadings on the
// covariance parameters), so they are tabled per combination once per pass
// and copied per subject.
#include <algorithm>
#include <cmath>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "covariance/param.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"

namespace tvn {

namespace {

// build: the tables of the builds; linked: those of the iterative solvers;
// records: the values of one subject in the identity-residual mode.
enum class TableKind { build, linked, records };

// Loadings of the principal components s = 1..krfit of the matrix of random
// effect j of trait t on the trait's row: put(s, value).
template <class F>
void loadings(int32_t j, int32_t t, const randomvars_t& gv, TableKind kind, F&& put) {
  const int32_t q = model.iqrun(t, j);
  int32_t m = model.nranno(j, t);
  int32_t row0 = q;
  if (kind == TableKind::linked && options.ampaired && model.mark_sigam.allocated() &&
      model.mark_sigam(j, t) > 0) {
    // the two effects of a pair take alternate rows of their matrix
    if (m == 0) m = model.nranno2(j, t);
    row0 = 2 * (q - 1) + model.mark_sigam(j, t);
  } else if (m < 1) {
    m = model.nranno2(j, t);
    const bool joint = kind == TableKind::build ? (model.ksigam.allocated() && model.ksigam(m)) : options.sigam;
    if (!joint) stoptavrin();
    row0 = q + model.add_sigam(j, t);
  }
  for (int32_t s = 1; s <= model.krfit(m); ++s) put(s, gv.sigs(row0, s, m));
}

// Effect j of trait t has its variance held at zero: the model without it,
// so its records carry no incidence.
bool out_of_data(int32_t j, int32_t t) {
  const int32_t m = model.nranno(j, t);
  return m >= 1 && row_held_at_zero(m, model.iqrun(t, j));
}

// Effect j of trait t is that of the genetic groups, which has no incidence
// of its own; phantom groups without a covariance matrix of their own
// (geneticgroups.krndggrp below 1) are named by their animal effect, which
// keeps its incidence.
bool is_group_effect(int32_t j, int32_t t) {
  const auto& gg = geneticgroups;
  if (gg.ggphantoms && gg.krndggrp < 1) return false;
  return rtrim_view(model.random(j, t)) == rtrim_view(gg.rr_ggroups);
}

void combs_tables(bool pc, ddvecs_t& dv, const randomvars_t& gv, TableKind kind) {
  const int32_t nq = numbers.nq, nc = combinations.ncombi;
  const int32_t meff = numbers.meff, mobs = std::max(numbers.mobs, 1);
  if (!dv.dd_all.allocated())
    alloc_or_stop("alloc dd_all", [&] {
      dv.dd_all.alloc(meff, mobs, nc);
      dv.lldd_all.alloc(meff, mobs, nc);
      dv.l1dd_all.alloc(meff, mobs, nc);
    });
  dv.dd_all.fill(0.0);
  for (int32_t c = 1; c <= nc; ++c) {
    int32_t p = 0;
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t n = 1; n <= combinations.nqcombi(t, c); ++n) {
        ++p;
        const int32_t nfix = kind == TableKind::build ? numbers.nfxx(t) : numbers.nfix(t);
        for (int32_t i = 1; i <= nfix; ++i) dv.dd_all(i, p, c) = 1.0;
        for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
          if (model.covrand(j, t) == "PEQ" || is_group_effect(j, t)) continue;
          const int32_t o = dv.kkst(j, t);
          if (!pc) dv.dd_all(o + 1, p, c) = out_of_data(j, t) ? 0.0 : 1.0;
          else loadings(j, t, gv, kind, [&](int32_t s, double v) { dv.dd_all(o + s, p, c) = v; });
        }
      }
  }
  auto l = dv.lldd_all.begin();
  auto l1 = dv.l1dd_all.begin();
  for (double v : dv.dd_all) {
    *l++ = v != 0.0;
    *l1++ = v == 1.0;
  }
}

// Record columns 1..nobs of a from combination c of the table (rows
// 1..meff; the rows below them v), the columns after them that earlier
// subjects wrote (at most used; all when used < 0) v: what clearing the
// columns and copying the table's rows into them leaves.
template <class T>
void table_cols(Mat<T>& a, const Array<T, 3>& all, int32_t c, int32_t used, int32_t nobs, int32_t meff, const T& v) {
  if (!a.allocated()) return;
  const int64_t rows = a.extent(1), cols = a.extent(2);
  if (used < 0) used = static_cast<int32_t>(cols);
  const int64_t n = std::min<int64_t>(nobs, cols), m = std::min<int64_t>(std::max(used, nobs), cols);
  T* col = a.data();
  const T* from = &all(1, 1, c);
  const int64_t step = all.extent(1);
  for (int64_t r = 0; r < n; ++r, col += rows, from += step) {
    std::copy(from, from + meff, col);
    std::fill(col + meff, col + rows, v);
  }
  std::fill(col, a.data() + rows * m, v);
}

}  // namespace

void dvec_combs_muv(bool pc, ddvecs_t& dv, const randomvars_t& gv, residualvars_t& rv) {
  combs_tables(pc, dv, gv, TableKind::build);
  if (options.carry_tvar && rv.detres.allocated()) rv.detres.fill(0.0);
}

void lldvec_combs_muv(bool pc, ddvecs_t& dv, const randomvars_t& gv) {
  combs_tables(pc, dv, gv, TableKind::linked);
}

void get_dvec_muv(int32_t k, int32_t c, ddvecs_t& dv, const randomvars_t& gv, datavecs_t& d) {
  const int32_t nobs = d.nobs, meff = numbers.meff;
  // earlier subjects wrote at most `used` record columns
  const int32_t used = dv.ndd;
  dv.ndd = nobs;
  if (k != 0) mme::clear_cols(dv.d1vec, used, nobs, 0.0);
  if (!mme::identity_residual()) {
    table_cols(dv.dd, dv.dd_all, c, used, nobs, meff, -99.0);
    table_cols(dv.lldd, dv.lldd_all, c, used, nobs, meff, logical(false));
    table_cols(dv.l1dd, dv.l1dd_all, c, used, nobs, meff, logical(false));
    if (k > 0 && dv.d1_all.allocated())
      for (int32_t r = 1; r <= nobs; ++r)
        for (int32_t i = 1; i <= meff; ++i) dv.d1vec(i, r) = dv.d1_all(i, r, c);
  } else {
    mme::clear_cols(dv.dd, used, nobs, -99.0);
    mme::clear_cols(dv.lldd, used, nobs, logical(false));
    mme::clear_cols(dv.l1dd, used, nobs, logical(false));
    // every subject has combination 1 here: the values come from the records
    const bool pc = options.principal;
    for (int32_t r = 1; r <= nobs; ++r) {
      const int32_t t = d.ynq(r);
      for (int64_t i = 1; i <= dv.dd.extent(1); ++i) dv.dd(i, r) = 0.0;
      for (int32_t i = 1; i <= numbers.nfxx(t); ++i) dv.dd(i, r) = 1.0;
      for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
        if (model.covrand(j, t) == "PEQ") continue;
        const int32_t o = dv.kkst(j, t);
        if (!pc) dv.dd(o + 1, r) = out_of_data(j, t) ? 0.0 : 1.0;
        else loadings(j, t, gv, TableKind::records, [&](int32_t s, double v) { dv.dd(o + s, r) = v; });
      }
      for (int64_t i = 1; i <= dv.dd.extent(1); ++i) {
        dv.lldd(i, r) = dv.dd(i, r) != 0.0;
        dv.l1dd(i, r) = dv.dd(i, r) == 1.0;
      }
    }
    if (k != 0) {
      // derivative of the loadings with respect to element (b, a) of the
      // factor of matrix m
      const auto& e = estimates;
      const int32_t m = e.iparnos(1, k), a = e.iparnos(2, k), b = e.iparnos(3, k), s = e.iparnos(4, k);
      const int32_t bb = e.index((s - 1) * model.kkfit(m) + b, m);
      const double g = (e.logdiagonals(m) && a == b) ? std::exp(e.parvec(k)) : 1.0;
      const auto G = [&](int32_t q, int32_t u) { return q == bb && u == a ? g : 0.0; };
      for (int32_t r = 1; r <= nobs; ++r) {
        const int32_t t = d.ynq(r);
        for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
          if (model.covrand(j, t) == "PEQ") continue;
          const int32_t q = model.iqrun(t, j), o = dv.kkst(j, t);
          if (model.nranno(j, t) == m) {
            for (int32_t u = 1; u <= model.krfit(m); ++u) dv.d1vec(o + u, r) = G(q, u);
          } else if (model.nranno(j, t) == 0) {
            if (!options.sigam) stoptavrin();
            if (model.nranno2(j, t) == m)
              for (int32_t u = 1; u <= model.krfit(m); ++u) dv.d1vec(o + u, r) = G(q + model.add_sigam(j, t), u);
          }
        }
      }
    }
  }

  if (!mme::explicit_groups()) return;
  if (k > 0) stop_tag("no 1st dev for gen groups");
  d.ngg2 = d.ngg1;
  const int32_t g0 = geneticgroups.krndggrp;
  // the subject's records, trait-sorted as the combination lists them
  for (int32_t r = 1; r <= nobs; ++r) {
    const int32_t t = d.ynq(r), L = model.kranno(g0, t);
    if (L <= 0 || d.ngg1 <= 0) continue;
    const int32_t c0 = dv.kkst(numbers.nrand(t) + 1, t);
    if (!options.principal) {
      for (int32_t g = 1; g <= d.ngg1; ++g) {
        const double v = d.genprops(g);
        dv.dd(c0 + g, r) = v;
        dv.lldd(c0 + g, r) = true;
        dv.l1dd(c0 + g, r) = v == 1.0;
      }
    } else {
      const int32_t nk = model.krfit(g0), q = model.iqrun(t, L);
      for (int32_t g = 1; g <= d.ngg1; ++g)
        for (int32_t u = 1; u <= nk; ++u) {
          const int32_t i = c0 + (g - 1) * nk + u;
          dv.dd(i, r) = gv.sigs(q, u, g0) * d.genprops(g);
          dv.lldd(i, r) = true;
          dv.l1dd(i, r) = false;
        }
    }
  }
  if (options.principal) d.ngg2 = model.krfit(g0) * d.ngg1;
}

void dvec_combs_muv(bool pc) { dvec_combs_muv(pc, ddvecs, randomvars, residualvars); }
void lldvec_combs_muv(bool pc) { lldvec_combs_muv(pc, ddvecs, randomvars); }
void get_dvec_muv(int32_t k, int32_t c, ddvecs_t& dv, const randomvars_t& gv) {
  get_dvec_muv(k, c, dv, gv, datavecs);
}
void get_dvec_muv(int32_t k, int32_t c) { get_dvec_muv(k, c, ddvecs, randomvars); }

}  // namespace tvn
