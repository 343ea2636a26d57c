// Penalised REML over a series of tuning factors: an optional unpenalised
// analysis first (a first factor of 0), which gives the reference log L of
// the stop rule, the range of canonical eigenvalues and the estimates a
// phenotypic target is built from (a target built from the estimates runs
// one without a factor 0 too); then one penalised analysis per factor, each
// starting from the best point of the one before.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/maximise.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "covariance/covariance.h"
#include "covariance/covinv.h"
#include "covariance/param.h"
#include "estimation/estimation.h"
#include "estimation/likefns.h"
#include "output/output.h"
#include "penalty/penalty.h"
#include "penruns/penruns.h"

namespace tvn {

std::function<void()> pen_maximise;

namespace {

constexpr int bend_unit = 48;  // "PenEstimates.dat" head and trailer

std::string kind6() { return penalties.penchoice.substr(0, 6); }
bool target_kind() { return kind6() == "COVARM" || kind6() == "CORREL"; }

void maximise_now() {
  if (pen_maximise) pen_maximise();
  else get_estimates();
}

// The head of "PenEstimates.dat"; the file is replaced.
void write_head() {
  unit_open(bend_unit, rtrim(filenames.bendfile2), false);
  write_tvnhead(bend_unit, "Penalized estimation: Summary of results");
  write_tvnfiles(bend_unit);
  auto& o = unit(bend_unit);
  const int32_t nq = numbers.nq;
  int64_t total = 0;
  for (int32_t t = 1; t <= nq; ++t) total += means.nrec(t);
  o << fformat("(1x,a,t25,'=',i7)", {"No. of traits", nq}) << '\n';
  o << fformat("(1x,a,t25,'=',i7,2x,i7,2x,a)", {"No. of records", total, means.nrec(1), padto(model.trait(1), 20)})
    << '\n';
  for (int32_t t = 2; t <= nq; ++t) o << fformat("(t35,i7,2x,a)", {means.nrec(t), padto(model.trait(t), 20)}) << '\n';
  o << fformat("(1x,a,t25,'=',i7)", {"No. of parameters", estimates.nparm}) << '\n';
  o << fformat("(1x,a,t25,a6)", {"Penalty form ", padto(penalties.penchoice, 6)}) << '\n';
  o << ff("") << '\n';
  unit_close(bend_unit);
}

void write_bottom() {
  unit_open(bend_unit, rtrim(filenames.bendfile2), true);
  write_tvnbottom(bend_unit);
}

// A penalised analysis needs a search that sees the penalty: the EM steps
// ignore it, so an EM-only search is replaced by AI-REML.
void penalised_search() {
  if (maximise.search_type != 5) return;
  errl(1, ff("Penalized estimation: the EM algorithm does not allow for the penalty"));
  errl(2, ff(" ... the penalized analyses use the AI-REML algorithm instead"));
  write_errlines(1, 2, false);
  maximise.search_type = 8;
  options.emalgorithm = options.pxem = false;
  options.aireml = true;
}

// The range of canonical eigenvalues of "BETAORDS", widened by small within
// [0, 1], and the bounds of the eigenvalues inside it.
void betaords_range() {
  auto& pn = penalties;
  if (rtrim(pn.pen_form) != "BETAORDS") return;
  if (!pn.lrange_set) {
    errl(1, ff("Penalty form ", "\"" + padto(pn.pen_form, 8) + "\"", " but range not set!"));
    write_errlines(1, 1, true);
  }
  const double s = numbers.small;
  pn.lambda_low = std::max(0.0, pn.lambda_low - s);
  pn.lambda_upp = std::min(1.0, pn.lambda_upp + s);
  pn.ceig_min = pn.lambda_low + s;
  pn.ceig_max = pn.lambda_upp - s;
}

void start_point() {
  covs2parvec(false);
  bool ifail = false;
  rinverse(&estimates.parvec(1), estimates.nparm, 1, ifail);
}

// The unpenalised analysis of a series whose first factor is 0.
void unpenalised() {
  auto& pn = penalties;
  const int32_t st = maximise.search_type;
  options.penalize = false;
  // the cycles of EM iterates then AI-REML; parameter expansion is not set up
  // for penalised runs, so plain EM steps start them (same optimum)
  if (st == 8) maximise.search_type = 6;
  const bool caneig = kind6() == "CANEIG";
  if (caneig) {
    if (estimates.parlogs.allocated()) estimates.parlogs.fill(false);
    options.canrreg = false;
  }
  start_point();
  maximise_now();
  pn.xlikup0 = estimates.xbest;
  pn.xlikup0_set = true;
  pn.no_unpen = false;
  maximise.search_type = st;
  if (!caneig) return;
  // canonical eigenvalues of the unpenalised estimates (no penalty routine ran
  // to leave them)
  writebestpoint(0, 0);
  const std::vector<double> vals = estimate_caneigs(false);
  if (rtrim(pn.pen_form) == "BETAORDS" && !pn.lrange_set && !vals.empty()) {
    pn.lambda_upp = *std::max_element(vals.begin(), vals.end());
    pn.lambda_low = *std::min_element(vals.begin(), vals.end());
    pn.lrange_set = true;
  }
  std::vector<FArg> a{FArg(1), FArg(0.0), FArg(pn.xlikup0), FArg(pn.xlikup0)};
  for (double v : vals) a.emplace_back(v);
  append_text_file(rtrim(filenames.bendfile1),
                   fformat(vals.empty() ? "(i3,f9.2,2f16.3)" : "(i3,f9.2,2f16.3,(10f8.4))", std::span<const FArg>(a)) +
                       '\n');
}

// A target built from the model's matrices ("PHENV"): those of the
// unpenalised estimates.
bool target_from_estimates() { return target_kind() && !penalties.read_pentarget; }

// The unpenalised analysis whose estimates the target is built from, where
// no tuning factor 0 comes first: the target then depends on the data
// alone, not on the starting values.
void unpenalised_for_target() {
  errl(1, ff("Penalized estimation: the shrinkage target is the phenotypic ",
             kind6() == "CORREL" ? "correlation" : "covariance", " matrix of the unpenalised estimates"));
  errl(2, ff(" ... no tuning factor 0 comes first: an unpenalised analysis is run to estimate them"));
  write_errlines(1, 2, false);
  unpenalised();
  start_point();
}

// The settings of the penalised analyses, once for the series; the target,
// when one is wanted.
void prepare_penalised(bool series, bool target) {
  options.penalize = true;
  if (options.search_may) maximise.search_type = 8;
  penalised_search();
  options.pxem = false;
  if (series && kind6() == "CANEIG") maximise.aiconv_like *= 0.05;
  if (options.randreg && estimates.para_form(1) == "CanonDec") options.canrreg = true;
  if (target_kind() && target) get_pentarget();
  betaords_range();
}

void stop_rule_lines(double tf, double unpenl) {
  const auto& pn = penalties;
  screen() << ff("Reached specified limit for change in log L") << '\n'
           << ff(tf, unpenl, pn.xlikup0, pn.penliklim) << '\n';
  append_text_file(rtrim(filenames.bendfile2), ff("Reached specified limit for change in log L") + '\n' +
                                                   ff("   Tuning factor              =", tf) + '\n' +
                                                   ff("   Unpenalized log likelihood =", unpenl) + '\n' +
                                                   ff("   Maximum  log likelihood    =", pn.xlikup0) + '\n' +
                                                   ff("   Limit given                =", pn.penliklim) + '\n');
}

}  // namespace

bool get_bend_ests(int32_t k, double& penl, double& unpenl) {
  auto& pn = penalties;
  auto& e = estimates;
  const double tf = pn.ptvec(k);
  e.xbest = -5e35;
  pn.ptune = tf;
  if (!e.parbest.allocated() || e.parbest.extent() != e.nparm) e.parbest.alloc(e.nparm);
  e.parbest.fill(0.0);
  if (tf > 0.0) {
    if (kind6() == "CANEIG" && rtrim(pn.can_form) != "NO-CANON") {
      // starting canonical eigenvalues inside their bounds; they are
      // parameters only in the canonical parameterisation
      if (e.para_form(1) == "CanonDec") {
        double lo = pn.ceig_min + 0.0001, hi = pn.ceig_max - 0.0001;
        const std::string f = rtrim(pn.can_form);
        if (f == "LOGARITH") {
          lo = std::log(lo);
          hi = std::log(hi);
        } else if (f == "LOGISTIC") {
          const double l0 = lo;
          lo = std::log(l0 / hi);
          hi = std::log(hi / l0);
        }
        for (int32_t i = e.npreres + 1; i <= e.npreres + model.kkfit(1); ++i)
          e.parvec(i) = std::min(hi, std::max(lo, e.parvec(i)));
      }
    } else if (target_kind() && pn.modifyrg) {
      check_rgstart();
    }
  }
  maximise_now();
  if (pn.ptune == 0.0 && (!pn.xlikup0_set || e.xbest > pn.xlikup0)) {
    pn.xlikup0 = e.xbest;
    pn.xlikup0_set = true;
  }
  pn.ptune = 0.0;
  penl = e.xbest;
  // no valid point reached: nothing to evaluate or report as estimates
  if (!(e.xbest > -5e35)) {
    pn.ptune = tf;
    errl(1, ff("Penalized estimation: no valid estimates for tuning factor", k, tf));
    errl(2, ff(" ... the maximisation found no point with a valid log likelihood; no results written"));
    write_errlines(1, 2, false);
    return false;
  }
  if (!e.parvec.allocated() || e.parvec.extent() != e.nparm) e.parvec.alloc(e.nparm);
  for (int32_t i = 1; i <= e.nparm; ++i) e.parvec(i) = e.parbest(i);
  double m2 = 0.0;
  call_loglike(&e.parvec(1), e.nparm, m2, unpenl, -2);
  pn.ptune = tf;
  write_bend(k, tf, penl, unpenl);
  return true;
}

void bending() {
  auto& pn = penalties;
  if (options.details) screen() << ff("Begin BENDING") << '\n';
  // the stop rule compares with the unpenalised analysis of a first factor 0
  if (pn.limitlogl && !pn.singlepen && pn.ptvec(1) != 0.0) {
    errl(1, ff("First tuning factor must be zero for TAVRIN to stop"));
    errl(2, ff("when a pre-defined change in log L is reached! "));
    write_errlines(1, 2, true);
  }
  write_head();
  pn.xlikup0 = 0.0;
  pn.xlikup0_set = false;
  double penl = 0.0, unpenl = 0.0;
  if (pn.singlepen) {
    // a single factor 0 is an analysis without penalty: no target
    const bool penalised = pn.ptvec(1) != 0.0;
    if (penalised && target_from_estimates()) unpenalised_for_target();
    prepare_penalised(false, penalised);
    // a factor reported as failed has no estimates to summarise
    if (get_bend_ests(1, penl, unpenl)) write_estimates();
  } else {
    int32_t first = 1;
    if (pn.ptvec(1) == 0.0) {
      unpenalised();
      first = 2;
    } else if (target_from_estimates()) {
      unpenalised_for_target();
    }
    prepare_penalised(true, true);
    for (int32_t k = first; k <= pn.npenal; ++k) {
      start_point();
      if (!get_bend_ests(k, penl, unpenl)) continue;
      if (pn.limitlogl && pn.xlikup0_set && std::abs(unpenl - pn.xlikup0) > pn.penliklim) {
        stop_rule_lines(pn.ptvec(k), unpenl);
        write_estimates();
        break;
      }
    }
  }
  write_bottom();
  tavrindone();
}

}  // namespace tvn
