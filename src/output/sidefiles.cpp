// Small files kept beside the summary of estimates: the records of log L
// against a tuning constant of the model for the quadratic approximation,
// the information criteria of random-regression runs for comparing orders
// of fit, and the row of a LaTeX table of single-trait estimates.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/likelihoods.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/filenames.h"
#include "common/pedigreelist.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "output/sidefiles.h"

namespace tvn {

namespace {

// log L of an invalid point or of a run without a likelihood
bool no_logl(double L) { return !(L > -1e35); }

// Fw.d with a blank before the value: widened to the value's own length
// when w columns cannot hold it or it would touch the field before.
std::string fit_f(double v, int w, int d) {
  const std::string s = edit_f(v, w, d);
  return s.find('*') == std::string::npos && s[0] == ' ' ? s : " " + edit_f(v, 0, d);
}

}  // namespace

bool open_sidefile(int u, const std::string& name, bool append) {
  unit_open(u, rtrim(name), append);
  return true;
}

void close_sidefile(int u, const std::string& name) { unit_close(u); }

void append_quapprox() {
  const double L = estimates.xbest;
  if (no_logl(L)) return;
  std::string rec;
  const auto& g = geninverse;
  const int32_t kg = g.krndgk;
  if (pedigreelist.dosage) {
    rec = ff(pedigreelist.dc_gamma, L);
  } else if (options.socialint && socialeffects.dilset) {
    rec = ff(socialeffects.dilution, L);
  } else if (g.ggkernel) {
    const double b = g.gkband.allocated() && kg >= 1 && kg <= g.gkband.ubound() ? g.gkband(kg) : 0.0;
    const std::string name = padto(model.krandom.allocated() && kg >= 0 && kg <= model.krandom.ubound() ? model.krandom(kg) : "", 20);
    rec = g.log_bandw ? ff(b, L, std::exp(b), " ", name) : ff(b, L, " ", name);
  } else if (!options.metafounder && hhinverse.hlambda >= 0) {
    rec = ff(hhinverse.hlambda, L, " lambda");
    screen() << ff("LogL4... written", hhinverse.hlambda, L) << '\n';
  } else {
    return;
  }
  if (!open_sidefile(quapprox_unit, filenames.quapproxfile, true)) return;
  unit(quapprox_unit) << rec << '\n';
  close_sidefile(quapprox_unit, filenames.quapproxfile);
}

void append_mf_quapprox() {
  const double L = estimates.xbest;
  if (no_logl(L)) return;
  std::vector<double> v{pedigreelist.mf_gamma1, L, likelihoods.detc, likelihoods.ypy};
  for (double d : geninverse.detginv) v.push_back(d);
  for (double c : estimates.covvec) v.push_back(c);
  // F7.4, 4F12.4, 3G13.5, eight values to a line
  std::string text;
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t f = i % 8;
    if (i > 0 && f == 0) text += '\n';
    text += f == 0 ? fit_f(v[i], 7, 4) : f <= 4 ? fit_f(v[i], 12, 4) : edit_g(v[i], 13, 5);
  }
  if (!open_sidefile(quapprox_unit, filenames.quapproxfile, true)) return;
  unit(quapprox_unit) << text << '\n';
  close_sidefile(quapprox_unit, filenames.quapproxfile);
}

void append_aic(int32_t p, double logl, double aicc, double bic) {
  std::vector<FArg> a{p, logl, aicc, bic};
  for (int32_t k = 1; k <= numbers.krand; ++k) a.emplace_back(model.kkfit(k));
  for (int32_t k = 1; k <= numbers.krand; ++k) a.emplace_back(model.krfit(k));
  a.emplace_back(model.rr_resteps);
  const std::string name = "aic.out";
  if (!open_sidefile(aic_unit, name, true)) return;
  unit(aic_unit) << fformat("(i4,3f16.3,29i3)", a) << '\n';
  close_sidefile(aic_unit, name);
}

void write_ests_tex(const Mat<double>& texvals) {
  const int32_t kr = numbers.krand;
  auto first = [](const auto& v, auto none) { return v.allocated() && v.ubound() >= 1 ? v(1) : none; };
  // trait 1: its name, records, raw mean and s.d.; then the first value of
  // each random effect, of the residual and the first two of the
  // phenotypic matrix; then the third and fourth of each random effect
  std::string row = padto(first(model.trait, std::string()), 20) + "&" + fmt_i(first(means.nrec, 0), 6);
  std::vector<double> g{first(means.tr_xbar, 0.0), first(means.tr_var, 0.0)};
  for (int32_t k = 1; k <= kr; ++k) g.push_back(texvals(1, k));
  g.push_back(texvals(1, 0));
  g.push_back(texvals(1, kr + 1));
  g.push_back(texvals(2, kr + 1));
  for (double v : g) row += "&" + edit_g(v, 15, 6);
  for (int32_t k = 1; k <= kr; ++k)
    for (int32_t e : {3, 4}) row += "&" + fmt_f(texvals(e, k), 8, 3) + " ";
  row += "\\\\";
  const std::string name = "ests.tex";
  if (!open_sidefile(esttex_unit, name, true)) return;
  unit(esttex_unit) << row << '\n';
  close_sidefile(esttex_unit, name);
}

}  // namespace tvn
