// "FixSolutions.out": the generalised-least-squares solutions of the fixed
// part of the model (regression coefficients, trait means, levels of the
// fixed effects with their standard errors, the solutions as deviations
// from their average), the record counts and raw means of every level of
// the fixed and extra effects, and on the same traversal the covariable
// curves, the LaTeX rows and the export records.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include "common/datafile.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/solutions.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "data/data.h"
#include "output/allsolns.h"
#include "output/fixsoln.h"
#include "output/output.h"

namespace tvn {

namespace fixsoln {

namespace {

// Position of original equation e in the solved system, 0 when it is not in
// it. Without an ordering the system keeps the original numbers.
int64_t position(int64_t e) {
  const auto& q = orders.ieqnew;
  if (!q.allocated()) return e;
  // The bounds test must come before q(e). The 0 it returns makes solution() and std_error()
  // report 0.0 for such an equation.
  if (e < q.lbound() || e > q.ubound()) return 0;
  return q(e);
}

// run() reads this once into se_, which then decides for every table whether the S.Error column is
// there. The flag alone is not enough, as the array must exist too.
bool have_errors() { return solutions.solserrors && solutions.solerrs.allocated(); }

std::string quoted_trait(int32_t t) { return rtrim(model.trait(t)); }

// A layout parsed once.
const FFormat& fmt(std::string_view text) {
  // The cache lives as long as the program. Map nodes do not move when further layouts are added,
  // so a reference handed out earlier stays valid.
  static std::map<std::string, FFormat, std::less<>> parsed;
  auto it = parsed.find(text);
  if (it == parsed.end()) it = parsed.emplace(std::string(text), FFormat(text)).first;
  return it->second;
}

void put(int u, std::string_view layout, std::initializer_list<FArg> args) {
  unit(u) << fmt(layout).line(args) << '\n';
}

// The covariable and fixed-effect tables write through these.
constexpr std::string_view trait_head = "(/,1x,a,t32,i3,3x,'\"',a,'\"')";
constexpr std::string_view tex_trait_head = "(/,'%',a,t32,i3,3x,'\"',a,'\"')";
// Completes a layout its caller leaves open: it supplies the two backslashes ending a LaTeX row
// and the closing parenthesis. The text before it must therefore end in a comma, with its own
// parenthesis unclosed.
constexpr std::string_view tex_end = "'\\\\')";

bool any_trait(bool (*has)(int32_t)) {
  for (int32_t t = 1; t <= numbers.nq; ++t)
    if (has(t)) return true;
  return false;
}

// An array that was not allocated, or a trait outside its bounds, counts as 0, so loops running up
// to this count are simply skipped.
int32_t count_of(const Vec<int32_t>& v, int32_t t) {
  return v.allocated() && t >= v.lbound() && t <= v.ubound() ? v(t) : 0;
}
bool has_covariables(int32_t t) { return count_of(numbers.ncov, t) > 0; }
bool has_extra(int32_t t) { return count_of(numbers.next, t) != 0; }
// A trait with no fixed effects but a fitted mean still gets its section, holding the "Overall
// Mean" line alone.
bool has_fixed_part(int32_t t) {
  return count_of(numbers.nfix, t) > 0 || (model.mean.allocated() && model.mean(t));
}

// Number of levels of the nesting effect of covariable k of trait t (1 when
// it is not nested) and the effect (> 0 fixed, < 0 extra, 0 none).
void nesting(int32_t k, int32_t t, int32_t& nlev, int32_t& neff) {
  // Both results are set before the early return, so a covariable without nesting leaves with one
  // level and no effect. The sign picks the table: -2 takes the level count of extra effect 2, and
  // 2 that of fixed effect 2.
  nlev = 1;
  neff = 0;
  if (!mudmap.cv_nested.allocated() || !mudmap.cv_nested(k, t)) return;
  neff = mudmap.cv_nesteffno(k, t);
  if (neff > 0) nlev = levels.fx_nlev(neff, t);
  else if (neff < 0) nlev = levels.ex_nlev(-neff, t);
}

// Original code of level l of the nesting effect.
int32_t nesting_code(int32_t neff, int32_t l, int32_t t) {
  if (neff > 0) return levels.fx_codes(l, neff, t);
  if (neff < 0) return levels.ex_codes(l, -neff, t);
  return 0;
}

// Writes all sections in one run(). The work area w_ is shared with the data passes and the curve
// writer, which take the current covariable and its coefficients from it, so it has to be filled
// before they are called.
class Writer {
 public:
  void run();

 private:
  void covariables(int32_t t);
  void covariable(int32_t k, int32_t t);
  void fixed_effects(int32_t t);
  void fixed_effect(int32_t i, int32_t t);
  void extra_effects(int32_t t);
  void write_fixhead();
  void size_levels(int32_t n);
  // The record count (I9) and raw mean (Gw.d) of level l, or "n/a" where
  // they are not formed.
  std::string recs_field(int32_t l) const;
  std::string mean_field(int32_t l, int w = 15, int d = 5) const;

  work_t w_;
  bool se_ = false, tex_ = false, pymix_ = false;
};

// Called once with the largest level count over all traits, so the arrays serve each fixed effect
// in turn. At least one element is allocated, even when there are no levels.
void Writer::size_levels(int32_t n) {
  const int32_t m = std::max(n, 1);
  alloc_or_stop("all svec", [&] {
    w_.svec.alloc(m);
    w_.nrecs.alloc(m);
    w_.fbar.alloc(m);
  });
}

std::string Writer::recs_field(int32_t l) const {
  // Six blanks and "n/a" make nine characters, the same width as the edited count, so the a9
  // column stays aligned.
  return w_.raw_means ? edit_i(w_.nrecs(l), 9) : std::string(6, ' ') + "n/a";
}

std::string Writer::mean_field(int32_t l, int w, int d) const {
  // "n/a" where the digits of a value would stand, before G's four blanks
  if (w_.raw_means) return edit_g(w_.fbar(l), w, d);
  // For w = 15 this is 8 blanks, "n/a" and 4 blanks; for w = 12 it is 5, 3 and 4. A width below 7
  // would turn negative and wrap in the cast to size_t.
  return padto(std::string(static_cast<size_t>(w - 7), ' ') + "n/a", static_cast<size_t>(w));
}

void Writer::write_fixhead() {
  if (se_) {
    put(fix_unit, "(5x,a,t20,5x,a,2x,a,4x,a,8x,a,8x,a,6x,a,3x,a)",
        {"Effect", "Orig.code", "Level", "Solution", " S.Error", "SolSum=0", "No.recs",
         "Raw_Mean"});
    if (tex_)
      put(tex_unit, std::string("('%',a,8('&',a),") + std::string(tex_end),
          {"Effect", "Orig.code", "Level", "Solution", " S.Error", "SolSum=0", "No.recs",
           "Raw_Mean", "t-value"});
  } else {
    put(fix_unit, "(5x,a,t20,5x,a,2x,a,4x,a,8x,a,6x,a,3x,a)",
        {"Effect", "Orig.code", "Level", "Solution", "SolSum=0", "No.recs", "Raw_Mean"});
  }
}

void Writer::covariables(int32_t t) {
  put(fix_unit, trait_head, {"Covariables for trait no.", t, quoted_trait(t)});
  // The curve writer finds its trait here, not in an argument, so this must be set before the
  // first covariable() call.
  w_.t = t;
  for (int32_t k = 1; k <= numbers.ncov(t); ++k) covariable(k, t);
}

void Writer::covariable(int32_t k, int32_t t) {
  int32_t nlev = 1, neff = 0;
  nesting(k, t, nlev, neff);
  // A nesting effect with a single level is printed in the layout without nesting, since there is
  // nothing to tell apart.
  const bool nested = nlev >= 2;
  if (se_ && !nested)
    put(fix_unit, "(5x,a,t25,12x,a,4x,a,8x,a)", {"Covariable", "Reg.coeff", "Solution", "S.Error"});
  else if (se_)
    put(fix_unit, "(5x,a,t25,4x,a,1x,a,4x,a,8x,a)",
        {"Covariable", " Nested", "Reg.coeff", "Solution", "S.Error"});
  else if (!nested)
    put(fix_unit, "(5x,a,t25,12x,a,4x,a)", {"Covariable", "Reg.coeff", "Solution"});
  else
    put(fix_unit, "(5x,a,t25,4x,a,1x,a,4x,a)", {"Covariable", " Nested", "Reg.coeff", "Solution"});
  if (tex_)
    put(tex_unit, std::string("('%',a,5('&',1x,a),2x,'&',") + std::string(tex_end),
        {"Covariable", " Nested in", "Reg.coeff", "Solution", "S.Error", "t-value"});

  // counts over the covariable's padded value range
  w_.k = k;
  w_.nlev = nlev;
  w_.neff = neff;
  int64_t a = 0, b = 0;
  // With a minimum of 2.6 and a maximum of 7.4, a = 3 and b = 7, so the range becomes 2..8. If
  // either value cannot be rounded to 32 bits or the two are reversed, the range is left empty as
  // 0..-1.
  const bool range = means.cv_min.allocated() && nint_checked(means.cv_min(k, t), a) &&
                     nint_checked(means.cv_max(k, t), b) && a <= b;
  w_.lo = range ? a - 1 : 0;
  w_.hi = range ? b + 1 : -1;
  alloc_or_stop("all fbar", [&] {
    // The upper bound is raised to lo, so an empty range 0..-1 still allocates the one element
    // 0..0.
    w_.nrecs.alloc_b(Bounds{w_.lo, std::max(w_.hi, w_.lo)});
    w_.fbar.alloc_b(Bounds{w_.lo, std::max(w_.hi, w_.lo)});
  });

  const std::string name = rtrim(model.covar(k, t));
  // Holds the equation before the covariable's first one, hence the increment ahead of each use.
  // It is not reset between levels: with orders 0 to 2, level 1 has equations start + 1 to start +
  // 3 and level 2 has start + 4 to start + 6. The loops must keep this nesting, levels outside and
  // orders inside.
  int64_t e = mudmap.cv_start(k, t);
  const int32_t j0 = model.nreg0(k, t), j1 = model.nreg(k, t);
  for (int32_t l = 1; l <= nlev; ++l) {
    w_.l = l;
    for (int32_t j = j0; j <= j1; ++j) {
      ++e;
      const double sol = solution(e);
      const double se = se_ ? std_error(e) : 0.0;
      // The next nesting level overwrites these coefficients, so the curve has to be drawn inside
      // the level loop, once the loop over the orders has finished.
      w_.regcoeff(j) = sol;
      if (!nested && se_) put(fix_unit, "(i3,2x,a,t25,14x,i7,3g16.6)", {k, name, j, sol, se});
      else if (!nested) put(fix_unit, "(i3,2x,a,t25,14x,i7,3g16.6)", {k, name, j, sol});
      else if (se_) put(fix_unit, "(i3,2x,a,t25,i11,3x,i7,3g16.6)", {k, name, l, j, sol, se});
      else put(fix_unit, "(i3,2x,a,t25,i11,3x,i7,3g16.6)", {k, name, l, j, sol});
      // LaTeX rows carry a t-value and its stars, so they are written only when standard errors
      // exist.
      if (se_ && tex_) {
        const double tv = t_value(sol, se);
        if (!nested)
          put(tex_unit, std::string("(a,2('&'),i7,2('&',g13.4),'&',f8.2,'&',a,") + std::string(tex_end),
              {name, j, sol, se, tv, stars(tv)});
        else
          put(tex_unit,
              std::string("(a,'&',i11,'&',i7,2('&',g13.4),'&',f8.2,'&',a,") + std::string(tex_end),
              {name, nesting_code(neff, l, t), j, sol, se, tv, stars(tv)});
      }
      if (pymix_)
        put_allsolns({"COV", t, k, l, j, j, sol, se, model.trait(t), model.covar(k, t)});
    }
    // Levels must arrive in ascending order without gaps, because the curve file is opened at
    // level 1 and closed after the last.
    if (!options.solvitonly) covar_curve(w_);
  }
}

void Writer::fixed_effects(int32_t t) {
  put(fix_unit, trait_head, {"Fixed effects for trait no.", t, quoted_trait(t)});
  if (tex_) put(tex_unit, tex_trait_head, {"Fixed effects for trait no.", t, quoted_trait(t)});
  // The mean is shown as effect 0 with level 1. Its solution is repeated in the SolSum=0 column,
  // and its count and raw mean come from the trait's own totals, so they are printed even where
  // level rows show "n/a".
  if (model.mean.allocated() && model.mean(t)) {
    write_fixhead();
    const int64_t e = mmequations.neq_mean(t);
    const double sol = solution(e);
    const double se = se_ ? std_error(e) : 0.0;
    if (se_)
      put(fix_unit, "(i3,2x,a,t34,i7,3g16.6,i9,g15.5,a)",
          {0, "Overall Mean", 1, sol, se, sol, means.nrec(t), means.tr_xbar(t)});
    else
      put(fix_unit, "(i3,2x,a,t34,i7,2g16.6,i9,g15.5,a)",
          {0, "Overall Mean", 1, sol, sol, means.nrec(t), means.tr_xbar(t)});
    if (pymix_) put_allsolns({"FIX", t, 0, 0, 1, 0, sol, se, model.trait(t), "Overall_Mean"});
  }
  for (int32_t i = 1; i <= count_of(numbers.nfix, t); ++i) fixed_effect(i, t);
}

void Writer::fixed_effect(int32_t i, int32_t t) {
  write_fixhead();
  // Has to run before the level loop: it fills nrecs, fbar and svec for this effect, replacing
  // those of the effect before. The average it returns is printed below the levels.
  const double avsol = gather_fixinfo(w_, i, t);
  const int32_t n = levels.fx_nlev(i, t);
  const std::string name = rtrim(model.fixed(i, t));
  const auto& zero = solutions.setzero;
  int32_t count1 = 0, count2 = 0;
  for (int32_t l = 1; l <= n; ++l) {
    // The start is the equation before level 1, so a start of 10 puts level 1 at equation 11. The
    // sum is formed in 64 bits.
    const int64_t e = static_cast<int64_t>(mudmap.fx_start(i, t)) + l;
    const int32_t code = levels.fx_codes(l, i, t);
    const double sol = solution(e);
    const double se = se_ ? std_error(e) : 0.0;
    // The zero flags are looked up by original equation number, not by position in the solved
    // system, so e is used without translation.
    const bool zeroed = zero.allocated() && e >= zero.lbound() && e <= zero.ubound() && zero(e);
    const char* mark = zeroed ? "** " : "   ";
    const FArg nrecs = recs_field(l), fbar = mean_field(l);
    if (se_) {
      put(fix_unit, "(i3,2x,a,t20,i14,i7,3g16.6,a9,a15,a)",
          {i, name, code, l, sol, se, w_.svec(l), nrecs, fbar, mark});
      if (tex_) {
        const double tv = t_value(sol, se);
        put(tex_unit,
            std::string("(a,'&',i14,'&',i7,3('&',g13.4),'&',a9,'&',a12,'&',f10.2,'&',a,") +
                std::string(tex_end),
            {name, code, l, sol, se, w_.svec(l), nrecs, mean_field(l, 12, 3), tv, stars(tv)});
      }
    } else {
      put(fix_unit, "(i3,2x,a,t20,i14,i7,2g16.6,a9,a15,a)",
          {i, name, code, l, sol, w_.svec(l), nrecs, fbar, mark});
    }
    // Record counts of 0, 1, 1, 2 and 5 give count1 = 2 and count2 = 1; a level without records
    // enters neither.
    if (w_.nrecs(l) == 1) ++count1;
    if (w_.nrecs(l) == 2) ++count2;
    if (pymix_) put_allsolns({"FIX", t, i, 0, l, code, sol, se, model.trait(t), model.fixed(i, t)});
  }
  // The 21 blanks span the code (14) and level (7) columns, so the average stands under Solution.
  // An effect with one level gets no such line, as the average would only repeat its solution.
  if (n > 1) put(fix_unit, "(i3,2x,a,t20,21x,2g16.6,i9,g15.5)", {i, name, avsol});
  if (count1 > 0) put(fix_unit, "(5x,a,i8)", {"No. of subclasses with only 1 record  =", count1});
  if (count2 > 0) put(fix_unit, "(5x,a,i8)", {"No. of subclasses with only 2 records =", count2});
}

void Writer::extra_effects(int32_t t) {
  put(fix_unit, trait_head, {"Extra effects for trait no.", t, quoted_trait(t)});
  for (int32_t e = 1; e <= numbers.next(t); ++e) {
    put(fix_unit, "(5x,a,t20,5x,a,2x,a,2x,a,3x,a)",
        {"Effect", "Orig.code", "Level", "No.recs", "Raw_Mean"});
    // Extra effects have no solutions here, so this pass fills only the counts and means that the
    // rows below print.
    gather_extinfo(w_, e, t);
    const std::string name = rtrim(model.extra(e, t));
    for (int32_t l = 1; l <= levels.ex_nlev(e, t); ++l)
      put(fix_unit, "(i3,2x,a,t20,i14,i7,a9,a15)",
          {e, name, levels.ex_codes(l, e, t), l, recs_field(l), mean_field(l)});
  }
}

void Writer::run() {
  se_ = have_errors();
  tex_ = options.texfile;
  pymix_ = options.pymix_out;
  w_.raw_means = raw_means_formed();
  const int32_t nq = numbers.nq;

  // 1. work arrays
  const bool covs = any_trait(has_covariables);
  if (covs) {
    // Starts from mreg and is raised by any covariable of higher order. For a highest order of 3,
    // regcoeff runs 0..3 and pvec has 4 elements.
    int32_t m = std::max(numbers.mreg, 0);
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t k = 1; k <= count_of(numbers.ncov, t); ++k) m = std::max(m, model.nreg(k, t));
    alloc_or_stop("all regcoeff", [&] {
      w_.regcoeff.alloc_b(Bounds{0, m});
      w_.pvec.alloc(m + 1);
    });
  }
  alloc_or_stop("all dvec", [&] { w_.dvec.alloc(std::max(datrec_width(), 1)); });

  // 2. files; the data file only when some pass reads it (in a solve-only
  // run the raw means alone)
  open_result(fix_unit, filenames.fixsolfile);
  if (tex_) open_result(tex_unit, "covar.tex");
  if (pymix_) open_allsolns();
  // Kept in a variable because the file must be closed at the end under the same condition that
  // opened it.
  const bool passes = !options.solvitonly || w_.raw_means;
  if (passes) open_datfile(data_unit);

  // 3.-5. header, comment
  const bool wide = options.wide_output;
  // A global option, changed only while this file is written; the earlier value is put back after
  // the bottom lines.
  options.wide_output = true;
  write_tvnhead(fix_unit, "GLS solutions for fixed effects");
  if (options.comment) {
    put(fix_unit, "(1x,a,/)", {padto(model.commentline, 75)});
    if (tex_) put(tex_unit, "('%',a,/)", {padto(model.commentline, 75)});
  }
  if (!solutions.iter_solver.empty()) put(fix_unit, "(a,/)", {iterative_solution_line()});

  // 6. covariables
  for (int32_t t = 1; t <= nq; ++t)
    if (has_covariables(t)) covariables(t);
  w_.regcoeff.clear();
  w_.pvec.clear();

  // 7.-10. fixed effects
  if (tex_) {
    // Both LaTeX files use the same channel, so the first must be closed before the second is
    // opened.
    close_result(tex_unit, "covar.tex");
    open_result(tex_unit, "fixed.tex");
  }
  int32_t maxlev = 1;
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t i = 1; i <= count_of(numbers.nfix, t); ++i)
      maxlev = std::max(maxlev, levels.fx_nlev(i, t));
  size_levels(maxlev);
  for (int32_t t = 1; t <= nq; ++t)
    if (has_fixed_part(t)) fixed_effects(t);

  // 11. extra effects
  if (any_trait(has_extra)) {
    int32_t m = 1;
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t e = 1; e <= count_of(numbers.next, t); ++e) m = std::max(m, levels.ex_nlev(e, t));
    // Replaces the arrays sized for the fixed effects, so it may only come after their tables. The
    // deviations in svec are not needed for extra effects and are left alone.
    alloc_or_stop("all svec", [&] {
      w_.nrecs.alloc(m);
      w_.fbar.alloc(m);
    });
    for (int32_t t = 1; t <= nq; ++t)
      if (has_extra(t)) extra_effects(t);
  }

  // 12. trailer
  unit(fix_unit) << ff(" ") << '\n'
                 << ff("**  marks effects which have been set to zero for the analysis ") << '\n';
  if (!w_.raw_means) unit(fix_unit) << ff(" Raw means & no.s of records not calculated") << '\n';
  // Flushing forces buffered rows out, so a write that failed shows up here and is reported with
  // the file's name.
  if (!unit(fix_unit).flush()) {
    errl(1, ff("Error writing file \"", rtrim(filenames.fixsolfile), "\""));
    write_errlines(1, 1, true);
  }
  write_tvnbottom(fix_unit);
  if (passes) close_datfile(data_unit);
  options.wide_output = wide;
  if (tex_) close_result(tex_unit, "fixed.tex");
}

}  // namespace

double solution(int64_t e) {
  const int64_t n = position(e);
  const auto& s = solutions.solsave;
  // Besides equations outside the system, n < 1 also catches a non-positive e when there is no
  // ordering, since position() then returns e itself.
  if (n < 1 || !s.allocated() || n > s.ubound()) return 0.0;
  return s(n);
}

double std_error(int64_t e) {
  const int64_t n = position(e);
  const auto& s = solutions.solerrs;
  if (n < 1 || !s.allocated() || n < s.lbound() || n > s.ubound()) return 0.0;
  const double v = s(n);
  // A diagonal of 0.25 gives 0.5, while -0.1 is returned as it is. The negative value thus stays
  // visible in the table, and t_value() turns it into a t of 0.
  return v > 0 ? std::sqrt(v) : v;
}

bool nint_checked(double x, int64_t& n) {
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
  // The limits are strict because 2147483647.5 would round up past the largest 32-bit integer. On
  // refusal n is left unchanged.
  if (!(x > -2147483648.5 && x < 2147483647.5)) return false;
  // Adding or subtracting a half by sign takes 2.5 to 3 and -2.5 to -3.
  n = static_cast<int64_t>(x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5));
  return true;
}

double t_value(double sol, double se) { return se > 0 ? sol / se : 0.0; }

std::string stars(double t) {
  // thresholds as single-precision values, compared strictly
  const double a = std::fabs(t);
  // Tested from the highest threshold down, so the first hit decides: a t of -2.7 has size 2.7 and
  // gets "** ". Each result is three characters long, which keeps the column width fixed.
  if (a > static_cast<double>(3.2905f)) return "***";
  if (a > static_cast<double>(2.5758f)) return "** ";
  if (a > static_cast<double>(1.96f)) return "*  ";
  return "   ";
}

void open_result(int u, const std::string& file) {
  try {
    unit_open(u, file, false);
  } catch (const std::exception&) {
    errl(1, ff("Error opening file \"", rtrim(file), "\" for writing"));
    write_errlines(1, 1, true);
  }
}

void close_result(int u, const std::string& file) {
  // The state of the flush is taken before the channel is closed and reported afterwards, so the
  // channel is released even when the write failed.
  const bool ok = static_cast<bool>(unit(u).flush());
  unit_close(u);
  if (!ok) {
    errl(1, ff("Error writing file \"", rtrim(file), "\""));
    write_errlines(1, 1, true);
  }
}

}  // namespace fixsoln

std::string iterative_solution_line() {
  const solutions_t& s = solutions;
  return fformat("(1x,3a,i9,a,es12.4,a)",
                 {"Iterative solution \"", s.iter_solver, "\":", int64_t{s.iter_count},
                  " iterates, relative residual ||b - Kx|| / ||b|| =", s.iter_residual,
                  s.iter_converged ? "" : "  - NOT converged"});
}

void write_fixsolns() {
  // A new Writer for each call starts with no counted levels and no curve names taken, so nothing
  // gathered in an earlier call is reused.
  fixsoln::Writer w;
  w.run();
}

}  // namespace tvn
