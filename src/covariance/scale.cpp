// The scale of the traits, against which the floors of the parameterisation,
// the tolerances of the covariance inverses and the steps of the
// maximisation are set: the raw variance of the trait each row of a
// covariance matrix belongs to. Results then do not depend on the unit in
// which a trait is recorded.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/phimat.h"
#include "common/residualvars.h"
#include "covariance/param.h"

namespace tvn {

namespace {

template <class T>
bool within(const Vec<T>& v, int64_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound();
}

// Row i of covariance matrix k: its trait (0 when the model does not say)
// and, for a coefficient of a random regression, the number of its basis
// function (0 otherwise).
struct row_of_t {
  int32_t trait = 0, function = 0;
};

row_of_t row_of(int32_t k, int32_t i) {
  const int32_t nq = numbers.nq;
  const auto& q = model.kqrun;
  auto listed = [&](int32_t j) -> int32_t {
    return q.allocated() && j >= q.lbound(1) && j <= q.ubound(1) && k >= q.lbound(2) && k <= q.ubound(2) ? q(j, k)
                                                                                                         : 0;
  };
  const bool joint = within(model.ksigam, k) && model.ksigam(k);
  if (options.randreg && k >= 1) {
    const row_of_t none{nq <= 1 ? 1 : 0, 0};
    const auto& s = model.ksfit;
    if (!s.allocated() || !within(model.nnq, k) || k > s.ubound(1)) return none;
    if (joint && model.nnq(k) == 1 && within(model.nnq2, k) && model.nnq2(k) == 1 && within(model.kkfit, k)) {
      // one trait: the coefficients of the first effect, then those of the second
      const int32_t ta = listed(1), tb = listed(2);
      if (ta < 1 || ta > s.ubound(2)) return none;
      const int32_t na = s(k, ta);
      if (i <= na) return {nq <= 1 ? 1 : ta, i};
      return i <= model.kkfit(k) ? row_of_t{nq <= 1 ? 1 : tb, i - na} : none;
    }
    // the coefficients of each trait in turn
    int32_t last = 0;
    for (int32_t j = 1; j <= model.nnq(k); ++j) {
      const int32_t t = listed(j);
      if (t < 1 || t > s.ubound(2)) return none;
      last += s(k, t);
      if (i <= last) return {nq <= 1 ? 1 : t, i - last + s(k, t)};
    }
    return none;
  }
  if (nq <= 1) return {1, 0};
  if (k == 0) return {i >= 1 && i <= nq ? i : 0, 0};
  if (!joint && model.kkfit.allocated() && model.kkfit(k) == nq) return {i, 0};
  const int32_t t = listed(i);
  return {t >= 1 && t <= nq ? t : 0, 0};
}

// The largest square of basis function f of random-regression matrix k over
// the values of its control variable, for the bases whose values carry the
// unit of the control variable (its powers, "POL") or are the user's
// ("USR"); 0 for the others, which map its range onto a fixed one, and when
// the basis tables are not made.
double largest_square(int32_t k, int32_t f) {
  constexpr int32_t powers = 0, users = 9;  // basis codes
  const auto& pm = phimat;
  if (f < 1 || pm.nphi < 1 || !within(model.kkmeta, k) || !pm.phi.allocated() || !pm.kkphi.allocated()) return 0;
  const int32_t set = model.kkmeta(k);
  if (set < 1 || set > pm.nphi || set > pm.phi.extent(3) || f > pm.phi.extent(2)) return 0;
  if (pm.kkphi(2, set) != powers && pm.kkphi(2, set) != users) return 0;
  const int32_t c = pm.kkphi(1, set);
  if (!within(levels.mm_nlev, c)) return 0;
  double m = 0;
  for (int32_t l = 1; l <= std::min<int64_t>(levels.mm_nlev(c), pm.phi.extent(1)); ++l)
    m = std::max(m, pm.phi(l, f, set) * pm.phi(l, f, set));
  return std::isfinite(m) ? m : 0;
}

// The effect of random matrix k enters the data part through plain
// incidences and its matrix is a factor the model can hold at 0: its rows
// held at zero leave the effect out.
bool effect_nestable(int32_t k) {
  const auto& e = estimates;
  if (k < 1 || k > numbers.krand || options.randreg || options.principal || options.penalize) return false;
  if (!e.para_form.allocated()) return false;
  const std::string& form = e.para_form(k);
  if (form != "Variance" && form != "Cholesky") return false;
  // effects outside the plain incidences of the data part
  if (residualvars.peq_model && k == residualvars.krndpeq) return false;
  if (within(model.ksigam, k) && model.ksigam(k)) return false;
  if (within(model.semiprnd, k) && model.semiprnd(k)) return false;
  if (geneticgroups.gengroups && k == geneticgroups.krndggrp) return false;
  return true;
}

// Whether any element of the flag array a (1..) is set.
bool any_set(const Vec<logical>& a) {
  for (int64_t p = 1; a.allocated() && p <= a.size(); ++p)
    if (a(p)) return true;
  return false;
}

bool is_diagonal_param(int32_t p) {
  const auto& e = estimates;
  return e.iparnos.allocated() && p >= 1 && p <= e.iparnos.extent(2) && e.iparnos(2, p) >= 1 &&
         e.iparnos(2, p) == e.iparnos(3, p);
}

}  // namespace

double row_scale(int32_t k, int32_t i) {
  const row_of_t row = row_of(k, i);
  const int32_t t = row.trait;
  if (t < 1 || !within(means.tr_var, t) || (within(means.nrec, t) && means.nrec(t) <= 0)) return 1.0;
  double r = means.tr_var(t) * means.tr_var(t);
  if (!(r > 0 && std::isfinite(r))) return 1.0;
  // a coefficient contributes its variance times the square of its basis
  // function to the variance of a record: its scale is the trait's over the
  // largest such square, which carries the unit of the control variable
  if (row.function > 0) {
    const double m = largest_square(k, row.function);
    if (m > 0 && std::isfinite(r / m)) r /= m;
  }
  return r;
}

bool rows_of_coefficients(int32_t k) { return largest_square(k, row_of(k, 1).function) > 0; }

std::string row_scale_text(int32_t k) {
  return rows_of_coefficients(k) ? "the \"raw\" variance of its trait over the largest square of its basis function"
                                 : "the \"raw\" variance of its trait";
}

void scales_from_matrices() {
  const int32_t nq = std::max(numbers.nq, 1);
  std::vector<double> v(static_cast<size_t>(nq), 0.0);
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    const bool one = within(model.diagon1, k) && model.diagon1(k);
    const bool diag = one || (within(model.diagonal, k) && model.diagonal(k));
    const int32_t q = one ? 1 : model.kkfit(k);
    for (int32_t i = 1; i <= q; ++i) {
      const int32_t t = row_of(k, i).trait;
      if (t >= 1 && t <= nq) v[static_cast<size_t>(t - 1)] += model.cov(diag ? i : ihmssf(i, i, q), k);
    }
  }
  alloc_or_stop("alloc trait scales", [&] {
    means.tr_var.alloc(nq);
    means.nrec.alloc(nq);
  });
  for (int32_t t = 1; t <= nq; ++t) {
    const double x = v[static_cast<size_t>(t - 1)];
    const bool ok = x > 0 && std::isfinite(x);
    means.tr_var(t) = ok ? std::sqrt(x) : 1.0;
    means.nrec(t) = ok ? 1 : 0;
  }
}

std::vector<double> row_scales(int32_t k, int32_t n) {
  std::vector<double> s(static_cast<size_t>(std::max(n, 0)));
  for (int32_t i = 1; i <= n; ++i) s[static_cast<size_t>(i - 1)] = row_scale(k, i);
  return s;
}

std::vector<double> record_scales(const int32_t* nrec, int32_t nq) {
  std::vector<double> s;
  for (int32_t t = 1; t <= nq; ++t) s.insert(s.end(), static_cast<size_t>(std::max(nrec[t - 1], 0)), row_scale(0, t));
  return s;
}

double param_scale(int32_t p) {
  const auto& e = estimates;
  if (!e.iparnos.allocated() || p < 1 || p > e.iparnos.extent(2)) return 1.0;
  if (e.parlogs.allocated() && p <= e.parlogs.size() && e.parlogs(p)) return 1.0;  // a relative change
  // the canonical pair G = T L T', R = T (I - L) T': the eigenvalues have no
  // unit, element (i, j) of T that of the standard deviation of trait i
  const int32_t q = numbers.mfit, b = e.npreres;
  if (numbers.krand >= 1 && e.para_form.allocated() && e.para_form.ubound() >= 1 && e.para_form(1) == "CanonDec" &&
      q >= 1 && p > b && p <= b + q + q * q)
    return p <= b + q ? 1.0 : std::sqrt(row_scale(1, (p - b - q - 1) % q + 1));
  const int32_t k = e.iparnos(1, p), i = e.iparnos(2, p), j = e.iparnos(3, p), t = e.iparnos(4, p);
  if (k < 0 || k > numbers.krand || i < 1 || j < 1 || !e.para_form.allocated()) return 1.0;
  const std::string& form = e.para_form(k);
  const bool diag = (model.diagonal.allocated() && model.diagonal(k)) || (model.diagon1.allocated() && model.diagon1(k));
  if (form == "Original") return std::sqrt(row_scale(k, i) * row_scale(k, j));
  if (form != "Variance" && form != "Cholesky") return 1.0;
  if (diag) return std::sqrt(row_scale(k, i));
  // an element of row j (pivot order) of the factor, whose rows carry the unit of their trait
  const int32_t o = k == 0 ? (std::max(t, 1) - 1) * model.kkfit(0) : 0;
  if (!e.index.allocated() || o + j > e.index.ubound(1)) return 1.0;
  return std::sqrt(row_scale(k, e.index(o + j, k)));
}

diag_floors diag_floor(int32_t k, int32_t x) {
  const double s = row_scale(k, x), sd = std::sqrt(s), half_log = 0.5 * std::log(s);
  return {numbers.xlsmall + half_log, 21.0 + half_log, numbers.psmall * sd, 0.25 * sd};
}

double floor_depth(int32_t k) {
  const auto& d = estimates.floordepth;
  return k >= 0 && static_cast<size_t>(k) < d.size() ? d[static_cast<size_t>(k)] : 1.0;
}

void set_floor_depth(int32_t k, double depth) {
  auto& d = estimates.floordepth;
  if (k < 0) return;
  if (static_cast<size_t>(k) >= d.size()) d.resize(static_cast<size_t>(k) + 1, 1.0);
  d[static_cast<size_t>(k)] = std::min(depth, 1.0);
}

diag_floors edge_floor(int32_t k, int32_t x) {
  diag_floors f = diag_floor(k, x);
  const double d = floor_depth(k);
  if (d < 1) {
    f.logmin += 0.5 * std::log(d);
    f.plain *= std::sqrt(d);
  }
  return f;
}

double relative_floor(int32_t k, int32_t x) { return std::exp(2 * edge_floor(k, x).logmin) / row_scale(k, x); }

double edge_floor_target() { return 0.1 * numbers.eigzer; }

double lowest_floor() { return 1e-2 * numbers.eigzer; }

double matrix_zero(int32_t k) { return numbers.zero * floor_depth(k); }

int32_t rank_at_best(int32_t k) { return rank_at_best(k, numbers.eigzer); }

int32_t rank_at_best(int32_t k, double tol) {
  auto& e = estimates;
  const int32_t n = model.kkfit(k), m = numbers.mfit;
  int32_t first = 0;
  for (int32_t p = 1; p <= e.nparm && first == 0; ++p)
    if (e.iparnos(1, p) == k) first = p;
  if (first == 0 || n < 1) return n;
  std::vector<double> x(e.parbest.data(), e.parbest.data() + e.nparm), c(static_cast<size_t>(m) * m);
  // the evaluation's flag of a pending switch to log diagonals is left as it is
  const logical pending = e.change2logs(k);
  int32_t ipos = first - 1;
  bool invalid = false;
  parvec2covs(x.data(), k, ipos, m, c.data(), invalid);
  e.change2logs(k) = pending;
  if (invalid) return n;
  // the matrix itself in the form of its elements ("Original", as EM
  // takes it), else its factor
  const bool factor = e.para_form(k) != "Original";
  std::vector<double> half(static_cast<size_t>(n) * (n + 1) / 2);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      double z = factor ? 0 : c[static_cast<size_t>(j - 1) * m + i - 1];
      for (int32_t l = 1; factor && l <= m; ++l)
        z += c[static_cast<size_t>(l - 1) * m + i - 1] * c[static_cast<size_t>(l - 1) * m + j - 1];
      half[ihmssf(i, j, n) - 1] = z;
    }
  return n - count_scaled_below(half.data(), row_scales(k, n).data(), n, tol);
}

bool param_at_floor(int32_t p) {
  const auto& e = estimates;
  return e.parbest.allocated() && p >= 1 && p <= e.parbest.size() && param_at_floor(p, e.parbest(p));
}

bool pinned_at_floor(int32_t p, double v, double gradient) {
  return held_at_zero(p) || (gradient < 0 && param_at_floor(p, v));
}

namespace {

// Parameter p, at its floor, is a variance the model can leave out or a
// diagonal of a matrix at rank 0 the model can leave out.
bool floor_nestable(int32_t p) {
  if (zero_nestable(p)) return true;
  return is_diagonal_param(p) && rank0_nestable(estimates.iparnos(1, p));
}

}  // namespace

std::vector<int32_t> floors_nestable() {
  std::vector<int32_t> at;
  for (int32_t p = 1; p <= estimates.nparm; ++p)
    if (param_at_floor(p) && floor_nestable(p)) at.push_back(p);
  return at;
}

std::vector<int32_t> floors_kept() {
  std::vector<int32_t> at;
  for (int32_t p = 1; p <= estimates.nparm; ++p)
    if (!param_fixed(p) && param_at_floor(p) && !floor_nestable(p)) at.push_back(p);
  return at;
}

bool param_fixed(int32_t p) {
  const auto& fx = fixparameters.fixcovparm;
  return fx.allocated() && p >= 1 && p <= fx.ubound() && fx(p);
}

bool any_held_at_floor() { return any_set(estimates.atfloor); }

int32_t pivots_at_floor(int32_t k, int32_t t) {
  const auto& e = estimates;
  int32_t n = 0;
  for (int32_t p = 1; e.iparnos.allocated() && p <= e.iparnos.extent(2); ++p)
    if (e.iparnos(1, p) == k && e.iparnos(2, p) == e.iparnos(3, p) &&
        (k != 0 || std::max(e.iparnos(4, p), 1) == std::max(t, 1)) && param_at_floor(p))
      ++n;
  return n;
}

bool pivots_are_variances(int32_t k) {
  const bool diag = (model.diagonal.allocated() && model.diagonal(k)) || (model.diagon1.allocated() && model.diagon1(k));
  return diag || model.kkfit(k) == 1;
}

bool held_at_zero(int32_t p) {
  const auto& a = estimates.atzero;
  return a.allocated() && p >= 1 && p <= a.size() && a(p);
}

bool zero_nestable(int32_t p) {
  if (!is_diagonal_param(p)) return false;
  const int32_t k = estimates.iparnos(1, p);
  // a variance with covariances of its own is not a component alone
  return effect_nestable(k) && pivots_are_variances(k);
}

bool rank0_nestable(int32_t k) {
  if (!effect_nestable(k) || pivots_are_variances(k)) return false;
  // a value held fixed is not one the model without the effect can keep
  const auto& e = estimates;
  for (int32_t p = 1; e.iparnos.allocated() && p <= e.iparnos.extent(2); ++p)
    if (e.iparnos(1, p) == k && param_fixed(p)) return false;
  return pivots_at_floor(k) == model.kkfit(k);
}

bool any_held_at_zero() { return any_set(estimates.atzero); }

bool row_held_at_zero(int32_t k, int32_t x) {
  const int32_t p = diagonal_param(k, x, 1);
  return p > 0 && held_at_zero(p);
}

bool param_at_floor(int32_t p, double v) {
  const auto& e = estimates;
  if (!e.iparnos.allocated() || p < 1 || p > e.iparnos.extent(2)) return false;
  const int32_t k = e.iparnos(1, p), i = e.iparnos(2, p), j = e.iparnos(3, p), t = e.iparnos(4, p);
  if (k < 0 || k > numbers.krand || i < 1 || i != j || !e.para_form.allocated()) return false;
  const std::string& form = e.para_form(k);
  if (form != "Variance" && form != "Cholesky") return false;
  const bool diag = (model.diagonal.allocated() && model.diagonal(k)) || (model.diagon1.allocated() && model.diagon1(k));
  const int32_t o = k == 0 ? (std::max(t, 1) - 1) * model.kkfit(0) : 0;
  if (!diag && (!e.index.allocated() || o + i > e.index.ubound(1))) return false;
  const int32_t x = diag ? i : e.index(o + i, k);
  const diag_floors f = edge_floor(k, x);
  const bool logs = e.parlogs.allocated() && p <= e.parlogs.size() && e.parlogs(p);
  // the floor is written back into the parameter whenever a step passes it
  return logs ? v <= f.logmin + 1e-6 : std::fabs(v) <= f.plain * (1 + 1e-6);
}

int32_t diagonal_param(int32_t k, int32_t x, int32_t t) {
  const auto& e = estimates;
  if (!e.iparnos.allocated()) return 0;
  const bool diag = (model.diagonal.allocated() && model.diagonal(k)) || (model.diagon1.allocated() && model.diagon1(k));
  const int32_t o = k == 0 ? (std::max(t, 1) - 1) * model.kkfit(0) : 0;
  for (int32_t p = 1; p <= e.iparnos.extent(2); ++p) {
    if (e.iparnos(1, p) != k || e.iparnos(2, p) != e.iparnos(3, p) || std::max(e.iparnos(4, p), 1) != std::max(t, 1))
      continue;
    const int32_t i = e.iparnos(2, p);
    if (i < 1) continue;
    const int32_t row = diag ? i : (e.index.allocated() && o + i <= e.index.ubound(1) ? e.index(o + i, k) : 0);
    if (row == x) return p;
  }
  return 0;
}

bool variance_at_floor(int32_t k, int32_t x, int32_t t) {
  const int32_t p = diagonal_param(k, x, t);
  return p > 0 && param_at_floor(p);
}

int32_t count_scaled_below(const double* packed, const double* scale, int32_t q, double lim, double* ev,
                           double* vv) {
  const int32_t nh = q * (q + 1) / 2;
  std::vector<double> a(packed, packed + nh), e(static_cast<size_t>(q)), v(static_cast<size_t>(q) * q);
  if (scale)
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) a[ihmssf(i, j, q) - 1] /= std::sqrt(scale[i - 1] * scale[j - 1]);
  double es = 0;
  int32_t ineg = 0;
  eigem(a.data(), e.data(), numbers.zero, lim, es, q, v.data(), q, ineg);
  if (ev) std::copy(e.begin(), e.end(), ev);
  if (vv) std::copy(v.begin(), v.end(), vv);
  int32_t c = 0;
  for (double x : e)
    if (x < lim) ++c;
  return c;
}

namespace {

// a (half-stored, order n) in the units of its rows' scales and back
void rescale(double* a, const double* scale, int32_t n, double power) {
  if (!scale) return;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) a[ihmssf(i, j, n) - 1] *= std::pow(scale[i - 1] * scale[j - 1], power);
}

double log_scales(const double* scale, int32_t n, int32_t rank) {
  double d = 0;
  if (scale && rank == n)
    for (int32_t i = 0; i < n; ++i) d += std::log(scale[i]);
  return d;
}

}  // namespace

int32_t scaled_djvxhf(double* a, double& logdet, double tol, int32_t& rank, int32_t n, const double* scale) {
  rescale(a, scale, n, -0.5);
  const int32_t nneg = djvxhf(a, logdet, tol, rank, n, false);
  rescale(a, scale, n, -0.5);
  logdet += log_scales(scale, n, rank);
  return nneg;
}

void scaled_ginverse(double* a, double* eig, double& logdet, double tol, int32_t& rank, int32_t n,
                     const double* scale) {
  const std::vector<double> given(a, a + static_cast<size_t>(n) * (n + 1) / 2);
  rescale(a, scale, n, -0.5);
  ginverse(a, eig, logdet, tol, rank, n, 0);
  rescale(a, scale, n, -0.5);
  logdet += log_scales(scale, n, rank);
  if (!scale || rank == n) return;
  // a matrix of lower rank (a reduced-rank fit) keeps the log determinant of
  // its eigenvalues as they stand
  std::copy(given.begin(), given.end(), a);
  ginverse(a, eig, logdet, tol, rank, n, 0);
}

}  // namespace tvn
