// B-spline covariables: one spline per distinct covariable name of type
// "BSP" (shared by all traits that fit it), its distinct values from one
// pass over the data, equally spaced knots over their range and the basis
// values at every distinct value.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/datafile.h"
#include "common/fformat.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/ssplines.h"
#include "common/units.h"
#include "data/data.h"
#include "recode/covbases.h"

namespace tvn {

std::string covariable_base(std::string_view term) {
  std::string_view s = term.substr(0, std::min<size_t>(term.find('('), term.size()));
  const size_t b = s.find_first_not_of(' ');
  s = b == std::string_view::npos ? std::string_view{} : s.substr(b);
  return padto(s, 20);
}

namespace {

constexpr double int32_lo = -2147483648.5, int32_hi = 2147483647.5;

// Nearest integer, halves away from zero (the value is within 32 bits).
int32_t nint32(double v) {
  return static_cast<int32_t>(v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5));
}

std::string quoted(std::string_view s) { return "\"" + rtrim(s) + "\""; }

[[noreturn]] void type_mismatch(const std::string& name, const std::string& type) {
  errl(1, ff("Error : mismatch in covariable type across traits"));
  errl(2, ff("       covariable     : ", quoted(name)));
  errl(3, ff("       covariable type: ", quoted(type)));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// Degree of covariable c of trait t. With one model for all traits the
// model map sets the spline terms of trait 1 only; the other traits fit
// the same terms.
int32_t cov_degree(int32_t c, int32_t t) {
  return options.equal_model ? model.covdegree(c, 1) : model.covdegree(c, t);
}

// Candidate capacity of spline s: the number of whole values in the rounded
// range of its occurrences with records, 0 included when a value 0 may be
// taken as it stands in a record holding all traits.
int64_t spline_capacity(int32_t s) {
  const auto& sp = ssplines;
  bool any = false;
  int32_t lo = 0, hi = 0;
  for (int32_t k = 1; k <= sp.bsplnn(s); ++k) {
    const int32_t c = sp.bsplmap(1, k, s), t = sp.bsplmap(2, k, s);
    if (means.cv_nrec(c, t) < 1) continue;
    const double a = means.cv_min(c, t), b = means.cv_max(c, t);
    if (!(a > int32_lo && b < int32_hi)) {
      errl(1, ff("B-Splines: covariable values beyond the range of 4-byte integers : ",
                 quoted(model.covar(c, t))));
      errl(2, ff(" ... trait no.", t, "  range =", a, b));
      write_errlines(1, 2, true);
    }
    const int32_t l = nint32(a), h = nint32(b);
    lo = any ? std::min(lo, l) : l;
    hi = any ? std::max(hi, h) : h;
    any = true;
    if (rtrim(model.covzer(c, t)) == "IGN" && all_traits_layout()) {
      lo = std::min(lo, 0);
      hi = std::max(hi, 0);
    }
  }
  return any ? int64_t{hi} - lo + 1 : 1;
}

[[noreturn]] void knot_stop(int32_t c, int32_t r, int32_t d) {
  errl(1, ff("B-Splines: Invalid no. of knots", c));
  errl(2, " ... no. of regression coefficients specified =" + ff_item(r));
  errl(3, " ... degree of fit                            =" + ff_item(d));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

void print_knots(const Vec<double>& t) {
  const int64_t k = t.extent();
  std::string line = " FX bspknots: ";
  for (int64_t i = 1; i <= k; ++i) {
    line += fmt_g(t(i), 14, 6);
    if (i % 8 == 0 || i == k) {
      screen() << rtrim(line) << '\n';
      line = std::string(11, ' ');
    }
  }
}

}  // namespace

void check_bspsize(int32_t n) {
  const int64_t cap = ssplines.bsp_codes.extent(1);
  if (n <= cap) return;
  errl(1, ff("bsp_codes too small ", n, static_cast<int32_t>(cap)));
  write_errlines(1, 1, true);
}

void add2covlst(int32_t& nlev, int32_t s, double value) {
  if (!(value > int32_lo && value < int32_hi)) {
    errl(1, ff("B-spline covariable value beyond the range of 4-byte integers :", value));
    data_err(2, datafile.ndatrec, 1);
  }
  const int32_t v = nint32(value);
  int32_t* list = &ssplines.bsp_codes(1, s);
  int32_t* end = list + nlev;
  int32_t* at = std::lower_bound(list, end, v);
  if (at != end && *at == v) return;
  check_bspsize(nlev + 1);
  std::copy_backward(at, end, end + 1);
  *at = v;
  ++nlev;
}

void collect_bspvalues(std::string_view cvtype) {
  rewind_datfile(1);
  Vec<double> dvec;
  alloc_or_stop("alloc dvec 9", [&] { dvec.alloc(datrec_width()); });
  for (;;) {
    int32_t t = 0;
    const DatRec r = read_datrec(1, dvec, t);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    for (int32_t c = 1; c <= numbers.ncov(t); ++c) {
      if (mudmap.cv_type(c, t) != cvtype) continue;
      const int32_t s = ssplines.bsplno(c, t);
      add2covlst(ssplines.bsp_nlev(s), s, dvec(mudmap.cv_dcolno(c, t)));
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
  rewind_datfile(1);
}

Vec<double> bspknots_uniform(int32_t s, int32_t d, int32_t r) {
  const int32_t c = r - d + 1;
  // one knot over the range would make the spacing 0/0
  if (c < 2) knot_stop(c, r, d);
  const int32_t nv = ssplines.bsp_nlev(s);
  const double lo = ssplines.bsp_codes(1, s), hi = ssplines.bsp_codes(std::max(nv, 1), s);
  if (nv < 2 || !(hi > lo)) {
    const int32_t c1 = ssplines.bsplmap(1, 1, s), t1 = ssplines.bsplmap(2, 1, s);
    errl(1, ff("B-Splines: covariable ", quoted(model.covar(c1, t1)),
               " has fewer than two distinct values - no spline can be fitted"));
    errl(2, " ... distinct values =" + ff_item(nv) + "  value =" + ff_item(lo));
    write_errlines(1, 2, true);
  }
  const int32_t K = c + 2 * d;
  const double h = (hi - lo) / (c - 1);
  Vec<double> t;
  alloc_or_stop("all knotv", [&] { t.alloc(K); });
  for (int32_t k = 1; k <= d; ++k) t(k) = lo - (d - k + 1) * h;
  for (int32_t k = 1; k <= c; ++k) t(d + k) = lo + (k - 1) * h;
  t(d + c) = hi;  // exactly, so that the largest value meets the closed interval
  for (int32_t k = 1; k <= d; ++k) t(d + c + k) = hi + k * h;
  return t;
}

void bspline_coeffs(int32_t s, int32_t degree, int32_t nknots, int32_t nval,
                    const Vec<double>& knots) {
  const int32_t K = nknots, d = degree;
  // the interval [t(K-d-1), t(K-d)] ends at the largest value of the range
  // and is closed: that value lies in it rather than in the first interval
  // beyond the range, so the basis functions of the spline cover it for
  // every degree (degree 0 included)
  const int32_t last = K - d - 1;
  const double top = knots(K - d);
  Mat<double> N;  // (knot index, level) for one value
  alloc_or_stop("all mm", [&] { N.alloc_b(Bounds{1, K}, Bounds{0, d}); });
  for (int32_t v = 1; v <= nval; ++v) {
    const double x = ssplines.bsp_codes(v, s);
    N.fill(0.0);
    for (int32_t i = 1; i <= K - 1; ++i) {
      const double a = knots(i), b = knots(i + 1);
      if (!(a < b)) continue;
      if ((a <= x && x < b) || (i == last && x == top)) N(i, 0) = 1.0;
    }
    if (x == top && last >= 1 && last + 1 <= K - 1) N(last + 1, 0) = 0.0;
    for (int32_t p = 1; p <= d; ++p)
      for (int32_t i = 1; i <= K - p; ++i) {
        double val = 0;
        if (knots(i + p) > knots(i))
          val += (x - knots(i)) / (knots(i + p) - knots(i)) * N(i, p - 1);
        if (i + p + 1 <= K && knots(i + p + 1) > knots(i + 1))
          val += (knots(i + p + 1) - x) / (knots(i + p + 1) - knots(i + 1)) * N(i + 1, p - 1);
        N(i, p) = val;
      }
    for (int32_t i = 1; i <= K; ++i) ssplines.bspmat(i, v, s) = N(i, d);
  }
}

int32_t bspline_level(int32_t s, double x) {
  if (!(x > int32_lo && x < int32_hi)) return 0;
  const int32_t v = nint32(x);
  const int32_t n = ssplines.bsp_nlev(s);
  if (n < 1) return 0;
  const int32_t* list = &ssplines.bsp_codes(1, s);
  const int32_t* at = std::lower_bound(list, list + n, v);
  if (at == list + n || *at != v) return 0;
  return static_cast<int32_t>(at - list) + 1;
}

void setup_bsplines() {
  auto& sp = ssplines;
  const int32_t nq = numbers.nq;
  int32_t m = 0;
  for (int32_t t = 1; t <= nq; ++t) m = std::max(m, numbers.ncov(t));
  const int32_t mn = std::max(m * nq, 1);

  // 1. work lists of distinct names and their types; the record's arrays
  std::vector<std::string> names, types;
  alloc_or_stop("alloc covname", [&] {
    names.reserve(static_cast<size_t>(mn));
    types.reserve(static_cast<size_t>(mn));
  });
  if (!sp.bspl.allocated()) {
    alloc_or_stop("all bsp", [&] {
      sp.bspl.alloc(mn);
      sp.bspldeg.alloc(mn);
      sp.bsplreg.alloc(mn);
      sp.bsplcov.alloc(mn);
      sp.bsplno.alloc(std::max(m, 1), nq);
      sp.bsplmap.alloc(2, mn, mn);
      sp.bsplnn.alloc(mn);
    });
  }
  sp.nbspl = 0;
  sp.bsplmap.fill(0);
  sp.bsplnn.fill(0);
  sp.bsplcov.fill("XXX");
  if (model.semipno.allocated()) model.semipno.fill(0);

  // 2. number the splines in order of first appearance
  int64_t capacity = 1;
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t c = 1; c <= numbers.ncov(t); ++c) {
      const std::string name = covariable_base(model.covar(c, t));
      const std::string& type = mudmap.cv_type(c, t);
      const auto it = std::find(names.begin(), names.end(), name);
      if (it != names.end()) {
        const size_t j = static_cast<size_t>(it - names.begin());
        if (type != types[j]) type_mismatch(name, types[j]);
        if (type != "BSP") continue;
        const int32_t s = sp.bspl(static_cast<int32_t>(j) + 1);
        if (cov_degree(c, t) != sp.bspldeg(s)) {
          errl(1, ff("Error : mismatch in covariable degree across traits"));
          errl(2, ff("       covariable: ", quoted(name)));
          errl(3, ff("       degree      =", sp.bspldeg(s)));
          write_errlines(1, 3, true);
        }
        if (options.semipar && padto(model.covcov(c, t), 3) != sp.bsplcov(s)) {
          errl(1, ff("Error: mismatch in covariable covopt across traits"));
          errl(2, ff(padto(model.covcov(c, t), 3), "  ", sp.bsplcov(s)));
          write_errlines(1, 2, true);
        }
        const int32_t k = ++sp.bsplnn(s);
        sp.bsplmap(1, k, s) = c;
        sp.bsplmap(2, k, s) = t;
        sp.bsplno(c, t) = s;
        continue;
      }
      names.push_back(name);
      types.push_back(type);
      if (type != "BSP") continue;
      const int32_t s = ++sp.nbspl;
      sp.bspl(static_cast<int32_t>(names.size())) = s;
      sp.bspldeg(s) = cov_degree(c, t);
      sp.bsplreg(s) = std::abs(model.nreg(c, t)) + 1;
      if (options.semipar) {
        sp.bsplcov(s) = padto(model.covcov(c, t), 3);
        for (int32_t r = 1; r <= numbers.krand; ++r)
          if (model.semiprnd.allocated() && model.semiprnd(r) &&
              rtrim(model.krandom(r)) == rtrim(name))
            model.semipno(r) = s;
      }
      sp.bsplno(c, t) = s;
      sp.bsplnn(s) = 1;
      sp.bsplmap(1, 1, s) = c;
      sp.bsplmap(2, 1, s) = t;
    }
  // the table of values spans the rounded range of every occurrence
  for (int32_t s = 1; s <= sp.nbspl; ++s) capacity = std::max(capacity, spline_capacity(s));
  if (capacity * std::max(sp.nbspl, 1) >= (int64_t{1} << 31)) {
    errl(1, ff("B-Splines: too many distinct values of spline covariables to list them"));
    errl(2, ff(" ... values per spline up to", capacity, ", splines =", sp.nbspl));
    write_errlines(1, 2, true);
  }

  // 3. distinct values of every spline
  if (!sp.bsp_nlev.allocated()) {
    alloc_or_stop("all bsp2", [&] {
      sp.bsp_nlev.alloc(std::max(sp.nbspl, 1));
      sp.bsp_codes.alloc(static_cast<int32_t>(capacity), std::max(sp.nbspl, 1));
    });
  }
  sp.bsp_nlev.fill(0);
  sp.bsp_codes.fill(0);
  collect_bspvalues("BSP");

  // 4. table of basis values
  if (!sp.bspmat.allocated()) {
    int32_t mk = 1, mv = 1;
    for (int32_t s = 1; s <= sp.nbspl; ++s) {
      mk = std::max(mk, sp.bsplreg(s) + sp.bspldeg(s) + 1);
      mv = std::max(mv, sp.bsp_nlev(s));
    }
    alloc_or_stop("all bspmat", [&] { sp.bspmat.alloc(mk, mv, std::max(sp.nbspl, 1)); });
  }
  sp.bspmat.fill(0.0);

  // 5. knots, basis and covariance structure of each spline
  for (int32_t s = 1; s <= sp.nbspl; ++s) {
    const int32_t d = sp.bspldeg(s), r = sp.bsplreg(s);
    const Vec<double> knots = bspknots_uniform(s, d, r);
    print_knots(knots);
    if (knots.extent() > sp.bspmat.extent(1) || sp.bsp_nlev(s) > sp.bspmat.extent(2))
      stop_tag("all bspmat");  // a later call with larger splines than the first
    bspline_coeffs(s, d, static_cast<int32_t>(knots.extent()), sp.bsp_nlev(s), knots);
    if (options.semipar) {
      const int32_t c1 = sp.bsplmap(1, 1, s), t1 = sp.bsplmap(2, 1, s);
      bspline_covstruc(sp.bsplcov(s), s, r - model.nreg0(c1, t1));
    }
  }
}

}  // namespace tvn
