// The penalty of one log-likelihood evaluation: the routine of the kind of
// penalty, its scale and the amount added to -2 log L.
#include <string>

#include "common/messages.h"
#include "common/options.h"
#include "common/units.h"
#include "covariance/param.h"
#include "penalty/penalty.h"
#include "penalty/penwork.h"

namespace tvn {

namespace {

bool show_terms() { return options.details || (options.verbose && options.loglikeonly); }

}  // namespace

const pensource_t& parvec_source() {
  static const pensource_t src{parvec2covs, chol2resvar};
  return src;
}

void add_penalty(penalties_t& pn, penpac_t& pp, double* x, int32_t iopt, int32_t q, double& m2logl,
                 bool& invalid, const pensource_t& src, const randomvars_t& re) {
  invalid = false;
  if (!pp.pacpac && pn.ptune == 0.0) return;
  const std::string k = pen::kind(pn);
  if (!pen::weighted(k) && !pen::beta_type(k)) pen::unknown("kind of penalty", pn.penchoice);
  // a weighted penalty needs the factor of the analysis in progress, and
  // its scale a first random effect
  if ((pen::weighted(k) && pn.ptune < 0.0) || q < 1) {
    errl(1, ff("Penalized REML: internal error - tuning factor or order of first random effect"));
    errl(2, ff("   ", k, pn.ptune, q));
    write_errlines(1, 2, true);
  }
  const double s = (k == "CORREL" && !pn.kulleib) ? 0.1 / q : 1.0 / q;
  pn.penscale = s;

  double pen = 0.0;
  if (k == "PACPAC" || k == "KORREL") {
    if (options.randreg) stop_tag("pac randreg");
    if (options.principal && !options.daredevil) stop_tag("pac principal");
    pac_penalise(pn, pp, re, iopt, pen, x, invalid, src);
  } else if (k == "KANEIG") {
    can_penalise(pn, pp, iopt, pen, x, invalid);
  } else if (k == "CANEIG") {
    can1_penalise(pn, pen, x, invalid, src);
  } else {
    iwish_penalise(pn, pen, x, invalid, src);
  }
  if (invalid) return;
  pn.penpen = pen;

  // The weighted terms are minus twice a log density up to a constant: a
  // negative value is as valid as any other.
  if (pen::beta_type(k)) {
    if (show_terms()) {
      screen() << ff("logL: Effective sample size      =", pp.xness.allocated() && pp.xness.ubound() >= 1
                                                               ? pp.xness(1) : 0.0, " ", k) << '\n'
               << ff("      Penalty on -2 logL         =", pen) << '\n'
               << ff("      -2 logL so far             =", m2logl, -0.5 * m2logl) << '\n'
               << ff("      -2 logL + penalty          =", m2logl + pen, -0.5 * (m2logl + pen)) << '\n';
    }
    m2logl += pen;
    return;
  }
  m2logl += pn.ptune * s * pen;
  if (show_terms()) {
    screen() << ff("logL: Tuning factor for penalty  =", pn.ptune, " ", k) << '\n'
             << ff("      Penalty                    =", s * pen, pn.ptune * s * pen, s) << '\n'
             << ff("      -2 logL so far             =", m2logl, -0.5 * m2logl) << '\n';
  }
}

void add_penalty(double* x, int32_t iopt, int32_t q, double& m2logl, bool& invalid) {
  add_penalty(penalties, penpac, x, iopt, q, m2logl, invalid, parvec_source());
}

}  // namespace tvn
