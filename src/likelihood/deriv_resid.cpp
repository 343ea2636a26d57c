// Residuals of the subject held in the record buffers: each observation less
// its fitted value from the solutions of the last factorisation (fixed
// effects and covariables only, or all effects).
#include <cstdint>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/errorlines.h"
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

// Overwrites d.yvec with the residuals, so a second call on the same buffers would subtract the
// fitted values twice. The index lists in d and the coefficients in dv must already belong to the
// subject held in d.
void calc_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s, datavecs_t& d) {
  const auto& gg = geneticgroups;
  // incidence term of position q of record i
  const auto term = [&](int32_t q, int32_t i) {
    // A position without an equation adds nothing. Where l1dd is set the solution enters with
    // coefficient one and dd is not read; where neither flag is set the term is zero.
    const int32_t p = d.ieqnr(q, i);
    if (p <= 0) return 0.0;
    if (dv.l1dd(q, i)) return s(d.jvec(p));
    if (dv.lldd(q, i)) return dv.dd(q, i) * s(d.jvec(p));
    return 0.0;
  };
  const bool explicit_groups = gg.gengroups && !gg.ggphantoms;
  for (int32_t i = 1; i <= d.nobs; ++i) {
    const int32_t t = numbers.nq > 1 ? d.ynq(i) : 1;
    double f = 0;
    for (int32_t q = 1; q <= numbers.nfxx(t); ++q) f += term(q, i);
    for (int32_t k = 1; k <= numbers.nfr(t); ++k) {
      const double x = d.xcov(k, i);
      if (x == 0.0) continue;
      // Covariables go straight to the equation number and bypass jvec; one without an equation is
      // left out of the fit.
      const int32_t e = orders.ieqnew(d.icov(k, i));
      if (e > 0) f += x * s(e);
    }
    if (!fixed_only) {
      const int32_t nfx = numbers.nfxx(t), nrand = numbers.nrand(t);
      if (options.randreg) {
        if (gg.gengroups) {
          errl(1, "Calculation of residuals for explicit genetic groups & RR model ");
          errl(2, " -- not (yet) implemented!  ");
          write_errlines(1, 2, true);
        }
        for (int32_t j = 1; j <= nrand; ++j) {
          const int32_t m = model.nranno(j, t);
          int32_t count = 0;
          if (m >= 1) count = options.principal ? model.krfit(m) : model.ksfit(m, t);
          else if (options.sigam) count = model.kzfit(j, t);
          // The effect has a set of coefficients for each group member but one: with count 3 and
          // nmates 5, count becomes 3 * 4 = 12 positions after q0.
          if (socialeffects.social.allocated() && socialeffects.social(j, t))
            count *= socialeffects.nmates(d.igroup(i), t) - 1;
          const int32_t q0 = dv.kkst(j, t);
          for (int32_t q = q0 + 1; q <= q0 + count; ++q) f += term(q, i);
        }
      } else if (!explicit_groups) {
        for (int32_t q = nfx + 1; q <= numbers.neff(t); ++q) f += term(q, i);
      } else {
        // The group coefficients lie in dd after those of the last random effect, so s0 is the
        // start of the slot following nrand. When g is 0 the group effect is left out for this
        // trait.
        const int32_t g = gg.krndggrp >= 1 ? model.kranno(gg.krndggrp, t) : 0;
        const int32_t s0 = dv.kkst(nrand + 1, t);
        if (!options.principal) {
          for (int32_t q = nfx + 1; q <= numbers.neff(t); ++q) {
            const int32_t j = q - nfx;
            if (model.nranno(j, t) != gg.krndggrp) {
              f += term(q, i);
            } else if (g > 0) {
              // Coefficients are stored one per group, but solutions step by nnq per group: with
              // nnq 2 and iqrun 1, group 3 reads its solution at d.nr + 5 and its coefficient at
              // s0 + 3.
              for (int32_t l = 1; l <= d.ngg1; ++l)
                f += s(d.jvec(d.nr + model.iqrun(t, g) + (l - 1) * model.nnq(gg.krndggrp))) * dv.dd(s0 + l, i);
            }
          }
        } else {
          for (int32_t j = 1; j <= nrand; ++j) {
            const int32_t m = model.nranno(j, t);
            if (m != gg.krndggrp) {
              if (m < 1) continue;
              const int32_t c = model.krfit(m), q0 = dv.kkst(j, t);
              for (int32_t q = q0 + 1; q <= q0 + c; ++q)
                if (d.ieqnr(q, i) > 0) f += dv.dd(q, i) * s(d.jvec(d.ieqnr(q, i)));
            } else if (g > 0) {
              const int32_t c = model.krfit(g);
              // With principal components both the solution and the coefficient step by c per
              // group, so with c = 2, component 1 of group 3 is at offset 5 in each.
              for (int32_t l = 1; l <= d.ngg1; ++l)
                for (int32_t mm = 1; mm <= c; ++mm)
                  f += dv.dd(s0 + (l - 1) * c + mm, i) * s(d.jvec(d.nr + (l - 1) * c + mm));
            }
          }
        }
      }
    }
    d.yvec(i) -= f;
  }
}

void calc_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s) {
  calc_residuals(fixed_only, dv, s, datavecs);
}
// Uses the shared incidence vectors and the current solutions, so both must be in place before the
// call.
void calc_residuals(bool fixed_only) { calc_residuals(fixed_only, ddvecs, solutions.solns); }

}  // namespace tvn
