// PCG with the SSOR preconditioner (relaxation 1) on the symmetrically
// scaled equations A^ = D A D = L + I + L', D the inverse square roots of
// the diagonals: conjugate gradients on (I+L)^-1 A^ (I+L')^-1 with
// Eisenstat's trick, so that each iterate makes one forward and one
// backward sweep over the stored triangle and no product with A^. Equations
// whose diagonal is not positive are scaled by 0: left out, solution 0.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/blasthreads.h"
#include "common/boundedview.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/times.h"
#include "solvers/solvers.h"
#include "solvers/vectors.h"

namespace tvn {

namespace {

// The strict lower triangle L of the scaled equations lies in the sparse
// rows and in the dense blocks (row i of a block: column i of its upper
// triangle above the diagonal); o[i] is the block of equation i, -1 none.
// The sparse columns of a whole block's rows all lie before the block (its
// own pairs are never sparse), so each sweep treats a block as a whole: its
// sparse terms, then one unit triangular solve with the block (dtrsv). A
// block in APY parts holds the triangle of its core rows and their columns
// beyond; the pairs of its later rows are sparse: the sweeps solve the core
// triangle, then take the later rows one by one (forwards), or the later
// rows first and then the core (backwards), the core columns' terms of the
// later rows in one tiled pass.

// The sparse rows, 1-based.
struct rows_t {
  BoundedView<const int64_t> first;
  BoundedView<const int32_t> col;
  BoundedView<const double> val;
  explicit rows_t(const px_lnklst_t& A) : first(A.jfirst), col(A.jvcol), val(A.zhz) {}
  // s less row i's terms with the solutions vv
  double take(int32_t i, const BoundedView<double>& vv, double s) const {
    for (int64_t p = first[i]; p < first[i + 1]; ++p) s -= val[p] * vv[col[p]];
    return s;
  }
  // row i's terms with x taken from vv at its columns
  void scatter(int32_t i, double x, const BoundedView<double>& vv) const {
    if (x == 0.0) return;
    for (int64_t p = first[i]; p < first[i + 1]; ++p) vv[col[p]] -= val[p] * x;
  }
};

// v = (I+L)^-1 u
void forward_sweep(int32_t n, const s1_store_t& S, const std::vector<int32_t>& o, const double* u, double* v, int team) {
  const rows_t A(S.A);
  const BoundedView<double> vv(v, 1, n);
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t b = o[static_cast<size_t>(i)];
    if (b < 0) {
      vv[i] = A.take(i, vv, u[i - 1]);
      continue;
    }
    const s1_dense_t& B = S.blocks[static_cast<size_t>(b)];
    const int m = B.held(), inc = 1;
    for (int32_t r = i; r <= B.first + m; ++r) vv[r] = A.take(r, vv, u[r - 1]);
    dtrsv_("U", "T", "U", &m, B.a, &m, v + B.first, &inc, 1, 1, 1);
    if (B.parts()) {
      // the later rows' core terms, then their sparse terms in order
      std::vector<double> t(static_cast<size_t>(B.order - m), 0.0);
      s1_parts_pass(B, v + B.first, nullptr, 1.0, t.data(), nullptr, team);
      for (int32_t r = B.first + m + 1; r <= B.first + B.order; ++r)
        vv[r] = A.take(r, vv, u[r - 1] - t[static_cast<size_t>(r - B.first - m - 1)]);
    }
    i = B.first + B.order;
  }
}

// v = (I+L')^-1 u
void backward_sweep(int32_t n, const s1_store_t& S, const std::vector<int32_t>& o, const double* u, double* v, int team) {
  const rows_t A(S.A);
  const BoundedView<double> vv(v, 1, n);
  vec::copy(n, u, v);
  for (int32_t i = n; i >= 1; --i) {
    const int32_t b = o[static_cast<size_t>(i)];
    if (b < 0) {
      A.scatter(i, vv[i], vv);
      continue;
    }
    const s1_dense_t& B = S.blocks[static_cast<size_t>(b)];
    const int m = B.held(), inc = 1;
    if (B.parts()) {
      // the later rows, final once reached, then their terms in the core
      for (int32_t r = i; r > B.first + m; --r) A.scatter(r, vv[r], vv);
      s1_parts_pass(B, nullptr, v + B.first + m, -1.0, nullptr, v + B.first, team);
    }
    dtrsv_("U", "N", "U", &m, B.a, &m, v + B.first, &inc, 1, 1, 1);
    for (int32_t r = B.first + m; r > B.first; --r) A.scatter(r, vv[r], vv);
    i = B.first + 1;
  }
}

// ||b - A x|| / ||b|| of the equations as given, x = D x^, from the scaled
// ones: b - A x = D^-1 (b^ - A^ x^) in every equation with a positive
// diagonal; the others (row and column zero) keep b. dhat and y are work
// vectors of n.
double scaled_residual(int32_t n, s1_store_t& S, const Vec<double>& dinv, const double* b, const double* xhat,
                       std::vector<double>& dhat, std::vector<double>& y) {
  px_lnklst_t& A = S.A;
  // the product with the scaled store: its diagonal, 1 where it is not 0,
  // in place of the diagonal as given while it runs
  for (int32_t i = 1; i <= n; ++i) dhat[static_cast<size_t>(i - 1)] = A.zdia(i) * dinv(i) * dinv(i);
  for (int32_t i = 1; i <= n; ++i) std::swap(dhat[static_cast<size_t>(i - 1)], A.zdia(i));
  s1mult_zhz(n, S, xhat, y.data());
  for (int32_t i = 1; i <= n; ++i) std::swap(dhat[static_cast<size_t>(i - 1)], A.zdia(i));
  double rr = 0, bb = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const double di = dinv(i), bi = b[i - 1];
    const double r = di > 0.0 ? (A.zrhs(i) - y[static_cast<size_t>(i - 1)]) / di : bi;
    rr += r * r;
    bb += bi * bi;
  }
  return std::sqrt(relative_square(rr, bb));
}

}  // namespace

void s0pcg_ssor(int32_t n, lnk_solver_t& w) {
  s1_store_t S{w.A, {}};
  s1pcg_ssor(n, S, w.s, w.x);
}

void s1pcg_ssor(int32_t n, s1_store_t& S, solveits_t& s, Vec<double>& xv) {
  px_lnklst_t& A = S.A;
  Vec<double>& dinv = s.diainv;
  {
    std::vector<double> dia(static_cast<size_t>(n));
    s1_diagonal(n, S, dia.data());
    for (int32_t i = 1; i <= n; ++i) {
      const double d = dia[static_cast<size_t>(i - 1)];
      dinv(i) = d > 0.0 ? 1.0 / std::sqrt(d) : 0.0;
    }
  }
  // the right-hand side as given, for the residual of the solutions
  const std::vector<double> b0(A.zrhs.data(), A.zrhs.data() + n);
  for (int32_t i = 1; i <= n; ++i) {
    const double di = dinv(i);
    A.zrhs(i) *= di;
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) A.zhz(p) *= di * dinv(A.jvcol(p));
  }
  for (const s1_dense_t& B : S.blocks)
#pragma omp parallel for schedule(dynamic, 64)
    for (int32_t j = 0; j < B.order; ++j) {
      double* c = &B.at(0, j);
      const double dj = dinv(B.first + j + 1);
      for (int32_t i = 0; i <= std::min(j, B.held() - 1); ++i) c[i] *= dj * dinv(B.first + i + 1);
    }
  const std::vector<int32_t> o = s1_owners(n, S);
  const int team = omp_get_max_threads();  // the parts' passes, on their fixed tiles
  const blas_one_thread scope;  // the sweeps' dense parts: the same sums for any thread count
  std::vector<double> dvec, yvec, zvec, rvec, tvec;
  for (auto [v, name] : {std::pair{&dvec, "DVEC"}, {&yvec, "YVEC"}, {&zvec, "ZVEC"}, {&rvec, "RVEC"}, {&tvec, "TVEC"}})
    alloc_reported(name, n, 0, [&] { v->assign(static_cast<size_t>(n), 0.0); });
  double *d = dvec.data(), *y = yvec.data(), *z = zvec.data(), *r = rvec.data(), *t = tvec.data();
  double* x = &xv(1);
  vec::fill(n, x, 0.0);
  for (int32_t i = 0; i < n; ++i) r[i] = -A.zrhs(i + 1);
  forward_sweep(n, S, o, r, y, team);
  s.tau1 = vec::dot(n, y, y);
  for (int32_t i = 0; i < n; ++i) z[i] = -y[i];
  backward_sweep(n, S, o, z, d, team);

  s1pcg_start_line();

  s.converged = false;
  s.iter = 1;
  s.relres = 0.0;
  if (s.tau1 == 0.0) {
    // a zero right-hand side: the solutions are zero
    s.devsq = s.solsq = s.conver = s.alpha = 0.0;
    s.converged = true;
    s.relres = std::sqrt(relative_square(vec::dot(n, b0.data(), b0.data()), vec::dot(n, b0.data(), b0.data())));
    return;
  }
  // y'y relative to its start: the residual of the transformed equations
  // relative to their right-hand side. It follows the residual of the
  // equations as given only within a factor: when it meets the bound, or
  // the change of the solutions is small with it within the margin of the
  // bound, the residual of a fresh product decides, and the ratio of the
  // two scales the transformed one from then on. After a small change the
  // next fresh check waits until the scaled residual has halved, so that
  // a fresh residual that no longer falls shows as such.
  const double tau0 = s.tau1;
  double ratio = 1.0;
  double checked = std::numeric_limits<double>::infinity();  // the squared fresh residual of the last check
  fresh_rule rule;
  std::vector<double> w1, w2;  // the work of a fresh residual, when first wanted
  while (s.iter <= s.maxiter) {
    for (int32_t i = 0; i < n; ++i) t[i] = 2.0 * z[i] - d[i];
    const double dt = vec::dot(n, d, t);  // d'(2z - d) = d'A^d
    if (!(dt > 0.0)) {
      if (dt == 0.0 && vec::dot(n, d, d) < std::numeric_limits<double>::min()) {
        // the direction underflowed: the recurrence has fallen past the
        // least normal number and moves the solutions no further, as when
        // the transformed residual vanishes (the end report judges them)
        s.converged = true;
        --s.iter;
        break;
      }
      not_positive_definite("SSOR PCG", s.iter, dt);
    }
    const double alpha = s.tau1 / dt;
    vec::axpy(n, alpha, d, x);
    for (int32_t i = 0; i < n; ++i) t[i] -= z[i];
    forward_sweep(n, S, o, t, r, team);
    for (int32_t i = 0; i < n; ++i) t[i] = r[i] + d[i];
    vec::axpy(n, alpha, t, y);
    s.tau2 = vec::dot(n, y, y);
    const double rel2 = s.tau2 / tau0, scaled = rel2 * ratio;
    const bool met = check_pcgconv(s.iter, alpha, d, x, n, s, scaled);
    if (met || (s.c_conver > std::fabs(s.conver) && scaled <= residual_margin * residual_margin * s.d_conver &&
                scaled <= 0.25 * checked)) {
      if (w1.empty()) {
        w1.resize(static_cast<size_t>(n));
        w2.resize(static_cast<size_t>(n));
      }
      const double fresh = scaled_residual(n, S, dinv, b0.data(), x, w1, w2);
      if (rule.stop(s.iter, fresh, s.conver, s.c_conver, s.d_conver)) {
        s.converged = true;
        break;
      }
      ratio = rel2 > 0.0 ? fresh * fresh / rel2 : std::numeric_limits<double>::infinity();
      checked = fresh * fresh;
    }
    const double beta = s.tau2 / s.tau1;
    s.tau1 = s.tau2;
    for (int32_t i = 0; i < n; ++i) z[i] = beta * z[i] - y[i];
    backward_sweep(n, S, o, z, d, team);
    if (s.tau1 == 0.0) {
      // the transformed residual vanished: x^ solves the equations
      s.converged = true;
      break;
    }
    ++s.iter;
  }
  s.relres = scaled_residual(n, S, dinv, b0.data(), x, yvec, tvec);
  const double* di = &dinv(1);
#pragma omp parallel for schedule(static)
  for (int32_t i = 0; i < n; ++i) x[i] *= di[i];
}

}  // namespace tvn
