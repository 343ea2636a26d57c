// The summary of the estimates: counts, log likelihood and information
// criteria, the parameters with approximate sampling errors, convergence,
// one block per covariance matrix, the phenotypic matrix and user-defined
// functions; "BestExtended" beside it on request.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/datafile.h"
#include "common/derivs.h"
#include "common/eigen.h"
#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/pedigreelist.h"
#include "common/residualvars.h"
#include "common/socialeffects.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "common/usrdefcovs.h"
#include "covariance/param.h"
#include "output/estsum.h"
#include "output/output.h"
#include "output/rrvar.h"
#include "output/sidefiles.h"

namespace tvn {

namespace {

void put(std::string_view fmt, std::initializer_list<FArg> args) {
  unit(sum_unit) << fformat(fmt, args) << '\n';
}
void put_ff(const std::string& line) { unit(sum_unit) << line << '\n'; }
// "BestExtended" takes lines only while it is open.
bool extended() { return options.extend_best && unit_isopen(ext_unit); }
std::string na_field(int w) { return padto("", static_cast<size_t>(w - 3)) + "n/a"; }

template <class T>
T entry(const Vec<T>& v, int32_t k, T none) {
  return v.allocated() && k >= v.lbound() && k <= v.ubound() ? v(k) : none;
}

// The work arrays of one summary.
struct summary_t {
  Array<double, 3> sig;
  Mat<double> phen, pairsum;
  bool phen_ok = false;
  Vec<std::string> covlines;
  Mat<double> texvals;
  // -1/2 AIC, -1/2 AICC, -1/2 BIC; 0 unless computed
  double aic = 0, aicc = 0, bic = 0;
};

void open_summary(const std::string& name) { unit_open(sum_unit, name, false); }

// Counts of traits, records and parameters, log L and information criteria.
void counts(summary_t& w) {
  const int32_t nq = numbers.nq;
  const auto& e = estimates;
  int64_t N = 0;
  for (int32_t t = 1; t <= nq; ++t) N += entry(means.nrec, t, 0);
  if (nq <= 3) {
    std::vector<FArg> a{"No. of traits", nq};
    for (int32_t t = 1; t <= nq; ++t) a.push_back(rtrim(model.trait(t)));
    unit(sum_unit) << fformat("(1x,a,t25,'=',i7,(t35,6a20))", a) << '\n';
    std::vector<FArg> b{"No. of records", N};
    for (int32_t t = 1; t <= nq; ++t) b.push_back(entry(means.nrec, t, 0));
    unit(sum_unit) << fformat("(1x,a,t25,'=',i7,(t35,6i12))", b) << '\n';
  } else {
    put("(1x,a,t25,'=',i7)", {"No. of traits", nq});
    put("(1x,a,t25,'=',i7,t35,i7,2x,a)", {"No. of records", N, entry(means.nrec, 1, 0), rtrim(model.trait(1))});
    for (int32_t t = 2; t <= nq; ++t) put("(1x,t35,i7,2x,a)", {entry(means.nrec, t, 0), rtrim(model.trait(t))});
  }
  put("(1x,a,t25,'=',i7)", {"No. of parameters", e.nparm});
  const int32_t p = derivs.nparm2;
  if (p < e.nparm) put("(1x,a,t25,'=',i7)", {"  ... not estimated", e.nparm - p});
  if (options.penalize) {
    put("(1x,a,t25,'=',f18.3)", {"Maximum penalised log L", e.xbest});
    // the log L evaluated without the penalty at the best point (the half
    // penalty added back is right only for a penalty that enters unscaled);
    // a best point read from its file, not evaluated in this run, has only that
    const double unpen = e.xbest00 > -1e35 ? e.xbest00 : e.xbest + e.bestpen;
    put("(1x,a,t25,'=',f18.3)", {"...  unpenalised log L", unpen});
    return;
  }
  const double L = e.xbest;
  put("(1x,a,t25,'=',f18.3)", {"Maximum log L", L});
  w.aic = L - p;
  // criteria that would divide by zero or take the log of a count not
  // positive are not available
  const int64_t dfree = N - p - 1;
  if (dfree != 0) {
    w.aicc = L - p - static_cast<double>(static_cast<int64_t>(p) * (p + 1)) / static_cast<double>(dfree);
    put("(1x,a,t25,'=',2f18.3)", {"-1/2 AIC & AICC", w.aic, w.aicc});
  } else {
    put("(1x,a,t25,'=',f18.3,a)", {"-1/2 AIC & AICC", w.aic, na_field(18)});
  }
  if (numbers.nrankx == -999) {
    put_ff(ff("Rank of design matrix for fixed effects &  BIC not calculated"));
  } else if (N - numbers.nrankx > 0) {
    const double c = 0.5 * std::log(static_cast<double>(N - numbers.nrankx));
    w.bic = L - p * c;
    put("(1x,a,t25,'=',f18.3,4x,a,f8.3)", {"-1/2 BIC", w.bic, "\"Penalty factor\" =", c});
  } else {
    put("(1x,a,t25,'=',a,4x,a,a)", {"-1/2 BIC", na_field(18), "\"Penalty factor\" =", na_field(8)});
  }
  if (options.extend_best) {
    unit_open(ext_unit, rtrim(filenames.best3file), false);
    unit(ext_unit) << ff(L, w.aic, w.aicc, w.bic, p, nq) << '\n';
  }
}

// The AI matrix of the parameters, as the estimation leaves it, is at hand.
bool have_ai_matrix() {
  const int64_t p = estimates.nparm;
  return p >= 1 && derivs.der2.allocated() && derivs.der2.size() >= p * (p + 1) / 2;
}

// The lines that name the parameters on which the data carry no
// information, on the screen, in the log and in the summary.
void null_space_warning(const std::vector<int32_t>& none, int32_t dropped) {
  const int32_t p = estimates.nparm;
  int32_t l = 0;
  errl(++l, ff("WARNING : Matrix of sampling variances not of full rank", p - dropped, derivs.nparm2, p));
  errl(++l, ff("          -> approximation of sampling errors may be dubious"));
  errl(++l, ff("          -> the AI matrix carries no information on the parameter(s):"));
  const int32_t room = errorlines_t::nlines - 2;
  for (size_t x = 0; x < none.size() && l < room; ++x)
    errl(++l, "             " + fmt_i(none[x], 4) + "   " + rtrim(estimates.parnames(none[x])));
  errl(++l, ff("          -> their sampling errors and those of functions of them are \"n/a\""));
  put_ff("");
  for (int32_t x = 1; x <= l; ++x) put_ff(rtrim(errorlines.errl(x)));
  put_ff("");
  write_errlines(1, l, false);
}

// The residual covariances held at zero because they started at 0, named
// beside the sampling errors, which do not allow for them (the screen said
// so when the run began).
void held_from_start() {
  const auto& fs = residualvars.fixres_start;
  if (!fs.allocated()) return;
  const int32_t q = model.kkfit(0), steps = std::max(1, model.rr_resteps);
  bool any = false;
  int32_t p = 0;
  for (int32_t s = 1; s <= steps; ++s)
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j)
        if (++p <= fs.ubound() && fs(p)) {
          put("(1x,a,2i4,a)", {"Residual covariance specified as zero", i, j, ": held at zero"});
          any = true;
        }
  if (any) put_ff(ff(held_zero_se_line));
}

// Parameters with approximate sampling errors from the inverse of the AI
// matrix, taken in the units of the parameters: the directions without
// information are dropped, and the parameters in them and those at a bound
// have no sampling error ("n/a").
void parameter_errors() {
  const int32_t p = estimates.nparm;
  const int64_t ne = static_cast<int64_t>(p) * (p + 1) / 2;
  auto& d = derivs;
  if (!d.hess.allocated() || d.hess.size() < ne) alloc_or_stop("alloc hess", [&] { d.hess.alloc(ne); });
  for (int64_t i = 1; i <= ne; ++i) d.hess(i) = d.der2(i);
  std::vector<double> aieig(static_cast<size_t>(p)), aimat(static_cast<size_t>(p) * p);
  double es = 0;
  int32_t nlow = 0;
  eigem(d.hess.data(), aieig.data(), numbers.zero, numbers.eigzer, es, p, aimat.data(), p, nlow);
  const std::string head = ff("Eigenvalues of AI matrix");
  std::vector<FArg> ev(aieig.begin(), aieig.end());
  const std::string vals = fformat("(8g15.6)", ev);
  put_ff(head);
  put_ff(vals);
  screen() << head << '\n' << vals << '\n';
  std::vector<double> units(static_cast<size_t>(p));
  for (int32_t i = 1; i <= p; ++i) units[i - 1] = param_scale(i);
  const info_inverse_t inv = invert_information(d.der2.data(), p, units);
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = i; j <= p; ++j) d.hess(ihmssf(i, j, p)) = inv.cov[static_cast<size_t>(j - 1) * p + (i - 1)];
  auto held = [](int32_t i) { return entry(fixparameters.fixcovparm, i, logical(0)); };
  std::vector<int32_t> none;
  // a variance held at zero has no information by its model, and is marked "at bound"
  for (int32_t i = 1; i <= p; ++i)
    if (inv.null[i - 1] && !held(i) && !held_at_zero(i)) none.push_back(i);
  if (!none.empty()) null_space_warning(none, inv.dropped);
  put("(/,a)", {" Parameter estimates with approx. sampling erors"});
  bool failed = false;
  for (int32_t i = 1; i <= p; ++i) {
    const bool bound = param_at_floor(i);
    double v = d.hess(ihmii(i, p));
    if ((inv.null[i - 1] && !held(i)) || bound) v = not_available();
    if (v < 0) failed = true;
    const std::string mark = held(i) ? "constant" : bound ? "at bound" : "        ";
    put("(i4,3x,a,t25,g18.6,a,2x,a)", {i, padto(estimates.parnames(i), 14), estimates.parbest(i),
                                       se_field(v > 0 ? std::sqrt(v) : v, "(g18.6)", 18), mark});
  }
  if (failed) put_ff(ff("Negative values for s.e. indicate failed approximation !"));
  held_from_start();
}

void parameters_plain() {
  put("(/,a)", {" Parameter estimates"});
  const auto& fr = residualvars.fixres;
  for (int32_t i = 1; i <= estimates.nparm; ++i) {
    if (i <= estimates.nrparm1 && entry(fr, i, logical(0))) continue;
    put("(i4,3x,a,t25,g18.6,2x,a)", {i, padto(estimates.parnames(i), 14), estimates.parbest(i),
                                     entry(fixparameters.fixcovparm, i, logical(0)) ? "constant" : "        "});
  }
}

std::string effect_name(int32_t k) { return rtrim(entry(model.krandom, k, std::string())); }
std::string structure(int32_t k) { return entry(model.kovrnd, k, std::string("XXX")); }

// The line of matrix k in "BestExtended", also shown on the screen.
void extended_line(const std::string& name, int32_t k, int32_t order, int32_t count, const std::string& code) {
  const std::string l = fformat("(a12,2i6,i8,2x,a)", {padto(name, 12), k, order, count, code});
  unit(ext_unit) << l << '\n';
  screen() << l << '\n';
}

// Two consecutive effects that form a pair of genetic effects: names equal
// from their second character on, equal orders, and a diagonal matrix of
// one structure or a "GIN" effect followed by an "NRM" one.
bool paired(int32_t k) {
  if (k < 2) return false;
  const std::string a = effect_name(k - 1), b = effect_name(k);
  if (a.empty() || b.empty() || a.substr(1) != b.substr(1) || model.kkfit(k - 1) != model.kkfit(k)) return false;
  if (comp_diagonal(k)) return structure(k) == structure(k - 1);
  return structure(k) == "NRM" && structure(k - 1) == "GIN";
}

void matrix_block(summary_t& w, int32_t k) {
  const int32_t kr = numbers.krand, m = numbers.mfit;
  if (k == 0) {
    write_title(" Estimates of residual covariances   ");
  } else {
    write_title(" Estimates for RE" + fmt_i(k, 3) + "   \"" + effect_name(k) + "\"   ");
    if (!options.bestonly) put("(6x,a,t30,'=',i8)", {"No. of levels", entry(levels.rn_nlev, k, 0)});
    put("(6x,a,t30,'=',1x,a)", {"Covariance structure", structure(k)});
  }
  if (extended()) {
    if (k == 0) extended_line("Residual", 0, model.kkfit(0), numbers.nsubject, "XXX");
    else extended_line(effect_name(k), k, model.kkfit(k), entry(levels.rn_nlev, k, 0), structure(k));
  }
  if (options.principal) put("(6x,a,t30,'=',2i8)", {"Order & rank of fit", model.kkfit(k), model.krfit(k)});
  else put("(6x,a,t30,'=',i8)", {"Order of fit ", model.kkfit(k)});
  if (k == 0 && residualvars.repeat_set)
    put("(6x,3a)", {"Repeated records: Option RPTCOV set to \"", padto(residualvars.repeat_resids, 7), "\""});
  const auto& se = socialeffects;
  if (k > 0 && options.socialint && k == se.kksocial) {
    put("(6x,3a)", {"\"Social\"", " genetic effect -- group: ", "\"" + rtrim(se.social_group) + "\""});
    std::vector<FArg> g{"No. of groups     ="}, b{"Mean group size   ="};
    for (int32_t v : se.nsgroups) g.push_back(v);
    for (double v : se.sgrbar) b.push_back(v);
    unit(sum_unit) << fformat("(9x,a,(10i8))", g) << '\n' << fformat("(9x,a,(10f8.3))", b) << '\n';
    if (se.dilution > 0) put("(9x,a,f8.3,3x,a)", {"Dilution factor   =", se.dilution, padto(se.dilmode, 4)});
    else put("(9x,a,f8.3)", {"Dilution factor   =", se.dilution});
  } else if (k > 0 && structure(k) == "SEX" && pedigreelist.dosage) {
    put("(6x,a,3x,f8.4)", {"Dosage comp. factor  = ", pedigreelist.dc_gamma});
  }
  if (k == 0 && options.randreg) {
    bool failed = false;
    write_mecovs(failed);
  } else {
    write_covmat(k, model.kkfit(k), model.krfit(k), &w.sig(1, 1, k), &w.phen(1, 1), w.phen_ok, w.covlines,
                 w.texvals);
  }
  if (k > 0 && options.siremodel && structure(k) == "NRM") {
    int32_t nnrm = 0;
    for (int32_t j = 1; j <= kr; ++j) nnrm += structure(j) == "NRM";
    if (nnrm != 1) put("(6x,a)", {"Sire model: more than one RE with NRM fitted??"});
  }
  if (k > 0 && paired(k)) {
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= m; ++i) w.pairsum(i, j) = w.sig(i, j, k - 1) + w.sig(i, j, k);
    write_title(" Estimates for RE      \"" + effect_name(k - 1).substr(0, 1) + "+" + effect_name(k) + "\"  ");
    write_covmat(kr + 2, model.kkfit(k), model.kkfit(k), &w.pairsum(1, 1), &w.phen(1, 1), w.phen_ok,
                 w.covlines, w.texvals);
  }
  if (k == 0 && numbers.nq_repeats > 0 && numbers.nq_single > 0) {
    put("(6x,3a)", {"Multivariate analysis of traits with repeated ", "& single records", ""});
    put("(6x,3a)", {"Interpret estimates of residual components with ", "care!", ""});
  }
}

}  // namespace

void write_estimates() {
  auto& e = estimates;
  const int32_t kr = numbers.krand, m = numbers.mfit, nq = numbers.nq;
  summary_t w;
  alloc_or_stop("alloc sig", [&] {
    w.sig.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr});
    w.phen.alloc(m, m);
    w.pairsum.alloc(m, m);
    w.covlines.alloc(std::max(e.nsigz, 1));
    w.texvals.alloc_b(Bounds{1, 4}, Bounds{0, kr + 1});
  });
  w.covlines.fill(std::string(120, ' '));
  w.texvals.fill(-99.0);
  if (options.bestonly) options.extend_best = false;

  open_summary(rtrim(options.bestonly ? filenames.best2file : filenames.estfile));
  write_tvnhead(sum_unit, options.bluponly ? "Covariance components specified" : "Estimates of covariance components");
  write_tvnfiles(sum_unit);
  if (!options.bluponly && !options.poolcovs && !options.bestonly) {
    counts(w);
    if (options.daredevil && options.randreg) append_aic(derivs.nparm2, e.xbest, w.aicc, w.bic);
  }
  if (options.bestonly && !options.bluponly && !options.poolcovs)
    put("(1x,a,t25,'=',f18.3)", {"Maximum log L so far", e.xbest});
  put_ff("");
  put("(1x,a,t25,'=',f18.11)", {"Operational zero used", numbers.zero});
  put("(1x,a,t25,'=',f18.11)", {"Value for \"small\"    ", numbers.small});
  put("(1x,a,t25,'=',f18.11)", {"Limit: \"small\" pivots", numbers.psmall});
  put_ff("");
  append_quapprox();

  if (options.serrors && options.principal && options.randreg && nq > 1) {
    errl(1, "MRR analysis with PC: AI matrix not quite correct");
    errl(2, "--> switching off calculation of sampling errors ");
    errl(3, "Use run option --simplex to check convergence!   ");
    write_errlines(1, 3, false);
    if (!options.daredevil) options.serrors = false;
  }
  // the parameters' errors need the AI matrix of the estimation; without
  // it they are listed plain (the components' errors may still come from
  // a stored matrix)
  const bool par_errors = options.serrors && have_ai_matrix();
  if (options.serrors && !par_errors && !options.bestonly) {
    errl(1, ff("No average-information matrix at hand: parameters are given without sampling errors"));
    write_errlines(1, 1, false);
  }
  if (par_errors && !options.bestonly) parameter_errors();
  else if (!options.bestonly && !options.bluponly) parameters_plain();
  if (!options.bestonly && !options.bluponly) wr_conv_crit();

  if (options.randreg && !residualvars.eevec.allocated())
    alloc_or_stop("all eevec", [&] { residualvars.eevec.alloc(nq * (nq + 1) / 2, std::max(model.rr_resteps, 1)); });
  // the matrices at the best point, the component vector in its one numbering:
  // the best point of this run, or in the best-point run mode that of the file
  e.covvec.fill(0.0);
  if (!options.bluponly) {
    std::vector<double> comps(static_cast<size_t>(std::max(e.nsigz, 1)));
    double xlike = 0;
    if (options.bestonly) readbestpoint(11, comps.data(), xlike, false);
    else bestpoint_covs(comps.data());
  }
  covvec2sig(w.sig);
  sig2covvec(w.sig);
  w.phen_ok = false;
  if (!options.bluponly && kr > 0) calc_phenvars(w.sig, w.phen_ok, w.phen);
  if (options.metafounder && pedigreelist.nmfou == 1) append_mf_quapprox();
  if (usrdefcovs.naddsigs > 0 || usrdefcovs.naddgps > 0) check_usrdefs();
  if (options.serrors) approxai_covs();

  for (int32_t k = 0; k <= kr; ++k) matrix_block(w, k);
  if (options.randreg && !options.bestonly) rrvariances(w.sig);
  if (w.phen_ok) {
    write_title(" Estimates of phenotypic covariances  ");
    if (extended()) extended_line("Phenotypic", kr + 1, nq, -9, "XXX");
    write_covmat(kr + 1, nq, nq, &w.phen(1, 1), &w.phen(1, 1), false, w.covlines, w.texvals);
  }
  if (usrdefcovs.naddsigs > 0 || usrdefcovs.naddgps > 0) write_usrdef();
  if (!unit(sum_unit)) {
    errl(1, ff("Error writing file \"" + rtrim(options.bestonly ? filenames.best2file : filenames.estfile) + "\""));
    write_errlines(1, 1, true);
  }
  write_tvnbottom(sum_unit);
  if (datafile.renumber_iq) write_subset_ests(w.sig, w.covlines);
  if (options.texfile) write_ests_tex(w.texvals);
  if (unit_isopen(ext_unit)) unit_close(ext_unit);
}

}  // namespace tvn
