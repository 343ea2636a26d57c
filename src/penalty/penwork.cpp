// Kinds and forms of penalty, scales of the canonical eigenvalues, small
// dense matrices and the sizing of the penalty state.
#include "penalty/penwork.h"

#include <algorithm>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/numbers.h"

namespace tvn::pen {

// Turns the penalty settings into checked keywords, carries derivatives from the eigenvalue to the
// parameter scale, and supplies small matrix and allocation helpers. Settings are compared as
// text, and an unknown form or scale ends in a stop that does not return. For canonical
// eigenvalues, clamp_eigenvalues sets the flags by which to_parameter_scale later drops the
// clamped ones. The dmat helpers count rows and columns from 1, and the ensure functions
// reallocate only when bounds differ.
std::string kind(const penalties_t& pn) { return pn.penchoice.substr(0, 6); }

bool weighted(const std::string& k) { return k == "CANEIG" || k == "COVARM" || k == "CORREL"; }
bool beta_type(const std::string& k) { return k == "KANEIG" || k == "PACPAC" || k == "KORREL"; }

std::string can_scale(const penalties_t& pn) {
  const std::string s = rtrim(pn.can_form);
  if (s.empty()) return "ORIGINAL";
  if (s == "ORIGINAL" || s == "LOGARITH" || s == "LOGISTIC" || s == "NO-CANON") return s;
  unknown("scale of canonical eigenvalues", pn.can_form);
}

std::string caneig_form(const penalties_t& pn) {
  const std::string f = rtrim(pn.pen_form);
  if (f == "ORIGINAL" || f == "LOGARITH" || f == "BETAORDS") return f;
  unknown("form of penalty on canonical eigenvalues", pn.pen_form);
}

// With lambda = exp(t) the derivative is lambda itself; with the logistic form it is lambda (1 -
// lambda), so 0.25 gives 0.1875. The remaining scales, NO-CANON among them, take t as lambda,
// hence 1.
double dlambda(const std::string& scale, double l) {
  if (scale == "LOGARITH") return l;
  if (scale == "LOGISTIC") return l * (1.0 - l);
  return 1.0;
}

// On the logistic scale 0.25 gives 0.1875 * (1 - 0.5) = 0.09375; where t is lambda there is no
// curvature.
double d2lambda(const std::string& scale, double l) {
  if (scale == "LOGARITH") return l;
  if (scale == "LOGISTIC") return l * (1.0 - l) * (1.0 - 2.0 * l);
  return 0.0;
}

void unknown(const std::string& what, const std::string& value) {
  errl(1, ff("Penalized REML: internal error - unknown ", what));
  errl(2, ff("   value found: \"", rtrim(value), "\""));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

void no_canon_derivatives() {
  errl(1, ff("Penalized REML: the penalty on canonical eigenvalues has derivatives"));
  errl(2, ff("   only in the canonical parameterisation (not with NO-CANON):"));
  errl(3, ff("   use a derivative-free search (Powell or simplex)"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

void clamp_eigenvalues(const std::vector<double>& lambda, std::vector<double>& c, std::vector<double>& free) {
  const double lo = numbers.small, hi = 1.0 - numbers.small;
  c = lambda;
  free.assign(lambda.size(), 1.0);
  for (size_t i = 0; i < c.size(); ++i) {
    // Both tests are strict, so a value exactly on a bound keeps its flag of 1 and still
    // contributes derivatives.
    if (c[i] < lo) {
      c[i] = lo;
      free[i] = 0.0;
    }
    if (c[i] > hi) {
      c[i] = hi;
      free[i] = 0.0;
    }
  }
}

// Second-order chain rule: h_ij d_i d_j, plus g_i times the second derivative of lambda on the
// diagonal. On the log scale with lambda = 0.5, g = 2 and h = 3, h becomes 3 * 0.25 + 2 * 0.5 =
// 1.75 and g becomes 1. A clamped eigenvalue has d = 0, which clears its whole row and column of h
// and its element of g.
void to_parameter_scale(const std::string& scale, const std::vector<double>& lambda,
                        const std::vector<double>& free, std::vector<double>& g, std::vector<double>& h) {
  const size_t m = lambda.size();
  std::vector<double> d1(m);
  for (size_t i = 0; i < m; ++i) d1[i] = free[i] * dlambda(scale, lambda[i]);
  for (size_t j = 0; j < m; ++j)
    for (size_t i = 0; i < m; ++i) h[i + j * m] *= d1[i] * d1[j];
  for (size_t i = 0; i < m; ++i) {
    // This must come before g is rescaled on the next line, as it needs the derivative with
    // respect to the eigenvalue.
    h[i + i * m] += free[i] * g[i] * d2lambda(scale, lambda[i]);
    g[i] *= d1[i];
  }
}

void effect_matrix(int32_t k, int32_t m, std::vector<double>& s) {
  const std::string& form = estimates.para_form(k);
  if (form == "Original") return;
  if (form != "Variance" && form != "Cholesky") unknown("parameterisation for the penalty", form);
  // The factor is copied because s is overwritten element by element while later elements still
  // need complete rows of it.
  const std::vector<double> l = s;
  for (int32_t j = 0; j < m; ++j)
    for (int32_t i = 0; i < m; ++i) {
      double v = 0.0;
      for (int32_t c = 0; c < m; ++c) v += l[i + c * m] * l[j + c * m];
      s[i + j * m] = v;
    }
}

dmat product(const dmat& a, const dmat& b) {
  const int32_t n = a.n;
  dmat p(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t l = 1; l <= n; ++l) {
      const double y = b(l, j);
      // Skipping zeros saves a pass over a column of a, which pays off for the sparse derivative
      // matrices.
      if (y == 0.0) continue;
      for (int32_t i = 1; i <= n; ++i) p(i, j) += a(i, l) * y;
    }
  return p;
}

double trace_q(const dmat& a, int32_t q) {
  double s = 0.0;
  // A q above the order of the matrix is cut back to that order, giving the full trace.
  for (int32_t i = 1; i <= std::min(q, a.n); ++i) s += a(i, i);
  return s;
}

dmat slice(const Array<double, 3>& a, int64_t s, int32_t n) {
  dmat m(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) m(i, j) = a(i, j, s);
  return m;
}

void put_slice(Array<double, 3>& a, int64_t s, const dmat& m) {
  for (int32_t j = 1; j <= m.n; ++j)
    for (int32_t i = 1; i <= m.n; ++i) a(i, j, s) = m(i, j);
}

void ensure_stack(Array<double, 3>& a, const char* tag, int32_t n, int64_t lo, int64_t hi) {
  // Lower and upper bounds must both match, so a change of first_slot from 0 to -1 forces a new
  // allocation even though the order is the same.
  const bool ok = a.allocated() && a.extent(1) == n && a.extent(2) == n && a.lbound(3) == lo && a.ubound(3) == hi;
  if (!ok) alloc_or_stop(tag, [&] { a.alloc_b(Bounds{1, n}, Bounds{1, n}, Bounds{lo, hi}); });
}

void ensure_vec(Vec<double>& a, const char* tag, int64_t n) {
  if (!a.allocated() || a.lbound() != 1 || a.ubound() != n) alloc_or_stop(tag, [&] { a.alloc(n); });
}

int64_t first_slot(const penpac_t& pp) { return pp.make_target ? -1 : 0; }

void ensure_chain(penalties_t& pn, penpac_t& pp) {
  const int32_t m = numbers.mfit, n = estimates.nparm;
  const int64_t npp = static_cast<int64_t>(n) * (n + 1) / 2, lb = first_slot(pp), kr = numbers.krand;
  // These bounds equal those in alloc_penalty_arrays, so after that routine nothing is reallocated
  // here; a caller that comes here directly gets them sized too.
  for (auto* a : {&pn.pensig, &pn.penss, &pn.pencorr}) ensure_stack(*a, "alloc pensiginv", m, lb, kr);
  ensure_vec(pp.d1pen, "alloc d1pen", n);
  ensure_vec(pp.d2pen, "alloc d1pen", npp);
  for (auto* a : {&pp.d1corr, &pp.d1ss, &pp.d1pac}) ensure_stack(*a, "alloc d1pen", m, 1, n);
  // One slice per pair of parameters, so these dominate the memory: 6 parameters give 21 slices of
  // m * m elements in each stack.
  for (auto* a : {&pp.d2corr, &pp.d2ss, &pp.d2pac}) ensure_stack(*a, "alloc d1pen", m, 1, npp);
  ensure_stack(pp.ppac, "alloc d1pen", m, lb, kr);
  if (!pp.make_target) return;
  ensure_stack(pp.d1tau, "alloc d1tau", m, 1, n);
  ensure_stack(pp.d2tau, "alloc d1tau", m, 1, npp);
}

}  // namespace tvn::pen
