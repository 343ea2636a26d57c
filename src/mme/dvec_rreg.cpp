// Incidence values and weighted design rows of random regression analyses:
// a random regression effect contributes its basis functions at the
// record's level of the control variable, a reduced-rank effect those
// functions mapped to its principal components, a social effect one block
// per group mate, scaled by the dilution factor of the group size.
#include <cmath>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/phimat.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/socialeffects.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"

namespace tvn {

namespace mme {

// Describes how effect j of trait t is laid out, and is used both to fill the incidence columns
// and to read them back in get_row_rreg, so the two agree. An effect without a matrix of its own
// (nranno 0) takes the joint one from nranno2 when options.sigam is set.
rr_effect_t rr_effect(int32_t j, int32_t t) {
  rr_effect_t e;
  const int32_t own = model.nranno(j, t);
  e.k = own == 0 && options.sigam ? model.nranno2(j, t) : own;
  const bool joint = model.ksigam.allocated() && e.k >= 1 && model.ksigam(e.k);
  e.n = joint ? model.kzfit(j, t) : model.ksfit(e.k, t);
  e.social = socialeffects.social.allocated() && socialeffects.social(j, t);
  e.n1 = own == 0 ? model.kzfit(j, t) : model.ksfit(e.k, t);
  // The number of columns the effect takes in dd. Principal components take precedence over the
  // social layout; otherwise a social effect has room for the largest group less the animal
  // itself, so mxmates = 5 with n1 = 3 gives 12 columns.
  if (options.principal) e.width = model.krfit(e.k);
  else if (e.social) e.width = (socialeffects.mxmates - 1) * e.n1;
  else e.width = e.n;
  return e;
}

}  // namespace mme

// Needs ng above 1, as two of the modes divide by ng - 1. With "NTWO", ng = 5 and dilution 0.5 the
// result is (1/4)^0.5 = 0.5; with "NBAR", a mean size of 9 and dilution 1 it is 8/4 = 2.
double dilution_factor(int32_t ng, int32_t t) {
  const auto& se = socialeffects;
  const double d = se.dilution;
  if (d == 0.0) return 1.0;
  const std::string_view mode = rtrim_view(se.dilmode);
  double f = 0;
  if (mode == "NTWO") {
    f = 1.0 / (ng - 1);
  } else if (mode == "NBAR") {
    f = (se.sgrbar(t) - 1.0) / (ng - 1);
  } else if (mode == "NUSR") {
    for (int32_t i = 1; i <= se.ndilusr; ++i)
      if (std::lround(se.dilfactor(1, i)) == ng) {
        if (se.dilfactor(2, i) < 0.0) stop_tag("dilution groupsize");
        // A factor from the user's table is returned as it stands, without the power applied to
        // the other modes. A group size missing from the table stops the run.
        return se.dilfactor(2, i);
      }
    stop_tag("dilution groupsize");
  } else {
    stop_tag("dilmode");
  }
  return d < 1.0 ? std::pow(f, d) : f;
}

void get_dvec_rreg(bool pc, ddvecs_t& dv, const randomvars_t& gv) {
  const auto& d = datavecs;
  const auto& se = socialeffects;
  const int32_t nobs = d.nobs, nq = numbers.nq;
  mme::clear_cols(dv.dd, dv.ndd, nobs, 0.0);
  mme::clear_cols(dv.lldd, dv.ndd, nobs, logical(false));
  mme::clear_cols(dv.l1dd, dv.ndd, nobs, logical(false));
  // Updated only after the clearing above, which needs the previous subject's count to wipe the
  // columns that subject wrote.
  dv.ndd = nobs;
  for (int32_t r = 1; r <= nobs; ++r) {
    const int32_t t = nq == 1 ? 1 : d.ynq(r);
    for (int32_t i = 1; i <= numbers.nfxx(t); ++i) dv.dd(i, r) = 1.0;
    for (int32_t j = 1; j <= numbers.nrand(t); ++j) {
      if (model.covrand(j, t) == "PEQ") continue;
      const mme::rr_effect_t e = mme::rr_effect(j, t);
      // the basis table of the matrix and the record's level of its control variable
      const int32_t set = model.kkmeta(e.k);
      // Row of the basis table for this record; a record at another level of the control variable
      // gets other values for the same functions.
      const int32_t v = d.imeta(phimat.kkphi(1, set), r);
      const auto phi = [&](int32_t i) { return phimat.phi(v, i, set); };
      int32_t c0 = dv.kkst(j, t);
      if (e.social) {
        const int32_t g = d.igroup(r), ng = se.nmates(g, t);
        // An animal without group mates gets no social incidence: its columns stay zero, and
        // dilution_factor is not called with a group of one.
        if (ng <= 1 || e.n1 < 1) continue;
        const double f = dilution_factor(ng, t);
        const int32_t self = d.iraand(se.ksocial(t), r);
        for (int32_t m = 1; m <= ng; ++m) {
          // The animal itself is passed over without moving c0, so the mates' blocks stay
          // adjacent. With mates 11, 12 and 13, self 12 and n1 = 2, mate 11 fills c0 + 1 and c0 +
          // 2, and mate 13 fills c0 + 3 and c0 + 4.
          if (se.idmates(m, g, t) == self) continue;
          for (int32_t i = 1; i <= e.n1; ++i) dv.dd(c0 + i, r) = f * phi(i);
          c0 += e.n1;
        }
      } else if (pc) {
        const bool joint = model.ksigam.allocated() && model.ksigam(e.k);
        // Offset of the trait's rows in the loading matrix. In a matrix that is not joint the
        // traits' functions follow one another, so with 3 functions for trait 1 and 2 for trait 2,
        // trait 3 starts after row 5.
        int32_t d0 = 0;
        if (joint) d0 = model.add_sigam(j, t);
        else
          for (int32_t u = 1; u < t; ++u) d0 += model.ksfit(e.k, u);
        for (int32_t m = 1; m <= model.krfit(e.k); ++m) {
          // The incidence of component m is the sum over the basis functions of function value
          // times loading, so the record needs krfit columns instead of one per function.
          double s = 0;
          for (int32_t i = 1; i <= e.n; ++i) {
            if (!phimat.llphi(v, i, set)) continue;
            const double l = gv.sigs(d0 + i, m, e.k);
            if (l != 0.0) s += phi(i) * l;
          }
          dv.dd(c0 + m, r) = s;
        }
      } else {
        for (int32_t i = 1; i <= e.n; ++i) dv.dd(c0 + i, r) = phi(i);
      }
    }
    // The flags are taken from the finished column, so this must follow all the effects.
    // get_row_rreg skips entries with lldd false and saves the multiplication for fixed effects
    // where l1dd is true.
    for (int64_t i = 1; i <= dv.dd.extent(1); ++i) {
      dv.lldd(i, r) = dv.dd(i, r) != 0.0;
      dv.l1dd(i, r) = dv.dd(i, r) == 1.0;
    }
  }
}

// Forms row h of R^-1 times the subject's data and design: element 0 takes the observations, the
// covariables come next, and equation e of the subject's list is at lim1 + e.
void get_row_rreg(int32_t h, int32_t t, Vec<double>& row, Vec<logical>& flags, const residualvars_t& rv,
                  const ddvecs_t& dv) {
  const auto& d = datavecs;
  const int32_t nq = numbers.nq, lim1 = numbers.lim1;
  // Elements beyond hi are neither cleared nor flagged, so they may hold values from earlier use.
  const int64_t hi = numbers.ndimrow > 0 ? std::min<int64_t>(numbers.ndimrow, row.ubound()) : row.ubound();
  for (int64_t m = 0; m <= hi; ++m) row(m) = 0.0;
  // record i with weight w
  const auto add = [&](int32_t i, double w, int32_t ti) {
    const int32_t r = design_record(i);
    row(0) += w * d.yvec(i);
    mme::add_covariables(ti, r, w, row);
    for (int32_t c = 1; c <= numbers.nfxx(ti); ++c) {
      const int32_t e = d.ieqnr(c, r);
      if (dv.lldd(c, i) && e > 0) row(lim1 + e) += dv.l1dd(c, i) ? w : w * dv.dd(c, i);
    }
    for (int32_t j = 1; j <= numbers.nrand(ti); ++j) {
      if (model.covrand(j, ti) == "PEQ") continue;
      if (rv.res_identity && model.nranno(j, ti) == 0) stop_tag("sigam res-iden");
      const mme::rr_effect_t ef = mme::rr_effect(j, ti);
      const int32_t c0 = dv.kkst(j, ti);
      for (int32_t c = c0 + 1; c <= c0 + ef.width; ++c) {
        if (!dv.lldd(c, i)) continue;
        const int32_t e = d.ieqnr(c, r);
        // Added rather than assigned, because several records, or several columns of one record,
        // can point to the same equation.
        if (e > 0) row(lim1 + e) += w * dv.dd(c, i);
      }
    }
  };
  if (!rv.res_identity) {
    // Every record correlated with h contributes with its own trait and its own element of R^-1,
    // so the row can reach equations that record h itself does not have.
    for (int32_t i = 1; i <= d.nobs; ++i)
      if (dv.llzig(i, h)) add(i, dv.zig(i, h), nq == 1 ? 1 : d.ynq(i));
  } else {
    // single-trait analyses: the record alone, unweighted
    add(h, 1.0, 1);
  }
  // Set from the final sums, so an element whose contributions cancel exactly counts as empty.
  for (int64_t m = 0; m <= hi; ++m) flags(m) = row(m) != 0.0;
}

void get_dvec_rreg(bool pc) { get_dvec_rreg(pc, ddvecs, randomvars); }
void get_row_rreg(int32_t h, int32_t t, Vec<double>& row, Vec<logical>& flags) {
  get_row_rreg(h, t, row, flags, residualvars, ddvecs);
}

}  // namespace tvn
