// Covariable curves "Curve_<covariable>[_<trait>].dat": the fitted trait
// value at every integer value (or every distinct value) of a covariable,
// beside the number of records and the raw mean of the trait there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/covmeans.h"
#include "common/fformat.h"
#include "common/filepart.h"
#include "common/legpolynomials.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/ssplines.h"
#include "common/units.h"
#include "common/usrfuncs.h"
#include "output/fixsoln.h"
#include "recode/recode.h"

namespace tvn::fixsoln {

namespace {

const FFormat& plain_line() {
  // Built once, on the first call, and then shared by every line of every curve.
  static const FFormat f("(i6,g20.8,i8,g13.6)");
  return f;
}

const FFormat& nested_line() {
  static const FFormat f("(i12,i6,g20.8,i8,g13.6)");
  return f;
}

// Records and raw mean at value x; none outside the counted range.
int32_t count_at(const work_t& w, int64_t x) { return x >= w.lo && x <= w.hi ? w.nrecs(x) : 0; }
// The range is tested before the subscript is used, so a curve point outside the counted values
// shows a mean of 0 beside 0 records.
double mean_at(const work_t& w, int64_t x) { return x >= w.lo && x <= w.hi ? w.fbar(x) : 0.0; }

// Sum over the coefficients j0..j1 of basis(j) * regcoeff(j).
template <class B>
double fitted(const work_t& w, double base, int32_t j0, int32_t j1, B&& basis) {
  double y = base;
  // The index j is the order of the coefficient; the caller's function turns it into a subscript
  // of its own basis table. A coefficient whose basis value is 0 is not read.
  for (int32_t j = j0; j <= j1; ++j) {
    const double b = basis(j);
    if (b != 0.0) y += b * w.regcoeff(j);
  }
  return y;
}

// Powers of the deviation d into pvec: pvec(m + 1) = d^m.
void powers(work_t& w, double d, int32_t n) {
  // Needs room for n + 1 values. With d = 2 and n = 3 the vector holds 1, 2, 4 and 8.
  w.pvec(1) = 1.0;
  for (int32_t m = 1; m <= n; ++m) w.pvec(m + 1) = w.pvec(m) * d;
}

// Normalised Legendre polynomials of orders 0..n at xs into pvec(1..n+1).
void legendre(work_t& w, double xs, int32_t n) {
  const auto& lp = legpolynomials;
  for (int32_t i = 0; i <= n; ++i) {
    // leg_coeffs(m + 1, i + 1) is the coefficient of xs to the power m in the polynomial of order
    // i. The power p is advanced before the test for a zero coefficient, otherwise a skipped term
    // would leave later powers too low.
    double v = lp.leg_coeffs(1, i + 1), p = 1.0;
    for (int32_t m = 1; m <= i; ++m) {
      p *= xs;
      if (lp.lleg_not0(m + 1, i + 1)) v += lp.leg_coeffs(m + 1, i + 1) * p;
    }
    w.pvec(i + 1) = v;
  }
}

void no_range_warning(const work_t& w) {
  errl(1, ff("Curve of covariable \"", rtrim(model.covar(w.k, w.t)), "\" (trait", w.t,
             "): no range of values to scale to [-1, 1]"));
  errl(2, ff(" ... no curve written to \"", w.curve, "\""));
  write_errlines(1, 2, false);
}

// Curve of a covariable that is not nested.
void plain_curve(work_t& w) {
  const int32_t k = w.k, t = w.t;
  const std::string type = rtrim(mudmap.cv_type(k, t));
  if (type != "POL" && type != "LEG" && type != "BSP" && type != "USR") return;
  const int32_t j0 = model.nreg0(k, t), j1 = model.nreg(k, t);
  // Order j1 needs j1 + 1 polynomials, since orders count from 0; this is tested before any
  // coefficient is read.
  if (type == "LEG" && j1 + 1 > legpolynomials.kleg_max) stop_tag("legendre");
  gather_covinfo(w, k, t, 1);
  // With centred trait values the solutions are deviations, so the curve starts from the trait
  // mean.
  const double base = options.ycenter ? means.tr_xbar(t) : 0.0;
  std::ostream& o = unit(curve_unit);
  auto line = [&](int64_t x, double y) {
    o << plain_line().line({x, y, count_at(w, x), mean_at(w, x)}) << '\n';
  };

  if (type == "POL" || type == "LEG") {
    const double mn = means.cv_min(k, t), range = means.cv_max(k, t) - mn;
    // Written as a negation so that a NaN range is refused too, as the scaling below divides by
    // it.
    if (type == "LEG" && !(range > 0)) {
      no_range_warning(w);
      return;
    }
    for (int64_t x = w.lo; x <= w.hi; ++x) {
      // the padded end values only where records fall
      if ((x == w.lo || x == w.hi) && count_at(w, x) == 0) continue;
      if (type == "POL") {
        powers(w, static_cast<double>(x) - means.cv_xbar(k, t), j1);
      } else {
        // Maps the observed range to -1 to 1: with a minimum of 20 and a range of 40, x = 30
        // becomes -0.5 and x = 60 becomes 1. The cap holds values above the maximum at 1.
        const double xs = std::min(-1.0 + 2.0 * (static_cast<double>(x) - mn) / range, 1.0);
        legendre(w, xs, j1);
      }
      line(x, fitted(w, base, j0, j1, [&](int32_t j) { return w.pvec(j + 1); }));
    }
  } else if (type == "BSP") {
    const int32_t s = ssplines.bsplno(k, t);
    for (int32_t v = 1; v <= ssplines.bsp_nlev(s); ++v) {
      const int32_t c = ssplines.bsp_codes(v, s);
      // Rows of bspmat count from 1 and coefficients from 0, hence j + 1. The curve has one point
      // for each distinct value and none in between.
      line(c, fitted(w, base, j0, j1, [&](int32_t j) { return ssplines.bspmat(j + 1, v, s); }));
    }
  } else {
    // the rows of a user function follow the values of every trait using it
    const int32_t f = usrfuncs.usrfno(k, t);
    for (int32_t v = 1; v <= covmeans.cv_nlev(k, t); ++v) {
      const int32_t c = covmeans.cv_codes(v, k, t);
      // The value is looked up in the function's own table, because v counts the values of this
      // trait alone. A value without a row there is passed over.
      const int32_t row = usrfunc_level(f, c);
      if (row < 1) continue;
      // A user function has no coefficient of order 0, so the sum starts at 1 and j is the column
      // of usrfmat without a shift.
      line(c, fitted(w, base, 1, j1, [&](int32_t j) { return usrfuncs.usrfmat(j, row, f); }));
    }
  }
}

// Curve of level w.l of a nested covariable.
void nested_curve(work_t& w) {
  const int32_t k = w.k, t = w.t, l = w.l;
  const std::string type = rtrim(mudmap.cv_type(k, t));
  const int32_t j0 = model.nreg0(k, t), j1 = model.nreg(k, t);
  const auto& cm = covmeans;
  // The sign of neff selects the table of level codes: positive values index fx_codes, the others
  // ex_codes by their absolute value.
  const int32_t code = w.neff > 0 ? levels.fx_codes(l, w.neff, t) : levels.ex_codes(l, -w.neff, t);
  const bool any = cm.cnest_nrec.allocated() && cm.cnest_nrec(l, k, t) > 0;
  int64_t lo = 0, hi = 0;
  // The range is widened by one on each side, so records from 3 to 7 give 2 to 8. If either end
  // cannot be rounded to an integer, both limits go back to 0, as one may already have been set.
  if (any && nint_checked(cm.cnest_xmin(l, k, t), lo) && nint_checked(cm.cnest_xmax(l, k, t), hi)) {
    --lo;
    ++hi;
  } else {
    lo = hi = 0;
  }
  std::ostream& o = unit(curve_unit);
  if (type == "POL") {
    // a level without records has no curve
    if (!any) return;
    gather_covinfo(w, k, t, w.nlev);
    // Trait and covariable are both taken relative to the means of this level, not to the overall
    // means used for a plain curve.
    const double base = options.ycenter ? cm.cnest_ybar(l, k, t) : 0.0;
    // The widened end points are written here even without records, unlike those of a plain curve.
    for (int64_t x = lo; x <= hi; ++x) {
      powers(w, static_cast<double>(x) - cm.cnest_xbar(l, k, t), j1);
      const double y = fitted(w, base, j0, j1, [&](int32_t j) { return w.pvec(j + 1); });
      o << nested_line().line({code, x, y, count_at(w, x), mean_at(w, x)}) << '\n';
    }
    return;
  }
  // For the other types a block with the level's code, range, means and coefficients takes the
  // place of the points. It is written for a level without records as well, with a range of 0 to
  // 0.
  o << fformat("(a,i5,a,3i10)", {"Nested curve no. =", l, "  Code", code, lo, hi}) << '\n';
  const double xbar = cm.cnest_xbar.allocated() ? cm.cnest_xbar(l, k, t) : 0.0;
  const double ybar = cm.cnest_ybar.allocated() ? cm.cnest_ybar(l, k, t) : 0.0;
  o << ff("Basis function     =", type) << '\n'
    << ff("Mean covariable    =", xbar) << '\n'
    << ff("Mean trait value   =", ybar) << '\n';
  std::string coeffs = ff("Regression coeff.s =");
  for (int32_t j = j0; j <= j1; ++j) coeffs += ff_item(w.regcoeff(j));
  o << coeffs << '\n' << ff(" Writing out of curve for nested covariable disabled") << '\n';
}

}  // namespace

std::string curve_stem(int32_t k, int32_t t) {
  std::string stem = curve_stem_prefix + file_part(covariable_base(model.covar(k, t)), FilePartRule::no_slash);
  // The trait is part of the name only when there are several, so that their curves of one
  // covariable go to different files.
  if (numbers.nq > 1) stem += "_" + file_part(model.trait(t), FilePartRule::no_slash);
  return stem;
}

std::string curve_file(work_t& w, int32_t k, int32_t t) {
  const std::string stem = curve_stem(k, t);
  std::string file = stem + ".dat";
  // Counts up from 2 until the name is free: a second curve with the same stem goes to stem-2.dat,
  // a third to stem-3.dat.
  for (int n = 2; w.curve_files.count(file) != 0; ++n) file = stem + "-" + std::to_string(n) + ".dat";
  if (file != stem + ".dat") {
    errl(1, ff("Curve of covariable \"", rtrim(model.covar(k, t)), "\" of trait \"",
               rtrim(model.trait(t)), "\" written to \"", file, "\""));
    errl(2, ff(" ... \"", stem, ".dat\" holds the curve of another covariable"));
    write_errlines(1, 2, false);
  }
  // The name is recorded in the work area, which has to last over all curves for the search above
  // to see earlier files.
  w.curve_files.insert(file);
  return file;
}

void covar_curve(work_t& w) {
  // Called once per level, with level 1 first: that call names and opens the file, and later
  // levels add to it.
  if (w.l == 1) {
    w.curve = curve_file(w, w.k, w.t);
    open_result(curve_unit, w.curve);
  }
  if (w.nlev < 2) plain_curve(w);
  else nested_curve(w);
  // The test is >= so that a covariable with fewer than two levels closes its file in the same
  // call that opened it.
  if (w.l >= w.nlev) close_result(curve_unit, w.curve);
}

}  // namespace tvn::fixsoln
