// Single-step BLUP by iteration on data: preconditioned conjugate gradients
// with the block-diagonal preconditioner (dense Cholesky blocks of the
// covariable and the genetic-group equations, the inverse diagonal for
// every other equation), the final report, the solution files and the
// option summary.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/formats.h"
#include "common/geneticgroups.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/px_lnklst.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/solveits.h"
#include "common/sparse.h"
#include "common/times.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "output/output.h"
#include "solvers/denseblock.h"
#include "s1step/s1step.h"
#include "s2step/s2step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

double seconds_since(int64_t count) {
  return static_cast<double>(clock_count() - count) / static_cast<double>(times.rate);
}
double run_seconds() { return seconds_since(static_cast<int64_t>(times.tt0[2])); }
int64_t whole(double v) { return static_cast<int64_t>(std::lround(v)); }

// Sum of a[i] b[i] over tiles of fixed length, the tiles added in order:
// the same bits for any thread count.
double tdot(int32_t n, const double* a, const double* b) {
  constexpr int32_t tile = 8192;
  const int32_t nt = (n + tile - 1) / tile;
  std::vector<double> part(static_cast<size_t>(std::max(nt, 1)), 0.0);
#pragma omp parallel for schedule(static)
  for (int32_t t = 0; t < nt; ++t) {
    double s = 0;
    const int32_t hi = std::min(n, (t + 1) * tile);
    for (int32_t i = t * tile; i < hi; ++i) s += a[i] * b[i];
    part[static_cast<size_t>(t)] = s;
  }
  double s = 0;
  for (double v : part) s += v;
  return s;
}

std::string progress_line(int32_t k, double alpha, const solveits_t& s) {
  return fformat("(3x,a,i6,4g16.6,2x,a,f18.1)", {"PCG", int64_t{k}, alpha, s.conver, s.devsq, s.solsq, "sys-time",
                                                run_seconds()});
}

}  // namespace

void get_s2precond(int32_t neq) {
  auto& ss = singlestep;
  auto& gg = geneticgroups;
  auto& s = solveits;
  const int32_t lim1 = numbers.lim1;
  open_tvnlog(99);
  const double cpu = cpu_seconds(), wall = run_seconds();
  tvntimes(3, 0, 1, "x");
  errl(1, fformat("(3(a,i12),g16.6)", {" S2STEP: start preconditioner    -  cpu", whole(cpu), " system", whole(wall),
                                       " tvn", whole(times.wtim), wall}));
  write_errlines(1, 1, false);
  if (lim1 >= 1) {
    dense_block_factor(lim1, sparse.xhx.data(), ss.zdia4.data(), ss.zdia4c.data(), "S2STEP");
    for (int32_t i = 1; i <= lim1; ++i) px_lnklst.zdia(i) = ss.zdia4(i);
  }
  s.diainv.fill(0.0);
  int64_t nzero = 0;
  for (int32_t i = 1; i <= neq; ++i) {
    if (ss.dense_row(i) != 0 || i <= lim1) continue;
    const double d = px_lnklst.zdia(i) + ss.ztemp(i);
    if (d > 0.0) {
      s.diainv(i) = 1.0 / d;
      continue;
    }
    screen() << ff("zero diag?", i, d) << '\n';
    if (d < 0.0) {
      errl(1, ff("\"S2STEP\": equation", i, " has a negative diagonal", d));
      errl(2, ff("   -> the mixed model equations are not positive definite"));
      write_errlines(1, 2, true);
    }
    if (sparse.xrhs(i) != 0.0) {
      errl(1, ff("\"S2STEP\": equation", i, " has neither data nor relationships, but a right-hand side",
                 sparse.xrhs(i)));
      write_errlines(1, 1, true);
    }
    ++nzero;
  }
  if (nzero > 0) {
    errl(1, ff("\"S2STEP\": equations without data or relationships (solution 0):", nzero));
    write_errlines(1, 1, false);
  }
  ss.ztemp.clear();
  if (gg.ghg.allocated() && gg.kghg2 >= gg.kghg1)
    dense_block_factor(gg.kghg2 - gg.kghg1 + 1, gg.ghg.data(), ss.zdia3.data(), ss.zdia3c.data(), "S2STEP");
}

void do_s2precond(int32_t neq, const double* r, double* z) {
  const auto& s = solveits;
  const auto& gg = geneticgroups;
  const int32_t lim1 = numbers.lim1;
#pragma omp parallel for schedule(static)
  for (int32_t i = lim1 + 1; i <= neq; ++i) z[i - 1] = s.diainv(i) * r[i - 1];
  if (lim1 >= 1) dense_block_solve(1, lim1, sparse.xhx.data(), r, z, "S2STEP");
  if (gg.ghg.allocated() && gg.kghg2 >= gg.kghg1)
    dense_block_solve(gg.kghg1, gg.kghg2 - gg.kghg1 + 1, gg.ghg.data(), r, z, "S2STEP");
}

void s2step_solve(int32_t neq) {
  auto& s = solveits;
  const int32_t n = neq;
  alloc_reported("SOLNS", n, 0, [&] { solutions.solns.alloc_b(Bounds{0, std::max(n, 1)}); });
  alloc_reported("ADJOLD", n, 0, [&] { s.adjold.alloc(std::max(n, 1)); });
  alloc_reported("ADJ2", n, 0, [&] { s.adj2.alloc(std::max(n, 1)); });
  alloc_reported("PREV", n, 0, [&] { s.prev.alloc(std::max(n, 1)); });
  alloc_reported("DIAINV", n, 0, [&] { s.diainv.alloc(std::max(n, 1)); });
  solutions.solns.fill(0.0);
  get_s2precond(n);
  double* x = &solutions.solns(1);
  double* r = &s.adjold(1);
  double* z = &s.adj2(1);
  double* p = &s.prev(1);
  const double* b = &sparse.xrhs(1);
  for (int32_t i = 0; i < n; ++i) {
    r[i] = b[i];
    z[i] = 0.0;
  }
  s2_split() = s2_split_t{};
  const double cpu = cpu_seconds(), wall = run_seconds();
  tvntimes(3, 0, 1, "x");
  errl(1, fformat("(3(a,i12))", {"S2STEP: start PCG iterations at -  cpu", whole(cpu), " system", whole(wall), " tvn",
                                 whole(times.wtim)}));
  write_errlines(1, 1, false);
  s.converged = false;
  s.iter = 0;
  s.tau1 = s.tau2 = s.devsq = s.solsq = s.conver = 0.0;
  const double bb = tdot(n, b, b);
  s.relres = 0.0;
  if (bb == 0.0) {
    errl(1, ff("\"S2STEP\": the right-hand side is zero in every equation: all solutions are 0"));
    write_errlines(1, 1, false);
    s.converged = true;
    return;
  }
  double alpha = 0.0;
  for (int32_t k = 1; k <= s.maxiter; ++k) {
    s.iter = k;
    do_s2precond(n, r, z);
    s.tau1 = tdot(n, r, z);
    if (k == 1) {
      std::copy(z, z + n, p);
    } else {
      const double beta = s.tau1 / s.tau2;
#pragma omp parallel for schedule(static)
      for (int32_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    }
    s2mult_zhz(n, p, z);
    const double pq = tdot(n, p, z);
    if (!(pq > 0.0)) not_positive_definite("S2STEP", k, pq);
    alpha = s.tau1 / pq;
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i) x[i] += alpha * p[i];
    s.devsq = tdot(n, p, p);
    s.solsq = tdot(n, x, x);
    s.conver = s.solsq > 0.0 ? alpha * std::sqrt(s.devsq / s.solsq) : std::numeric_limits<double>::infinity();
    // the residual of the new solutions, by the recurrence
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i) r[i] -= alpha * z[i];
    if (stop_rule(relative_square(tdot(n, r, r), bb), s.d_conver)) {
      s.converged = true;
      break;
    }
    if (k % s.pcg_reset == 0) {
      s2mult_zhz(n, x, r);
#pragma omp parallel for schedule(static)
      for (int32_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
    }
    s.tau2 = s.tau1;
    if (s.prniter > 0 && k % s.prniter == 0) {
      tvntimes(3, 0, 1, "x");
      errl(1, progress_line(k, alpha, s));
      write_errlines(1, 1, false);
    }
  }
  tvntimes(3, 0, 1, "x");
  errl(1, progress_line(s.iter, alpha, s));
  write_errlines(1, 1, false);
  s.relres = s2step_residual(n);
}

double s2step_residual(int32_t neq) {
  const int32_t n = neq;
  std::vector<double> w(static_cast<size_t>(n));
  s2mult_zhz(n, &solutions.solns(1), w.data());
  const double* b = &sparse.xrhs(1);
  for (int32_t i = 0; i < n; ++i) w[static_cast<size_t>(i)] = b[i] - w[static_cast<size_t>(i)];
  const double bb = tdot(n, b, b);
  return bb > 0 ? std::sqrt(tdot(n, w.data(), w.data()) / bb) : 0.0;
}

void s2_writeopts(int32_t neq) {
  const auto& ss = singlestep;
  const auto& s = solveits;
  const auto f4 = [](std::string_view label, bool v) { return fformat("(1x,a,t52,'= ',a)", {label, v ? "T" : "F"}); };
  int l = 1;
  errl(l++, f0("***  Single-step BLUP using iteration on data  ***", ""));
  errl(l++, f3("Pre-conditioning scheme selected", dq(ss.how_precond)));
  errl(l++, f4("Diagonal blocks for genetic groups in core", ss.ghg_incore));
  errl(l++, f4("Store elements of H^22-A^22 in core", ss.h22_incore));
  errl(l++, f4("Store recoded data in core", options.dat_incore));
  errl(l++, f3("Dense Cholesky factorisation option", dq(ss.how_factor)));
  errl(l++, f3("Dense LHS multiplication option", dq(ss.how_mult)));
  errl(l++, f3("Option for processing elements of NRM inverse", dq(ss.how_nrm)));
  errl(l++, f3("Option for evaluating data parts", dq("calcul")));
  errl(l++, f2("Maximum no. of iterates", s.maxiter));
  errl(l++, f2("Interval (iterates) to print information", s.prniter));
  errl(l++, f2("Interval (iterates) to reset residuals", s.pcg_reset));
  errl(l++, f2("Interval (iterates) to check convergence", 10));
  errl(l++, f1("Convergence criterion: SS deviations", s.d_conver));
  errl(l++, f1("Convergence criterion: SS dev.s/SS sol.s", s.c_conver));
  errl(l++, f2("Number of traits", numbers.nq));
  errl(l++, f4("... principal components", options.principal));
  errl(l++, f2("Number of equations in MME", neq));
  errl(l++, f2("Number of non-genotyped animals", ss.nanim11));
  errl(l++, f2("Number of genotyped animals", ss.nanim22));
  write_errlines(1, l - 1, false);
}

void s2step_pcg(int32_t neq) {
  const auto& s = solveits;
  const auto& ss = singlestep;
  const int64_t wall0 = clock_count();
  solveits.npd_note = apy_a22_solver_note();
  s2step_solve(neq);
  screen() << f1("Final SS(solutions)  ", s.solsq) << '\n'
           << f1("Final SS(deviations) ", s.devsq) << '\n'
           << f1("Final SS(dev)/SS(sol)", s.solsq > 0 ? s.devsq / s.solsq : 0.0) << '\n';
  const double cpu = cpu_seconds(), wall = run_seconds();
  tvntimes(3, 0, 1, "x");
  open_tvnlog(99);
  int k = 1;
  errl(k++, fformat("(a,i12,a,i12,2a)", {" S2STEP: end PCG iterations at - cpu   ", whole(cpu), " system", whole(wall)}));
  errl(k++, fformat("(a,i12,a,i12,2a)", {std::string(38, ' '), whole(cpu / 60), " system", whole(wall / 60), " min"}));
  if (cpu > 3600) {
    errl(k++, fformat("(a,i12,a,i12,2a)", {std::string(38, ' '), whole(cpu / 3600), " system", whole(wall / 3600), " hr"}));
    errl(k++, fformat("(a,f12.2,a,f12.2,a)", {std::string(38, ' '), cpu / 3600, " system", wall / 3600, " hr"}));
  }
  errl(k++, f1("wtime", times.wtim, times.wtim / 60) + fformat("(g13.6)", {times.wtim / 3600}));
  const double since = seconds_since(wall0);
  errl(k++, f1("wtime since precond", since, since / 60));
  const std::string crit = fformat("(1x,g14.5,1x,g14.5)", {s.c_conver, s.d_conver});
  errl(k++, f2a(s.converged ? "        no. of iterates carried out" : "        no. of iterates carried out (not converged)",
                s.iter, "  " + ss.how_precond + crit));
  errl(k++, f2("        no. of threads used", ss.nthread));
  if (options.comment) errl(k++, model.commentline);
  write_errlines(1, k - 1, false);
  if (options.details) which_host(99);
  report_solution("S2STEP PCG", s, s.iter, std::sqrt(s.d_conver));
  alloc_or_stop("deall zghz its", [] {
    px_lnklst.zdia.clear();
    solveits.adjold.clear();
    solveits.adj2.clear();
    solveits.prev.clear();
  });
  alloc_or_stop("all solsave", [] { solutions.solsave = solutions.solns; });
  solutions.solserrors = false;
  write_fixsolns();
  write_randsolns();
  sparse.xrhs.clear();
  s2_writeopts(neq);
}

}  // namespace tvn
