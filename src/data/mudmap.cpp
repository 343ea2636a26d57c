// Model-to-data map: every term of the model of each trait gets the number
// of the data-file column it is read from. This file holds the frame (the
// maxima, the first allocations, the order of the steps), the column
// lookup, the error report and the steps for traits, subjects, fixed and
// extra effects.
#include "data/mudmap.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "common/datafile.h"
#include "common/fformat.h"
#include "common/freeread.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/residualvars.h"
#include "common/socialeffects.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "data/data.h"
#include "parfile/parfile.h"

namespace tvn {

namespace m2m {

std::string pad20(std::string_view s) { return padto(s, 20); }

std::string mid(std::string_view s, int a, int b) {
  a = std::max(a, 1);
  if (b < a) return "";
  std::string r;
  for (int i = a; i <= b; ++i) r += at(s, i);
  return r;
}

char at(std::string_view s, int i) {
  return i >= 1 && i <= static_cast<int>(s.size()) ? s[static_cast<size_t>(i - 1)] : ' ';
}

std::string ladj(std::string_view s) {
  const size_t p = s.find_first_not_of(' ');
  return p == std::string_view::npos ? "" : std::string(s.substr(p));
}

std::string quoted(std::string_view s) { return "\"" + rtrim(s) + "\""; }

bool read_count(std::string_view text, int32_t& value) {
  FreeReader r(text);
  return r.next(value) == ReadStatus::ok;
}

void model_error(int n) {
  errl(1, ff("***** ERROR  mapping model to data file *****"));
  errl(n + 2, ff("Please check the parameter file - something is not quite right!"));
  write_errlines(1, n + 2, true);
  throw tavrin_exit{1};  // not reached
}

void datposition(std::string_view name, int first, int last, int32_t& column, int32_t& list,
                 bool groups) {
  const std::string n = rtrim(name);
  // only an explicit group effect lacks a column: phantom groups are parents in
  // the pedigree of the effect they name, whose codes are in the data
  const bool group_effect = geneticgroups.gengroups && !geneticgroups.ggphantoms &&
                            n == rtrim(geneticgroups.rr_ggroups);
  if (group_effect && groups) {
    column = -9;
    list = 1;
    return;
  }
  // the group effect has no column: only random effects can carry it
  if (!group_effect)
    for (int t = first; t <= last; ++t)
      for (int j = 1; j <= datafile.ndatcol(t); ++j)
        if (rtrim(datafile.colname(j, t)) == n) {
          column = j;
          list = t;
          return;
        }
  errl(2, ff("Variable in MODEL not found in DATA : ", quoted(n)));
  errl(3, ff("Trait no.", first, last));
  model_error(2);
}

namespace {

// The report of a column without an upper bound of levels; after the
// closing quote "?" (sep empty) or " ?".
[[noreturn]] void no_bound(std::string_view name, const char* sep) {
  errl(2, ff("No max. no. of levels specified for ", quoted(name), sep, "?"));
  model_error(1);
}

// The fixed-effect bound scaled by 5 % plus 5, in single precision as the
// level tables have always been sized.
int64_t scaled_bound(int64_t b) {
  const float x = 1.05f * static_cast<float>(b);
  return std::llround(x) + 5;
}

// A fixed-effect bound is a product of two declared numbers of levels for an
// interaction and is scaled up afterwards: both must fit the 4-byte integers
// that hold them.
void check_bound(std::string_view name, int64_t b) {
  if (scaled_bound(b) <= numbers.ibig) return;
  errl(2, ff("Max. no. of levels too large for ", quoted(name), " :", b));
  errl(3, ff("Scaled up by 5 % + 5 this must not exceed", numbers.ibig));
  model_error(2);
}

void maxima_and_alloc() {
  auto& m = state;
  m.nq = numbers.nq;
  m.nqq = options.equal_model ? 1 : numbers.nq;
  const int32_t nq = m.nq;
  numbers.mfix = numbers.mcov = numbers.mext = 0;
  int32_t mr = numbers.krand;
  for (int t = 1; t <= nq; ++t) {
    numbers.mfix = std::max(numbers.mfix, numbers.nfix(t));
    numbers.mcov = std::max(numbers.mcov, numbers.ncov(t));
    numbers.mext = std::max(numbers.mext, numbers.next(t));
    mr = std::max(mr, numbers.nrand(t));
  }
  numbers.mrand = mr;
  const int32_t mf = numbers.mfix, mc = numbers.mcov;
  alloc_or_stop("alloc mudmap", [&] {
    mudmap.tr_dcolno.alloc(nq);
    mudmap.tr_trno.alloc(nq);
    mudmap.fx_dcolno.alloc(mf, nq);
    mudmap.fx_trno.alloc(mf, nq);
    mudmap.fx_dcolno2.alloc(mf, nq);
    mudmap.fx_interact.alloc(mf, nq);
    mudmap.cv_dcolno.alloc(mc, nq);
    mudmap.cv_nested.alloc(mc, nq);
    mudmap.cv_trno.alloc(mc, nq);
    mudmap.cv_type.alloc(mc, nq);
    mudmap.cv_nestcolno.alloc(mc, nq);
    model.nreg.alloc(mc, nq);
    mudmap.cv_nesteffno.alloc(mc, nq);
    mudmap.miss_iq.alloc(mr, nq);
    mudmap.subject.alloc(nq);
    mudmap.rn_dcolno.alloc(mr, nq);
    mudmap.rn_trno.alloc(mr, nq);
    model.kfitrnd.alloc(mr, nq);
    model.irtype.alloc(mr, nq);
    model.spldegree.alloc(mr, nq);
    model.ngeneff.alloc(nq);
    model.nreg0.alloc(mc, nq);
    model.covdegree.alloc(mc, nq);
    numbers.nfxx.alloc(nq);
    socialeffects.social.alloc(mr, nq);
  });
  if (numbers.mext >= 1)
    alloc_or_stop("alloc mudmap 2", [&] {
      mudmap.ex_dcolno.alloc(numbers.mext, nq);
      mudmap.ex_trno.alloc(numbers.mext, nq);
    });
  mudmap.cv_type.fill("");
  model.irtype.fill(0);
  model.spldegree.fill(0);
  model.covdegree.fill(0);
  mudmap.subject.fill(-1);
  mudmap.miss_iq.fill(options.equal_model ? 0 : -1);
}

void traits() {
  for (int t = 1; t <= state.nq; ++t)
    datposition(model.trait(t), 1, state.nqq, mudmap.tr_dcolno(t), mudmap.tr_trno(t));
}

void subjects() {
  for (int t = 1; t <= state.nq; ++t) {
    if (model.subject_set(t)) {
      datposition(model.subjname(t), 1, state.nqq, mudmap.subject(t), mudmap.tr_trno(t));
    } else if (t >= 2 && model.subject_set(t - 1)) {
      errl(2, ff("error: subject must be set for all traits"));
      errl(3, " no code \"" + rtrim(model.subjname(t)) + "\" for trait" +
                  fmt_i(mudmap.tr_trno(t), 4) + fmt_i(t, 4) + " ?");
      model_error(2);
    }
  }
}

void equal_subjects_and_random() {
  const int32_t nq = state.nq;
  for (int t = 2; t <= nq; ++t) {
    mudmap.subject(t) = mudmap.subject(1);
    for (int i = 1; i <= numbers.nrand(1); ++i) {
      model.nranno(i, t) = model.nranno(i, 1);
      mudmap.miss_iq(i, t) = mudmap.miss_iq(i, 1);
      // a term of a matrix joining two effects is that term in every trait
      model.mark_sigam(i, t) = model.mark_sigam(i, 1);
      if (options.sigam) {
        model.nranno2(i, t) = model.nranno2(i, 1);
        model.add_sigam(i, t) = model.add_sigam(i, 1);
        if (options.randreg) model.kzfit(i, t) = model.kzfit(i, 1);
      }
    }
    for (int k = 1; k <= numbers.krand; ++k) {
      model.kranno(k, t) = model.kranno(k, 1);
      if (options.sigam) model.kranno2(k, t) = model.kranno2(k, 1);
    }
  }
}

// Trait t holds the animal effect of phantom genetic groups without a
// covariance matrix of their own (the GENGROUPS line names the "NRM" effect
// itself): every animal's value holds the groups' in proportions adding up
// to 1, so the groups take the mean of its records.
bool groups_take_mean(int t) {
  const auto& gg = geneticgroups;
  if (!gg.gengroups || !gg.ggphantoms || gg.gkrand >= 1) return false;
  for (int j = 1; j <= numbers.nrand(t); ++j)
    if (rtrim(model.random(j, t)) == rtrim(gg.rr_ggroups) && rtrim(model.covrand(j, t)) == "NRM") return true;
  return false;
}

}  // namespace

void fixed_effects() {
  const int32_t nqq = state.nqq;
  levels.fx_maxlev = 0;
  mudmap.fx_interact.fill(false);
  mudmap.fx_dcolno2.fill(0);
  for (int t = 1; t <= nqq; ++t) {
    // Centred records of a trait without fixed effects still lose the degree
    // of freedom of their mean: fit it, so that the likelihood is REML's (the
    // iterative and single-step solvers fit no means).
    const bool iterative = options.solvitonly || options.s1step || options.s2step || options.s5step;
    if (numbers.nfix(t) == 0 && !model.mean(t) && groups_take_mean(t)) {
      // neither fitted nor taken out of the records: the groups' solutions
      // are then in the records' own terms
      if (options.ycenter)
        screen() << " Trait " << rtrim(model.trait(t))
                 << " has no fixed effects: the phantom genetic groups take its mean, the records are not centred\n";
      options.ycenter = false;
    } else if (options.ycenter && !iterative && numbers.nfix(t) == 0 && !model.mean(t)) {
      model.mean(t) = true;
      screen() << " Trait " << rtrim(model.trait(t)) << " has no fixed effects: its mean is fitted\n";
    }
    numbers.nfxx(t) = numbers.nfix(t) + (model.mean(t) ? 1 : 0);
    for (int i = 1; i <= numbers.nfix(t); ++i) {
      const std::string name = pad20(ladj(model.fixed(i, t)));
      const int p = findsym(name, 20, parameters.intactsym[0]);
      int64_t b = 0;
      if (p == 0) {
        datposition(name, t, t, mudmap.fx_dcolno(i, t), mudmap.fx_trno(i, t));
        b = datafile.mlevels(mudmap.fx_dcolno(i, t), t);
        if (b < 1) no_bound(name, "");
      } else {
        mudmap.fx_interact(i, t) = true;
        datposition(mid(name, 1, p - 1), t, t, mudmap.fx_dcolno(i, t), mudmap.fx_trno(i, t));
        datposition(mid(name, p + 1, 20), t, t, mudmap.fx_dcolno2(i, t), mudmap.fx_trno(i, t));
        const int64_t b1 = datafile.mlevels(mudmap.fx_dcolno(i, t), t);
        const int64_t b2 = datafile.mlevels(mudmap.fx_dcolno2(i, t), t);
        // two factors without bounds (-1 each) must not pass as a bound of 1
        b = b1 >= 1 && b2 >= 1 ? b1 * b2 : 0;
        if (b < 1) no_bound(name, " ");
      }
      check_bound(name, b);
      levels.fx_maxlev = std::max<int32_t>(levels.fx_maxlev, static_cast<int32_t>(b));
    }
  }
  if (levels.fx_maxlev >= 1) levels.fx_maxlev = static_cast<int32_t>(scaled_bound(levels.fx_maxlev));
  if (!options.equal_model) return;
  for (int t = 2; t <= state.nq; ++t) {
    // the model of trait 1 is every trait's: its mean too
    if (model.mean(1) && !model.mean(t)) {
      model.mean(t) = true;
      screen() << " Trait " << rtrim(model.trait(t)) << " has no fixed effects: its mean is fitted\n";
    }
    numbers.nfxx(t) = numbers.nfxx(1);
    for (int i = 1; i <= numbers.nfix(1); ++i) {
      mudmap.fx_dcolno(i, t) = mudmap.fx_dcolno(i, 1);
      mudmap.fx_dcolno2(i, t) = mudmap.fx_dcolno2(i, 1);
      mudmap.fx_interact(i, t) = mudmap.fx_interact(i, 1);
      mudmap.fx_trno(i, t) = mudmap.fx_trno(i, 1);
    }
  }
}

void extra_effects() {
  levels.ex_maxlev = 0;
  for (int t = 1; t <= state.nqq; ++t)
    for (int i = 1; i <= numbers.next(t); ++i) {
      const std::string name = ladj(model.extra(i, t));
      datposition(name, t, t, mudmap.ex_dcolno(i, t), mudmap.ex_trno(i, t));
      const int32_t b = datafile.mlevels(mudmap.ex_dcolno(i, t), t);
      if (b < 1) no_bound(name, " ");
      levels.ex_maxlev = std::max(levels.ex_maxlev, b);
    }
  if (!options.equal_model) return;
  for (int t = 2; t <= state.nq; ++t)
    for (int i = 1; i <= numbers.next(1); ++i) {
      mudmap.ex_dcolno(i, t) = mudmap.ex_dcolno(i, 1);
      mudmap.ex_trno(i, t) = mudmap.ex_trno(i, 1);
    }
}

}  // namespace m2m

void model2mudmap() {
  using namespace m2m;
  maxima_and_alloc();
  traits();
  subjects();
  fixed_effects();
  if (residualvars.repeat_resids == "TSELECT") record_time();
  if (options.socialint) social_group();
  if (weightedanal.useweights) weight_columns();
  extra_effects();
  covariables();
  random_terms();
  if (options.randreg) control_variables();
  matrices();
  if (geneticgroups.gengroups && !geneticgroups.ggphantoms) genetic_groups();
  if (geneticgroups.gengroups && geneticgroups.ggphantoms) phantom_groups();
  check4fa_model();
  if (options.equal_model) equal_subjects_and_random();
  if (options.details) {
    std::string l = ff("subject codes in col.s");
    for (int t = 1; t <= state.nq; ++t) l += ff_item(mudmap.subject(t));
    screen() << l << '\n';
  }
}

}  // namespace tvn
