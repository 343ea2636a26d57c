// Record weights of weighted analyses: applied to the current subject's
// observations, incidence values or inverse residual matrix, once per
// subject and pass, with the log determinant of the weights accumulated for
// the likelihood.
#include <cmath>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/freefmt.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/pxempc.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"

namespace tvn {

namespace {

// Diagonal element j of covariance matrix m taken as a matrix of order n.
double cov_diag(int32_t j, int32_t n, int32_t m) { return model.cov(ihmii(j, n), m); }

// A weight or weighting factor that is not positive: its logarithm and
// square root are undefined.
[[noreturn]] void bad_weight(const std::string& what, int32_t isubj, int32_t k, double v) {
  errl(1, "***** ERROR : weighted analysis \"" + rtrim(weightedanal.weigh_type) + "\": " + what +
              " not positive");
  int n = 1;
  if (isubj > 0) errl(++n, ff("      Subject no.  =", isubj));
  errl(++n, ff("      Record       =", k, "   trait =", datavecs.ynq(k)));
  errl(++n, ff("      Observation  =", datavecs.yvec(k)));
  errl(++n, ff("      Value        =", v));
  write_errlines(1, n, true);
  throw tavrin_exit{1};  // not reached
}

// zig(f, k) = zig(k, f) = s(k) zig(f, k) s(f) for the earlier records f
// that covary with record k (none when R^-1 is held by its diagonal).
void scale_pairs(int32_t k, const Vec<double>& s, ddvecs_t& dv) {
  if (dv.rdiag) return;
  if (dv.rblock) {
    // the block's records share their list: record k in the column of f
    const int32_t a = block_slot(dv, k, k);
    for (int32_t b = 1; b < a; ++b) {
      const int32_t f = dv.zrow(b, k);
      if (dv.zblk(b, k) != 0.0) dv.zblk(a, f) = dv.zblk(b, k) = s(k) * dv.zblk(b, k) * s(f);
    }
    return;
  }
  for (int32_t f = 1; f < k; ++f)
    if (dv.llzig(f, k)) dv.zig(k, f) = dv.zig(f, k) = s(k) * dv.zig(f, k) * s(f);
}

// Diagonal element k of R^-1 times f, wherever it is held.
void scale_diagonal(int32_t k, double f, ddvecs_t& dv) {
  if (dv.rdiag) dv.zdia(k) *= f;
  else if (dv.rblock) dv.zblk(block_slot(dv, k, k), k) *= f;
  else dv.zig(k, k) *= f;
}

// Factor of record k's diagonal element of R^-1 under the schemes that
// weigh the residual covariances alone, by a factor that does not depend on
// them: "covres" (the residual variance times the weight) and "macewt"
// (divided by the weight relative to the variance of its effect).
double rinv_factor(std::string_view type, int32_t k, int32_t isubj) {
  const auto& wa = weightedanal;
  const double w = wa.weight(k);
  if (type == "covres") {
    if (w == 1.0) return 1.0;
    if (!(w > 0.0)) bad_weight("weight", isubj, k, w);
    return 1.0 / w;
  }
  const double a = w / cov_diag(datavecs.ynq(k), numbers.nq, wa.imace);
  if (!(a > 0.0)) bad_weight("weight relative to its variance", isubj, k, a);
  return a;
}

}  // namespace

double rinv_weight(int32_t k) {
  const std::string_view type = rtrim_view(weightedanal.weigh_type);
  return type == "covres" || type == "macewt" ? rinv_factor(type, k, 0) : 1.0;
}

void weigh_rinv_derivative(ddvecs_t& dv) {
  const std::string_view type = rtrim_view(weightedanal.weigh_type);
  if (type != "covres" && type != "macewt") return;
  Vec<double>& s = dv.rhalf;
  const int32_t nobs = datavecs.nobs;
  for (int32_t k = 1; k <= nobs; ++k) {
    const double a = rinv_factor(type, k, 0);
    s(k) = std::sqrt(a);
    if (a != 1.0) scale_diagonal(k, a, dv);
  }
  for (int32_t k = 2; k <= nobs; ++k) scale_pairs(k, s, dv);
}

void scale_obs(int32_t n, int32_t isubj, ddvecs_t& dv) {
  auto& d = datavecs;
  auto& wa = weightedanal;
  const std::string_view type = rtrim_view(wa.weigh_type);
  const int32_t nobs = d.nobs, nq = numbers.nq;
  if (options.details) screen() << ff(std::string(type)) << '\n';
  mme::ensure_scratch(dv);
  // per-record factors in the half-stored work vector
  Vec<double>& s = dv.rhalf;

  if (type == "design") {
    const bool second = wa.scale2 != 0;
    Mat<double>& dd = second ? pxempc.dd2 : dv.dd;
    Mat<logical>& ll = second ? pxempc.lldd2 : dv.lldd;
    Mat<logical>& l1 = second ? pxempc.l1dd2 : dv.l1dd;
    const int32_t ncol = second ? pxempc.meff2 : numbers.meff;
    for (int32_t k = 1; k <= nobs; ++k) {
      const int32_t t = d.ynq(k);
      const double w = wa.weight(k);
      d.yvec(k) += means.tr_xbar(t);
      for (int32_t i = 1; i <= ncol; ++i) {
        if (l1(i, k)) {
          dd(i, k) = w;
          l1(i, k) = false;
        } else if (ll(i, k)) {
          dd(i, k) *= w;
        }
        if (n > 0 && !second) dv.d1vec(i, k) = dv.d1vec(i, k) == 1.0 ? w : dv.d1vec(i, k) * w;
      }
      for (int32_t c = 1; c <= numbers.nfr(t); ++c) d.xcov(c, k) *= w;
    }
  } else if (type == "macewt" || type == "covres") {
    for (int32_t k = 1; k <= nobs; ++k) {
      const double a = rinv_factor(type, k, isubj);
      s(k) = 1.0;
      if (a == 1.0) continue;
      wa.detwts += std::log(type == "covres" ? wa.weight(k) : a);
      s(k) = std::sqrt(a);
      scale_diagonal(k, a, dv);
    }
    for (int32_t k = 2; k <= nobs; ++k) scale_pairs(k, s, dv);
  } else if (type == "sirdam") {
    if (options.randreg) {
      screen() << ff("randreg error covar") << '\n';
      stoptavrin();
    }
    const int32_t nsir = model.kkfit(wa.iwtsir), ndam = model.kkfit(wa.iwtdam);
    for (int32_t k = 1; k <= nobs; ++k) {
      const double w = wa.weight(k), w2 = wa.weight2(k);
      s(k) = 1.0;
      if (w == 0.0 && w2 == 0.0) continue;
      const int32_t t = d.ynq(k);
      const double e = cov_diag(t, nq, 0);
      const double G = cov_diag(t + wa.iisir_add, nsir, wa.iwtsir);
      const double F = cov_diag(t + wa.iidam_add, ndam, wa.iwtdam);
      // the sire's and the dam's share of the variance, each by its own weight
      double H = w > 0.0 ? G * w : 0.0;
      if (w2 > 0.0) H += F * w2;
      const double a = 1.0 - H / (G + F + e);
      if (!(a > 0.0)) bad_weight("sire and dam weighting factor", isubj, k, a);
      wa.detwts += std::log(a);
      s(k) = std::sqrt(1.0 / a);
      scale_diagonal(k, 1.0 / a, dv);
      scale_pairs(k, s, dv);
    }
  } else if (type == "observ") {
    if (options.details) screen() << ff("iobs, trait, record, in-weight, variance,  weight, new record") << '\n';
    for (int32_t k = 1; k <= nobs; ++k) {
      const int32_t t = d.ynq(k);
      const double w = wa.weight(k);
      if (!(w > 0.0)) bad_weight("weight", isubj, k, w);
      d.yvec(k) += means.tr_xbar(t);
      wa.detwts += std::log(w);
      d.yvec(k) *= std::sqrt(w);
    }
    if (options.details) screen() << ff("log det(weights) =", wa.detwts) << '\n';
  } else if (type != "presca") {
    stop_tag("error mmm_data");
  }
}

void scale_obs(int32_t n, int32_t isubj) { scale_obs(n, isubj, ddvecs); }

}  // namespace tvn
