// Conjugate gradients on the linked-list equations: the symmetric product
// over the stored lower triangle, the stopping rule, the fresh residual and
// the report at the end shared by every iterative solver, the convergence
// test and progress line shared by every conjugate-gradient solver, and PCG
// with the block-diagonal preconditioner.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/boundedview.h"
#include "common/fformat.h"
#include "common/messages.h"
#include "common/runend.h"
#include "common/solutions.h"
#include "common/times.h"
#include "common/units.h"
#include "output/output.h"
#include "solvers/solvers.h"
#include "solvers/vectors.h"

namespace tvn {

// Each off-diagonal element is stored once, in the row of its larger equation, and used twice: for
// the row's own sum s and, mirrored, for y of its column. With diagonal (2, 3), element (2,1) = 1
// and v = (1, 2), row 1 gives y1 = 2; row 2 gives s = 6 + 1 and adds 2 to y1, so y = (4, 7). y is
// cleared first, so it must not overlap v.
void lnk_symv(int32_t n, const px_lnklst_t& A, const double* v, double* y) {
  const int64_t* first = A.jfirst.data();  // row i from first[i-1]
  const BoundedView col(A.jvcol);  // element p at col[p]
  const BoundedView val(A.zhz);
  const double* dia = A.zdia.data();
  const BoundedView<const double> vv(v, 1, n);  // equation i at vv[i]
  const BoundedView<double> yy(y, 1, n);
  for (int32_t i = 0; i < n; ++i) y[i] = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    const double vi = vv[i];
    double s = dia[i - 1] * vi;
    const int64_t p1 = first[i];
    if (vi != 0.0) {
      for (int64_t p = first[i - 1]; p < p1; ++p) {
        const int32_t c = col[p];
        s += val[p] * vv[c];
        yy[c] += val[p] * vi;
      }
    } else {
      // With vi zero the mirrored terms would add nothing, so only the row sum is gathered.
      for (int64_t p = first[i - 1]; p < p1; ++p) s += val[p] * vv[col[p]];
    }
    yy[i] += s;
  }
}

std::string pcg_line(int32_t k, const solveits_t& s, double wall) {
  static const FFormat f("(3x,a,i6,4g16.6,2x,a,f18.1)");
  return f.line({"PCG", k, s.alpha, s.conver, s.devsq, s.solsq, "sys-time", wall});
}

// A zero right-hand side has no scale: a zero residual then counts as 0, any other as infinite,
// which no finite limit accepts.
double relative_square(double rr, double bb) {
  if (bb > 0.0) return rr / bb;
  return rr > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Both sides are squares: a limit of 1e-12 asks for a relative residual below 1e-6. The comparison
// is strict, and a NaN never passes.
bool stop_rule(double rel2, double d_lim) { return d_lim > rel2; }

// Judges progress by the pace so far: halved_ is the last residual that at least halved its
// predecessor, at_ its iterate. With halved_ = 0.125 at iterate 60 there were 3 halvings, 20
// iterates each; the run counts as stalled once more than 10 times that, 200 iterates, pass
// without another halving.
bool fresh_rule::stalled(int32_t k, double rel) {
  if (rel <= 0.5 * halved_) {
    halved_ = rel;
    at_ = k;
    return false;
  }
  if (!(halved_ < 1.0)) return false;  // not halved once: no pace to judge by
  const double halvings = std::log2(1.0 / halved_);
  return static_cast<double>(k - at_) > 10.0 * static_cast<double>(at_) / halvings;
}

bool fresh_rule::stop(int32_t k, double rel, double conver, double c_lim, double d_lim) {
  // Called before either return because it also updates the pace; the object therefore carries
  // state from test to test and belongs to one solve.
  const bool stuck = stalled(k, rel);
  if (rel == 0.0 || stop_rule(rel * rel, d_lim)) return true;
  // A stalled run may still stop, but only if the solutions hardly change and the residual is
  // within residual_margin times the square root of d_lim.
  return stuck && c_lim > std::fabs(conver) && rel * rel <= residual_margin * residual_margin * d_lim;
}

// Returns the relative norm, not its square, so callers square it before comparing with d_lim. The
// product must overwrite the whole of y.
double fresh_residual(int32_t n, const double* b, const double* x, const std::function<void(const double*, double*)>& product) {
  std::vector<double> y(static_cast<size_t>(std::max(n, 1)));
  product(x, y.data());
  double rr = 0, bb = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double r = b[i] - y[static_cast<size_t>(i)];
    rr += r * r;
    bb += b[i] * b[i];
  }
  return std::sqrt(relative_square(rr, bb));
}

bool report_solution(std::string_view solver, const solveits_t& s, int32_t iterates, double bound) {
  auto& so = solutions;
  so.iter_solver = std::string(solver);
  so.iter_count = iterates;
  so.iter_residual = s.relres;
  // a residual far above its bound: the test passed on a drifted
  // recurrence or on a step that stagnated, not on a solution
  const bool far = !(s.relres <= residual_margin * bound);
  so.iter_converged = s.converged && !far;
  errl(1, iterative_solution_line());
  int k = 2;
  if (!s.converged) {
    errl(k++, ff("WARNING: \"" + so.iter_solver + "\" stopped at its limit of", s.maxiter,
                 " iterates without converging; relative residual", s.relres));
  } else if (far) {
    errl(k++, ff("WARNING: \"" + so.iter_solver + "\" met its stopping test after", iterates,
                 " iterates, but its relative residual", s.relres, " is far above its criterion", bound));
  }
  if (!so.iter_converged) errl(k++, ff("   -> the solutions are written as they stand: exit status 2"));
  write_errlines(1, k - 1, false);
  if (!so.iter_converged) note_unconverged("\"" + so.iter_solver + "\"");
  return so.iter_converged;
}

bool check_pcgconv(int32_t k, double alpha, const double* d, const double* x, int32_t n, solveits_t& s, double rel2) {
  s.devsq = vec::dot(n, d, d);
  s.solsq = vec::dot(n, x, x);
  // The length of the step alpha * d relative to that of x: alpha = 0.5, d'd = 4 and x'x = 100
  // give 0.1. It is kept for the progress line; the value returned depends on rel2 alone.
  s.conver = alpha * std::sqrt(s.devsq / s.solsq);
  s.alpha = alpha;
  if (s.prniter > 0 && k % s.prniter == 0) {
    tvntimes(3, 0, 1, "x");
    const double wall = static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) /
                        static_cast<double>(times.rate);
    errl(1, pcg_line(k, s, wall));
    write_errlines(1, 1, false);
  }
  return stop_rule(rel2, s.d_conver);
}

void s1pcg_start_line() {
  tvntimes(3, 0, 1, "x");
  const double wall = static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) /
                      static_cast<double>(times.rate);
  errl(1, ff("S1STEP: start PCG iterations at -  cpu", std::lround(cpu_seconds()), " system", std::lround(wall),
             " tvn", std::lround(times.wtim)));
  write_errlines(1, 1, false);
}

void not_positive_definite(const char* solver, int32_t iter, double dad) {
  int k = 1;
  errl(k++, ff(std::string(solver) + ": at iterate " + std::to_string(iter) + " the search direction gives d'Ad =", dad));
  errl(k++, ff("   -> the mixed model equations are not positive definite"));
  for (const std::string& l : solveits.npd_note)
    if (k <= errorlines_t::nlines) errl(k++, l);
  write_errlines(1, k - 1, true);
  throw tavrin_exit{1};  // not reached
}

// The work vectors are those of s: r in adjold, z in adj2, d in prev. ops.precondition takes no
// arguments, so it has to read r and leave z there. z also holds A d later in the iterate, and is
// refilled by the next preconditioning.
void pcg_iterate(int32_t n, const double* b, double* x, solveits_t& s, const pcg_ops_t& ops) {
  double* r = &s.adjold(1);
  double* z = &s.adj2(1);
  double* d = &s.prev(1);
  std::vector<double> scratch;
  alloc_reported("W1vec", n, 0, [&] { scratch.assign(static_cast<size_t>(n), 0.0); });
  // r = b - A x (projected); the product only when x is not zero
  const auto residual = [&] {
    bool any = false;
    for (int32_t i = 0; i < n && !any; ++i) any = x[i] != 0.0;
    if (!any) {
      vec::copy(n, b, r);
    } else {
      ops.product(x, r);
      for (int32_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
    }
  };
  vec::fill(n, z, 0.0);
  residual();
  if (ops.start) ops.start();
  s.converged = false;
  s.iter = 1;
  s.devsq = s.solsq = s.conver = s.alpha = 0.0;
  const double bb = vec::dot(n, b, b);
  // Running out of iterates leaves converged false and s.iter at maxiter + 1.
  while (s.iter <= s.maxiter) {
    ops.precondition();
    s.tau1 = vec::dot(n, r, z);
    if (s.tau1 == 0.0) {
      // the residual is zero: x solves the equations (zero solutions for a
      // zero right-hand side from a zero start)
      s.devsq = s.conver = 0.0;
      s.solsq = vec::dot(n, x, x);
      s.converged = true;
      return;
    }
    if (s.iter == 1) {
      vec::copy(n, z, d);
      s.tau2 = 0.0;
    } else {
      // tau2 is r'z of the previous iterate, saved at the end of the loop before the counter moves
      // on.
      const double beta = s.tau1 / s.tau2;
      for (int32_t i = 0; i < n; ++i) scratch[static_cast<size_t>(i)] = z[i] + beta * d[i];
      vec::copy(n, scratch.data(), d);
    }
    ops.product(d, z);  // w = A d
    if (ops.project) ops.project(z);
    const double dw = vec::dot(n, d, z);
    // Tested before the division by dw; the negated form catches a NaN as well as zero and
    // negative values.
    if (!(dw > 0.0)) not_positive_definite(ops.name, s.iter, dw);
    const double alpha = s.tau1 / dw;
    vec::axpy(n, alpha, d, x);
    vec::axpy(n, -alpha, z, r);  // the residual of the new solutions
    if (check_pcgconv(s.iter, alpha, d, x, n, s, relative_square(vec::dot(n, r, r), bb))) {
      s.converged = true;
      return;
    }
    // The updated residual gathers rounding error, so every pcg_reset iterates it is replaced by b
    // - A x. The direction and tau1 are kept, so the iteration continues rather than restarts.
    if (s.pcg_reset > 0 && s.iter % s.pcg_reset == 0) {
      residual();
      if (ops.project) ops.project(r);
    }
    s.tau2 = s.tau1;
    ++s.iter;
  }
}

void precongrad(int32_t n, lnk_solver_t& w) {
  const px_lnklst_t& A = w.A;
  pcg_ops_t ops;
  ops.product = [&](const double* v, double* y) { lnk_symv(n, A, v, y); };
  ops.precondition = [&] {
    // The call counter is reset before each sweep over the blocks, as the Gauss-Seidel loop does
    // before its own.
    w.s.ncall = 0;
    diablox(2, 0.0, w);
  };
  ops.name = "PCG";
  pcg_iterate(n, A.zrhs.data(), &w.x(1), w.s, ops);
  // Taken from a new product with the final x, since the recurrence that passed the test may have
  // drifted from the true residual.
  w.s.relres = fresh_residual(n, A.zrhs.data(), &w.x(1), ops.product);
}

}  // namespace tvn
