// Residuals of the current subject's records at the current solutions.
#include <algorithm>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/solutions.h"
#include "likelihood/avinf_internal.h"
#include "mme/mme.h"

namespace tvn::average_info_detail {

// Overwrites d.yvec with the residuals, so the subject has to be read again before a second call.
// The incidence values in dv must belong to the same subject.
void subject_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s, datavecs_t& d) {
  const auto& gg = geneticgroups;
  for (int32_t i = 1; i <= d.nobs; ++i) {
    const int32_t t = numbers.nq > 1 ? d.ynq(i) : 1;
    double f = 0.0;
    const int32_t mr = design_record(i);
    const auto term = [&](int32_t q) {
      // p is a position among the subject's own equations, and jvec leads from there to the
      // equation in the whole system; zero or less means no equation.
      const int32_t p = d.ieqnr(q, mr);
      if (p <= 0) return;
      // l1dd marks an incidence value of one, which needs no product; a position with neither flag
      // adds nothing.
      if (dv.l1dd(q, i)) f += s(d.jvec(p));
      else if (dv.lldd(q, i)) f += dv.dd(q, i) * s(d.jvec(p));
    };
    for (int32_t q = 1; q <= numbers.nfxx(t); ++q) term(q);
    for (int32_t k = 1; k <= numbers.nfr(t); ++k) {
      // A covariate of zero is skipped before its equation is looked up.
      const double x = d.xcov(k, mr);
      if (x == 0.0) continue;
      const int32_t e = orders.ieqnew(d.icov(k, mr));
      if (e > 0) f += x * s(e);
    }
    if (!fixed_only) {
      const bool explicit_gg = gg.gengroups && !gg.ggphantoms;
      if (options.randreg) {
        if (gg.gengroups) {
          errl(1, "Calculation of residuals for explicit genetic groups & RR model ");
          errl(2, " -- not (yet) implemented!  ");
          write_errlines(1, 2, true);
        }
        // the positions of each effect as the record kernels lay them
        for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
          if (model.covrand.allocated() && model.covrand(j, t) == "PEQ") continue;
          const mme::rr_effect_t ef = mme::rr_effect(j, t);
          if (ef.k < 1) continue;
          for (int32_t q = dv.kkst(j, t) + 1; q <= dv.kkst(j, t) + ef.width; ++q) term(q);
        }
      } else if (!explicit_gg) {
        for (int32_t q = numbers.nfxx(t) + 1; q <= numbers.neff(t); ++q) term(q);
      } else {
        for (int32_t q = numbers.nfxx(t) + 1; q <= numbers.neff(t); ++q) {
          const int32_t j = q - numbers.nfxx(t);
          if (j <= numbers.nrand(t) && model.nranno(j, t) == gg.krndggrp) {
            const int32_t g = model.kranno(gg.krndggrp, t);
            if (g <= 0) continue;
            // The group terms lie behind the subject's nr ordinary equations, one set of nnq per
            // group. With iqrun = 1 and nnq = 2, groups 1, 2 and 3 read positions nr + 1, nr + 3
            // and nr + 5 of jvec.
            const int32_t c0 = dv.kkst(numbers.nrand(t) + 1, t);
            for (int32_t l = 1; l <= d.ngg1; ++l)
              f += s(d.jvec(d.nr + model.iqrun(t, g) + (l - 1) * model.nnq(gg.krndggrp))) * dv.dd(c0 + l, i);
          } else {
            term(q);
          }
        }
      }
    }
    // f is complete only here, after the fixed and, if asked for, the random terms.
    d.yvec(i) -= f;
  }
}

void subject_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s) {
  subject_residuals(fixed_only, dv, s, datavecs);
}

}  // namespace tvn::average_info_detail
