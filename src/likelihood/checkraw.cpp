// Checks before the likelihood storage exists: the raw variances of the
// traits and the starting variances against them; then the changes of the
// maximisation strategy that the model or the options call for.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/estimates.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/maximise.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "common/zrematrx.h"
#include "covariance/covariance.h"
#include "likelihood/likelihood.h"

namespace tvn {

namespace {

std::string trait_line(int32_t i) {
  const std::string name = model.trait.allocated() && i <= model.trait.ubound() ? rtrim(model.trait(i)) : "";
  return ff("   trait no.        ", i, " ", name);
}

// A trait whose raw variance is too close to the operational zero or to its
// inverse stops the run with a suggestion to rescale it, naming a factor
// that brings the standard deviation near 1. The floors of the parameters
// are relative to the raw variances, so small scales go down to the
// operational zero itself; large ones meet the absolute tolerances of the
// equations.
void check_trait_scale(int32_t i) {
  const double sd = means.tr_var(i), r = sd * sd, z = numbers.zero;
  const bool small = r < z, large = r > 0.1 / z;
  if (small && means.nrec.allocated() && means.nrec(i) <= 0) return;
  if (!small && !large) return;
  errl(1, small ? ff("\"Raw\" variance is close to operational zero!")
                : ff("\"Raw\" variance is close to inverse of operational zero!"));
  errl(2, trait_line(i));
  errl(3, ff("   \"raw\" variance   ", r));
  errl(4, ff("This could result in numerical problems "));
  // One suggestion: the power of ten that brings the standard deviation
  // near 1 when the variance is positive, a factor of about 10 otherwise.
  if (r > 0) {
    const int32_t k = static_cast<int32_t>(std::max(1.0, std::round(std::fabs(std::log10(sd)))));
    const std::string f = k <= 15 ? "1" + std::string(k, '0') : "1e" + std::to_string(k);
    errl(5, ff(std::string(" -> suggest: ") + (small ? "multiply" : "divide") + " the records of trait " +
               std::to_string(i) + " by " + f + " to avoid problems"));
  } else {
    errl(5, ff(" -> suggest: multiply trait by 10 or so to avoid problems"));
  }
  write_errlines(1, 5, true);
}

// The raw variance r of trait k on the scale of the residual variance:
// where the weights multiply the residual variance of their records
// ("covres"), r divided by the mean weight of the trait's records, so that
// weights in another unit take the residual start in the matching unit.
double weighted_raw(int32_t k, double r) {
  const auto& w = weightedanal;
  if (!options.weighted || rtrim_view(w.weigh_type) != "covres" || !w.wt_xbar.allocated()) return r;
  const double mean = w.wt_xbar(k);
  return mean > 0.0 ? r / mean : r;
}

// The starting variance s of trait k in covariance matrix j against the raw
// variance r (weighted: over the mean weight).
void check_start(int32_t j, int32_t k, double s, double r, bool weighted) {
  const auto& o = options;
  errl(2, trait_line(k));
  const std::string name = model.krandom.allocated() ? rtrim(model.krandom(j)) : "";
  errl(3, ff("   random effect no.", j, " ", name));
  errl(4, weighted ? ff("   \"raw\" variance over the mean weight of the records", r) : ff("   \"raw\" variance   ", r));
  errl(5, ff("   starting value   ", s));
  const std::string caution = ff("Proceed with caution if you really mean this ");
  if (s > r) {
    errl(1, ff("Starting value for variance component exceeds", " raw variance"));
    if (s < 5.0 * r && !(o.bluponly && o.solvitonly && o.snipit)) {
      errl(6, caution);
      write_errlines(1, 6, false);
      programmed_pause();
    } else if ((o.bluponly || o.solvitonly || o.s1step || o.s2step) && std::fabs(r) < numbers.zero) {
      errl(6, caution);
      write_errlines(1, 6, false);
    } else {
      errl(6, ff("Value exceeds 5 times raw value - I cowardly", " refuse!"));
      errl(7, ff("Please supply sensible starting values for ", "variances"));
      errl(8, ff(" - you will be rewarded by better convergence", " rates"));
      const bool stop = !(o.bluponly || o.gibbsonly || o.daredevil || o.loglikeonly || o.snipit);
      write_errlines(1, stop ? start_source_line(8) : 8, stop);
    }
  } else if (s < 0.0) {
    errl(1, ff("AAAARGH - Starting value for variance is negative!"));
    write_errlines(1, start_source_line(5), true);
  } else if (s < 0.02 * r) {
    errl(1, ff("Starting value for variance component less than", " 2% of raw variance"));
    if (o.continew) {
      write_errlines(1, 5, false);
    } else {
      errl(6, caution);
      write_errlines(1, 6, false);
      programmed_pause();
    }
  }
}

// Switch to AI-REML: the search, the algorithm flags and the parameter
// vector on the AI-REML parameterisation.
void switch_to_ai() {
  maximise.search_type = 1;
  options.aireml = true;
  options.emalgorithm = false;
  options.pxem = false;
  options.pxai = false;
  options.pxai_set = true;
  covs2parvec(false);
}

// PX-EM expands a full-rank covariance matrix by a full matrix of
// regressions, which a diagonal one cannot take: such a run stops before it
// iterates, naming the matrix and the searches that take it.
void refuse_pxem_diagonal() {
  if (!model.diagonal.allocated()) return;
  for (int32_t k = 1; k <= numbers.krand && k <= model.diagonal.ubound(); ++k) {
    if (!model.diagonal(k)) continue;
    errl(1, "PX-EM (\"--pxem\", \"--pxai\") does not take a diagonal covariance matrix:");
    errl(2, "    the matrix of random effect " + std::to_string(k) + " \"" + rtrim(model.krandom(k)) +
                "\" is declared \"DIAG\"");
    errl(3, " --> use EM (\"--emalg\", \"--emai\") or AI-REML (\"--aireml\", the default) for this model");
    write_errlines(1, 3, true);
  }
}

void notice(std::initializer_list<std::string> lines, bool stop = false) {
  int k = 0;
  for (const auto& l : lines) errl(++k, l);
  write_errlines(1, k, stop);
}

// The notice of the changed default for reduced-rank models with a general
// inverse.
void change_pcgin() {
  notice({ff("Change in automatic settings: Reduced rank REML with GIN relationship matrix"),
          ff("--> this used to be available for (PX)EM and derivative-free algorithms only"),
          ff("New: Now implemented for AI-REML"),
          ff("--> this requires *.matrix or *.chlsky file corresponding to *.gin file (see manual)"),
          ff("    and can be demanding in RAM required"),
          ff("To change back to old scenario specify maximisation algorithm explicitly")});
  programmed_pause();
}

void change_derinv() {}

// Reduced-rank models with general inverses under AI-REML need the
// relationship matrix itself or the factor of its inverse.
void check_gin_files() {
  change_pcgin();
  const int32_t st = maximise.search_type;
  if (st != 1 && st != 6 && st != 8 && st != 9) return;
  for (int32_t j = 1; j <= numbers.krand; ++j) {
    if (model.kovrnd(j) != "GIN") continue;
    const std::string name = rtrim(model.krandom(j));
    filenames.fname = name + ".matrix";
    if (std::filesystem::exists(filenames.fname)) continue;
    filenames.fname = name + ".chlsky";
    if (std::filesystem::exists(filenames.fname)) continue;
    const double n = levels.rn_nlev(j);
    const double fill = 200.0 * geninverse.nnginv(j) / (n * (n + 1.0));
    errl(1, "");
    errl(2, ff("AI-REML steps chosen for RE with covariance structure GIN fitted at reduced rank"));
    errl(3, ff("but *.matrix or *.chlsky file not found for: ") + "\"" + name + "\"");
    errl(6, "");
    if (fill >= 75.0) {
      errl(4, ff("Will attempt to generate the *.chlsky file treating GIN matrix as dense"));
      errl(5, ff("WARNING: if matrix is large this may require excessive RAM/take long"));
      write_errlines(1, 6, false);
      programmed_pause();
    } else {
      errl(4, ff("Matrix is less than 75% dense -- carry out a sparse Cholesky"));
      errl(5, ff("factorisation separately (--hchol) or supply the original matrix"));
      write_errlines(1, 6, true);
    }
  }
}

}  // namespace

void checkraw() {
  const int32_t nq = numbers.nq;
  for (int32_t i = 1; i <= nq; ++i) check_trait_scale(i);
  if (options.randreg) return;
  for (int32_t j = 0; j <= numbers.krand; ++j) {
    if (model.kkfit(j) != nq) continue;
    const bool g1 = model.diagon1.allocated() && model.diagon1(j);
    const bool diag = model.diagonal.allocated() && model.diagonal(j);
    const int32_t b = g1 ? 1 : nq;
    for (int32_t k = 1; k <= b; ++k) {
      const double s = diag ? model.cov(k, j) : model.cov(ihmii(k, b), j);
      const double r = means.tr_var(k) * means.tr_var(k);
      const double rw = j == 0 ? weighted_raw(k, r) : r;
      check_start(j, k, s, rw, rw != r);
    }
  }
}

void tweak_more() {
  auto& o = options;
  auto& st = maximise.search_type;
  if (o.details) screen() << ff("TWEAKS: search type =", st) << '\n';
  if (o.dense_mme && o.choosezhz) notice({ff("Option \"--choozhz\" not applicable dense mode - ", "ignored!")});
  if (o.dense_mme && orders.order_type != 0)
    notice({ff("No equation reordering in  dense mode - ", "Option for ordering strategy ignored!")});
  if (o.aomres && o.bluponly && !o.daredevil) {
    o.aomres = false;
    notice({ff("AOM-res with --blup does not work properly -- switched off")});
  }
  if (o.snipit || o.bluponly) return;
  if ((!o.pxai_set || o.allow_tweak) && estimates.nparm < 18 && !o.penalize) {
    notice({ff("REML analysis has few parameters to be estimated"),
            ff(" --> switching to AI-REML w/out preliminary EM steps")});
    switch_to_ai();
  }
  if (o.siremodel && !o.pxai_set) {
    notice({ff("Sire model --> switching to AI-REML ")});
    switch_to_ai();
  }
  if (o.pseudofix && o.emalgorithm) {
    notice({ff("PSEUDOFIX with (PX)EM alg not reliable --> switching to AI-REML")});
    switch_to_ai();
  }
  if (!o.daredevil && o.principal && model.anal_type == 4 && st > 3) {
    notice({ff("Reduced rank, multivariate Random Regression analyis specified "),
            ff("This is not implemented for the (PX)EM algorithm --> switching to AI-REML "),
            ff("with forced check of convergence using a derivative-free search (be patient)")});
    switch_to_ai();
    penalties.force_check = true;
  }
  if (zrematrx.ginused && o.principal && o.superai) check_gin_files();
  if (residualvars.repeat_resids == "TSELECT" && st > 3) {
    notice({ff(" TSELECT option not available for (PX)EM --> switching to AI-REML only")});
    switch_to_ai();
  }
  const bool ai_or_df = st == 1 || st == 2 || st == 3;
  if (numbers.mobx < numbers.mobs && !ai_or_df) {
    notice({ff(" Large no. of obs  --> switching to AI-REML only")});
    switch_to_ai();
  }
  if (o.weighted && !o.daredevil && !(st == 1 || st == 2 || st == 3)) {
    notice({ff(" weighted analysis  --> switching to AI-REML only")});
    switch_to_ai();
  }
  if (geneticgroups.gengroups && !o.daredevil && st > 3) {
    notice({ff("REML analysis with explicit genetic groups --> forcing AI-REML")});
    switch_to_ai();
  }
  if (o.loglikeonly) st = 0;
  if (o.pxem && !o.principal && (st == 5 || st == 6)) refuse_pxem_diagonal();
  if (o.simulonly && o.nreconly) o.nreconly = false;
  if (o.aomran && o.principal && !o.daredevil) {
    o.aomran = false;
    notice({ff("AOM-ran: not implemented for PC models -- switched off")});
  }
  change_derinv();
}

}  // namespace tvn
