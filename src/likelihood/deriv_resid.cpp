// Residuals of the current subject's records: the fitted value of each
// record, the sum over its design row of incidence value times solution,
// subtracted from the observation in place.
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/socialeffects.h"
#include "common/solutions.h"
#include "likelihood/likelihood.h"

namespace tvn {

namespace {

// Solution of the equation at position p of the subject's list (0 for an
// equation outside the system).
double sol_at(int32_t p) {
  if (p <= 0) return 0.0;
  const int32_t e = datavecs.jvec(p);
  return e > 0 ? solutions.solns(e) : 0.0;
}

// The incidence term of design position q of record i.
double term(int32_t q, int32_t i) {
  const ddvecs_t& dv = ddvecs;
  const int32_t p = datavecs.ieqnr(q, i);
  if (p <= 0) return 0.0;
  if (dv.l1dd(q, i)) return sol_at(p);
  if (dv.lldd(q, i)) return dv.dd(q, i) * sol_at(p);
  return 0.0;
}

// Random-regression terms of record i of trait t.
double rreg_terms(int32_t i, int32_t t) {
  const model_t& m = model;
  double f = 0.0;
  for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
    const int32_t k = m.nranno(j, t);
    int32_t count = 0;
    if (k >= 1) count = options.principal ? m.krfit(k) : m.ksfit(k, t);
    else if (options.sigam) count = m.kzfit(j, t);
    const auto& se = socialeffects;
    if (se.social.allocated() && j <= se.social.ubound(1) && t <= se.social.ubound(2) && se.social(j, t))
      count *= se.nmates(datavecs.igroup(i), t) - 1;
    const int32_t s = ddvecs.kkst(j, t);
    for (int32_t q = s + 1; q <= s + count; ++q) f += term(q, i);
  }
  return f;
}

// Terms of the explicit genetic groups of record i of trait t (c: the
// coefficients of a group, 1 in a full-rank model).
double group_terms(int32_t i, int32_t t, bool pc) {
  const model_t& m = model;
  const datavecs_t& d = datavecs;
  const int32_t kg = geneticgroups.krndggrp;
  const int32_t g = m.kranno(kg, t);
  if (g <= 0 || d.ngg1 <= 0) return 0.0;
  const int32_t s = ddvecs.kkst(numbers.nrand(t) + 1, t);
  double f = 0.0;
  if (!pc) {
    for (int32_t l = 1; l <= d.ngg1; ++l)
      f += ddvecs.dd(s + l, i) * sol_at(d.nr + m.iqrun(t, g) + (l - 1) * m.nnq(kg));
    return f;
  }
  const int32_t c = m.krfit(g);
  for (int32_t l = 1; l <= d.ngg1; ++l)
    for (int32_t q = 1; q <= c; ++q) f += ddvecs.dd(s + (l - 1) * c + q, i) * sol_at(d.nr + (l - 1) * c + q);
  return f;
}

}  // namespace

void calc_residuals(bool fixed_only) {
  datavecs_t& d = datavecs;
  const model_t& m = model;
  const bool groups = geneticgroups.gengroups;
  const bool explicit_groups = groups && !geneticgroups.ggphantoms;
  for (int32_t i = 1; i <= d.nobs; ++i) {
    const int32_t t = numbers.nq > 1 ? d.ynq(i) : 1;
    double f = 0.0;
    for (int32_t q = 1; q <= numbers.nfxx(t); ++q) f += term(q, i);
    for (int32_t k = 1; k <= numbers.nfr(t); ++k) {
      const double x = d.xcov(k, i);
      if (x == 0.0) continue;
      const int32_t c = d.icov(k, i);
      const int32_t e = c >= 1 && c <= orders.ieqnew.ubound() ? orders.ieqnew(c) : 0;
      if (e > 0) f += x * solutions.solns(e);
    }
    if (!fixed_only) {
      if (options.randreg) {
        if (groups) {
          errl(1, ff("Calculation of residuals for explicit genetic groups & RR model "));
          errl(2, ff(" -- not (yet) implemented!  "));
          write_errlines(1, 2, true);
        }
        f += rreg_terms(i, t);
      } else if (!explicit_groups) {
        for (int32_t q = numbers.nfxx(t) + 1; q <= numbers.neff(t); ++q) f += term(q, i);
      } else if (!options.principal) {
        for (int32_t q = numbers.nfxx(t) + 1; q <= numbers.neff(t); ++q) {
          const int32_t j = q - numbers.nfxx(t);
          if (m.nranno(j, t) == geneticgroups.krndggrp) f += group_terms(i, t, false);
          else f += term(q, i);
        }
      } else {
        for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
          const int32_t k = m.nranno(j, t);
          if (k == geneticgroups.krndggrp) {
            f += group_terms(i, t, true);
            continue;
          }
          const int32_t s = ddvecs.kkst(j, t);
          for (int32_t q = s + 1; q <= s + m.krfit(k); ++q) f += ddvecs.dd(q, i) * sol_at(d.ieqnr(q, i));
        }
      }
    }
    d.yvec(i) -= f;
  }
}

}  // namespace tvn
