// Block Gauss-Seidel with over-relaxation: the blocks visited in the order
// of their equations, each solved for its own unknowns with the newest
// values of the equations before it and the previous iterate's values of
// those after it; the change enlarged by a factor that grows at fixed
// iterates. The stopping test every 20th iterate, on the residual of a
// fresh product and the change of the iterate (fresh_rule).
#include <cmath>

#include "common/fformat.h"
#include "common/mmequations.h"
#include "common/units.h"
#include "solvers/solvers.h"
#include "solvers/vectors.h"

namespace tvn {

void gausseidel(int32_t n, lnk_solver_t& w) {
  solveits_t& s = w.s;
  const px_lnklst_t& A = w.A;
  Vec<double>& x = w.x;
  s.iter = 1;
  s.converged = false;
  const double* b = A.zrhs.data();
  const auto product = [&](const double* v, double* y) { lnk_symv(n, A, v, y); };
  if (s.maxiter < 1) {
    s.relres = fresh_residual(n, b, &x(1), product);
    return;
  }
  double omega = 1.0;
  static const FFormat line("(6x,a,i6,3g16.6)");
  fresh_rule rule;
  for (; s.iter <= s.maxiter; ++s.iter) {
    if (s.iter == s.gs_reset1) omega = s.relax1;
    if (s.iter == s.gs_reset2) omega = s.relax2;
    // the terms of the equations of later blocks, at the previous values
    vec::fill(n, &s.adjold(1), 0.0);
    for (int32_t i = 1; i <= n; ++i) {
      const double xi = x(i);
      if (xi == 0.0) continue;
      for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) {
        const int32_t j = A.jvcol(p);
        if (s.blklim(j) < i) s.adjold(j) += A.zhz(p) * xi;
      }
    }
    s.ncall = 0;
    w.blocks.rewind();
    int32_t ieq = 0;
    if (mmequations.original) {
      mult_covblocks(ieq, 3, omega, w);
      mult_fixeff(ieq, 3, omega, w);
      mult_raneff(ieq, 3, omega, w);
    } else {
      mult_raneff(ieq, 3, omega, w);
      mult_fixeff(ieq, 3, omega, w);
      mult_covblocks(ieq, 3, omega, w);
    }
    if (s.iter % 20 == 0) {
      double dev = 0, sol = 0;
      for (int32_t i = 1; i <= n; ++i) {
        s.adj2(i) = s.prev(i) - x(i);
        dev += s.adj2(i) * s.adj2(i);
        sol += x(i) * x(i);
      }
      s.devsq = dev;
      s.solsq = sol;
      s.conver = std::sqrt(dev / sol);
      if (s.prniter > 0 && s.iter % s.prniter == 0)
        screen() << line.line({"GAU", s.iter, s.conver, s.devsq, s.solsq}) << '\n';
      // the residual at every test, relative to the right-hand side
      const double rel = fresh_residual(n, b, &x(1), product);
      if (rule.stop(s.iter, rel, s.conver, s.c_conver, s.d_conver)) {
        s.converged = true;
        s.relres = rel;
        return;
      }
    }
    vec::copy(n, &x(1), &s.prev(1));
  }
  s.relres = fresh_residual(n, b, &x(1), product);
}

}  // namespace tvn
