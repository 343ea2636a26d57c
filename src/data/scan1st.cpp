// The first complete pass over the data: subjects and their numbers of
// records, the level lists of every effect, the statistics of traits,
// covariables, control variables and weights, and the checks of the data
// against the model and the pruned pedigree. At its end the distinct
// covariable values are collected and, for random regressions, the
// residual classes and the basis functions set up.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/datafile.h"
#include "common/fformat.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "data/data.h"
#include "data/scan.h"

namespace tvn {

namespace {

using scan1st::ListKind;

constexpr double big = 1e12;

// Label and integers in the layout of the summary lines: label from column
// 2, "=" in column 52, integers in fields of 13 from column 53.
std::string summary_line(const std::string& label, std::initializer_list<FArg> v) {
  std::vector<FArg> a{FArg(label)};
  a.insert(a.end(), v.begin(), v.end());
  std::string s;
  for (const auto& l : fformat_lines("(1x,a,t52,'=',(t53,5i13))", a)) s += l + '\n';
  return s;
}

// Whether a random-effect matrix has two levels with records at least: the
// first code of its effects that came and whether another followed.
struct LevelsSeen {
  std::vector<int32_t> first;
  std::vector<char> seen, two;
  void start(int32_t kr) {
    first.assign(static_cast<size_t>(kr) + 1, 0);
    seen.assign(first.size(), 0);
    two.assign(first.size(), 0);
  }
  void see(int32_t k, double x) {
    if (k < 1 || static_cast<size_t>(k) >= first.size() || two[k]) return;
    const int32_t code = static_cast<int32_t>(std::trunc(x));  // checked codes, within 32 bits
    if (!seen[k]) {
      seen[k] = 1;
      first[k] = code;
    } else if (code != first[k]) {
      two[k] = 1;
    }
  }
};

// Of the last first scan.
LevelsSeen& random_levels() {
  static LevelsSeen l;
  return l;
}

// The current subject and its observations.
struct Subject {
  int32_t code = 0;
  int32_t nobs = 0;
  Vec<int32_t> nobs_t;  // per trait

  void close() {
    numbers.mobs = std::max(numbers.mobs, nobs);
    for (int32_t t = 1; t <= numbers.nq; ++t) numbers.mxobs(t) = std::max(numbers.mxobs(t), nobs_t(t));
  }
  void reset() {
    nobs = 0;
    nobs_t.fill(0);
  }
};

void setup_arrays() {
  const int32_t nq = numbers.nq, mcov = numbers.mcov, mfix = numbers.mfix, kr = numbers.krand;
  auto& s = means;
  numbers.mobs = 0;
  alloc_or_stop("alloc dvec-data", [&] {
    s.nrec.alloc(nq);
    s.tr_xbar.alloc(nq);
    s.tr_var.alloc(nq);
    s.tr_dev.alloc(nq);
    s.tr_min.alloc(nq);
    s.tr_max.alloc(nq);
    s.cv_nrec.alloc(mcov, nq);
    s.cv_xbar.alloc(mcov, nq);
    s.cv_min.alloc(mcov, nq);
    s.cv_var.alloc(mcov, nq);
    s.cv_dev.alloc(mcov, nq);
    s.cv_max.alloc(mcov, nq);
    s.nrecskip.alloc(nq);
    if (!numbers.mxobs.allocated() || numbers.mxobs.extent(1) < nq) numbers.mxobs.alloc(nq);
  });
  s.tr_min.fill(big);
  s.tr_max.fill(-big);
  s.cv_min.fill(big);
  s.cv_max.fill(-big);
  numbers.mxobs.fill(0);
  options.countskip = true;

  if (options.randreg) {
    const int32_t mm = numbers.mmeta;
    alloc_or_stop("alloc dvec-mm", [&] {
      s.mm_nrec.alloc(mm, nq);
      s.mm_xbar.alloc(mm, nq);
      s.mm_var.alloc(mm, nq);
      s.mm_dev.alloc(mm, nq);
      s.mm_min.alloc(mm, nq);
      s.mm_max.alloc(mm, nq);
      levels.mm_nlev.alloc(mm);
      levels.mm_codes.alloc(levels.mm_maxlev, mm);
    });
    s.mm_min.fill(big);
    s.mm_max.fill(-big);
  }
  if (options.weighted) {
    auto& w = weightedanal;
    alloc_or_stop("all wt xbar", [&] {
      w.wt_xbar.alloc(nq);
      w.wt_min.alloc(nq);
      w.wt_max.alloc(nq);
      w.wt_var.alloc(nq);
      w.wt_dev.alloc(nq);
    });
    w.wt_min.fill(big);
    w.wt_max.fill(-big);
  }
  alloc_or_stop("alloc dvec-fx/rn", [&] {
    levels.fx_nlev.alloc(mfix, nq);
    levels.fx_codes.alloc(levels.fx_maxlev, mfix, nq);
    levels.rn_nlev.alloc(kr);
    levels.rn_codes.alloc(levels.rn_maxlev, kr);
  });
  if (levels.ex_maxlev > 0)
    alloc_or_stop("alloc dvec-ex", [&] {
      levels.ex_nlev.alloc(numbers.mext, nq);
      levels.ex_codes.alloc(levels.ex_maxlev, numbers.mext, nq);
    });
  if (options.carry_tvar)
    alloc_or_stop("alloc dvec-tvar", [&] {
      levels.tv_nlev.alloc(nq);
      levels.tv_codes.alloc(levels.tv_maxlev, nq);
    });
}

[[noreturn]] void covzer_stop(int32_t k, int32_t t) {
  scan1st::snp_placeholder_stop(k, t, "a value of zero");
  errl(1, ff("TAVRIN encountered a value of zero for", "\"", rtrim(model.covar(k, t)), "\""));
  errl(2, ff("This may be a valid value or represent a missing value"));
  errl(3, ff("You need to tell TAVRN how to treat this by setting "));
  errl(4, ff("SPECIAL option COVZER in your .par file !"));
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

// Subject code of a record: the nearest integer of the value.
int32_t subject_code(double x) {
  const double r = std::round(x);
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) {
    errl(1, ff("Subject code beyond the range of 4-byte integers :", x));
    data_err(2, datafile.ndatrec - 1, 1);
  }
  return static_cast<int32_t>(r);
}

// One trait of a record; false when a zero covariable with "IGN" abandons
// the rest of the record.
bool scan_trait(const Vec<double>& dvec, int32_t t, Subject& subj) {
  auto& s = means;
  const double y = dvec(mudmap.tr_dcolno(t));
  if (y == static_cast<double>(datafile.missvalue(t))) return true;
  for (int32_t k = 1; k <= numbers.ncov(t); ++k) {
    const double x = dvec(mudmap.cv_dcolno(k, t));
    if (x == 0.0) {
      const std::string z = rtrim(model.covzer(k, t));
      if (z == "IGN") return false;
      if (z != "FIT") covzer_stop(k, t);
    }
    scan1st::accum_stat(&s.cv_nrec(k, t), s.cv_xbar(k, t), s.cv_var(k, t), s.cv_dev(k, t), s.cv_min(k, t),
                        s.cv_max(k, t), x);
  }
  ++subj.nobs;
  ++subj.nobs_t(t);
  scan1st::accum_stat(&s.nrec(t), s.tr_xbar(t), s.tr_var(t), s.tr_dev(t), s.tr_min(t), s.tr_max(t), y);
  if (options.randreg)
    for (int32_t m = 1; m <= numbers.nmeta(t); ++m) {
      const double x = dvec(mudmap.mm_dcolno(m, t));
      scan1st::accum_means(t, m, x);
      scan1st::accum_levels(t, m, ListKind::control, x, model.rricontrol(m, t));
    }
  for (int32_t f = 1; f <= numbers.nfix(t); ++f) {
    if (mudmap.fx_interact(f, t))
      scan1st::accum_interaction(t, f, dvec(mudmap.fx_dcolno(f, t)), dvec(mudmap.fx_dcolno2(f, t)),
                                 model.fixed(f, t));
    else
      scan1st::accum_levels(t, f, ListKind::fixed, dvec(mudmap.fx_dcolno(f, t)), model.fixed(f, t));
  }
  for (int32_t r = 1; r <= numbers.nrand(t); ++r) {
    const int32_t c = mudmap.rn_dcolno(r, t);
    const std::string& cov = model.covrand(r, t);
    if (c < 1) continue;  // no data column (genetic groups)
    if (cov == "NRM" || cov == "SEX") {
      scan1st::check_pedlist(t, r, dvec(c), model.random(r, t));
    } else {
      scan1st::accum_levels(t, r, ListKind::random, dvec(c), model.random(r, t));
    }
    random_levels().see(scan1st::random_matrix(r, t), dvec(c));
  }
  for (int32_t e = 1; e <= numbers.next(t); ++e)
    scan1st::accum_levels(t, e, ListKind::extra, dvec(mudmap.ex_dcolno(e, t)), model.extra(e, t));
  if (options.weighted) {
    auto& w = weightedanal;
    // one weight with each record of the trait, counted above
    scan1st::accum_value(s.nrec(t), w.wt_xbar(t), w.wt_var(t), w.wt_dev(t), w.wt_min(t), w.wt_max(t),
                         dvec(w.wt_dcolno(t)));
  }
  if (options.carry_tvar)
    scan1st::accum_levels(t, 1, ListKind::time, dvec(mudmap.peq_dcolno(t)),
                          padto("time variable", 20));
  return true;
}

// Random effects whose levels do not come from their own list.
void fix_random_levels() {
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const std::string& code = model.kovrnd(k);
    if (code == "NRM" || code == "SEX") {
      levels.rn_nlev(k) = pedigreelist.nannew(pedigreelist.iranno(k));
      continue;
    }
    if (!(model.semiprnd.allocated() && model.semiprnd(k))) continue;
    const std::string name = rtrim(model.krandom(k));
    if (name.empty() || name.find(parameters.intactsym) == std::string::npos) {
      levels.rn_nlev(k) = 1;
      continue;
    }
    if (numbers.nq > 1) {
      const std::string msg = ff("nested semiparamet. regress. multivariate analysis");
      screen() << msg << '\n';
      if (!unit_isopen(log_unit)) open_tvnlog(log_unit);
      else time_stamp(log_unit);
      if (unit_isopen(log_unit)) unit(log_unit) << msg << '\n';
      tvn_notyet();
    }
    const int32_t cv = -model.kranno(k, 1);
    const int32_t nest = mudmap.cv_nesteffno(cv, 1);
    const int32_t nl = nest > 0 ? levels.fx_nlev(nest, 1) : levels.ex_nlev(-nest, 1);
    levels.rn_nlev(k) = std::max(levels.rn_nlev(k), nl);
  }
}

}  // namespace

void check_random_levels() {
  if (options.bluponly) return;
  const LevelsSeen& seen = random_levels();
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    if (static_cast<size_t>(k) >= seen.seen.size() || !seen.seen[k] || seen.two[k]) continue;
    if (model.semiprnd.allocated() && model.semiprnd(k)) continue;  // spline coefficients, not levels
    errl(1, ff("Random effect \"" + rtrim(model.krandom(k)) + "\" has one level with records only"));
    errl(2, ff(" ... its covariances cannot be estimated from these data: take it out of the model"));
    write_errlines(1, 2, true);
  }
}

namespace {

// Covariables with user-defined basis functions read them from a file named
// after the covariable: the name must be fit for a file name.
void check_usr_names() {
  if (!mudmap.cv_type.allocated()) return;
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t k = 1; k <= numbers.ncov(t); ++k) {
      if (rtrim(mudmap.cv_type(k, t)) != "USR") continue;
      const std::string& c = model.covar(k, t);
      check_name4file(c.substr(0, c.find('(')), "covariable");
    }
}

}  // namespace

void data_scan1st() {
  if (options.details) screen() << ff("Start ", "\"DATA_SCAN1ST\"") << '\n';
  check_usr_names();
  setup_arrays();

  const int32_t nq = numbers.nq;
  Vec<double> dvec;
  alloc_or_stop("alloc dvec-data", [&] { dvec.alloc(datrec_width()); });
  dvec.fill(-99.0);
  open_datfile(1);
  numbers.nsubject = -1;

  Subject subj;
  subj.nobs_t.alloc(nq);
  random_levels().start(numbers.krand);
  bool have_subject = false;  // a subject's boundary is its own flag: any code may start one
  const bool all_traits = all_traits_layout();
  for (;;) {
    int32_t t0 = 0;
    const DatRec r = read_datrec(1, dvec, t0);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    const int32_t c = mudmap.subject(t0);
    if (c < 0) {
      subj.close();
      ++subj.code;
      subj.reset();
    } else if (const int32_t code = subject_code(dvec(c)); !have_subject || code != subj.code) {
      subj.close();
      subj.reset();
      subj.code = code;
      have_subject = true;
      ++numbers.nsubject;
    }
    const int32_t tfirst = all_traits ? 1 : t0, tlast = all_traits ? nq : t0;
    for (int32_t t = tfirst; t <= tlast; ++t)
      if (!scan_trait(dvec, t, subj)) break;
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  subj.close();
  ++numbers.nsubject;
  if (options.verbose) screen() << summary_line("No. of \"subjects\" in data", {numbers.nsubject});
  if (numbers.nsubject < 1 && options.dat_incore) {
    errl(1, ff("Data storage in core set - but no. of subjects not determined"));
    errl(2, ff(" -> to fix: try specifying SUBJ code explicitly "));
    write_errlines(1, 2, true);
  }

  // skipped records are counted in this pass only, not again in the pass
  // that collects covariable values
  options.countskip = false;
  collect_covalues();
  close_datfile(1);
  dvec.clear();
  scan1st::release_lookup_tables();

  scan1st::calculate_means();
  fix_random_levels();
  scan1st::check_covariation();
  numbers.mobx = std::min(numbers.mobs, parameters.maxobs);
  if (options.randreg) mm2ages();
  if (options.details) {
    if (options.carry_tvar) {
      std::string l = ff("tv_levels");
      for (int32_t t = 1; t <= nq; ++t) l += ff_item(levels.tv_nlev(t));
      screen() << l << '\n';
      for (int32_t t = 1; t <= nq; ++t) {
        std::string cl = ff("tv_codes");
        for (int32_t i = 1; i <= levels.tv_nlev(t); ++i) cl += ff_item(levels.tv_codes(i, t));
        screen() << cl << '\n';
      }
    }
    screen() << ff("END data_scan1st") << '\n';
  }
  if (options.verbose)
    screen() << summary_line("Maximum no. of records/individual =", {numbers.mobs, parameters.maxobs});
}

}  // namespace tvn
