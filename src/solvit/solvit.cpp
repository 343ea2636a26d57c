// The iterative BLUP run: the mixed model equations at the starting
// covariance matrices built in two passes into the linked-list store (the
// structure into row lists, compacted in place; the values into the
// compacted rows), solved by PCG with the SSOR or the block-diagonal
// preconditioner or by block Gauss-Seidel, and the solution and residual
// files written.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/filenames.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/times.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "mme/mme.h"
#include "output/mmeeq.h"
#include "output/output.h"
#include "recode/recode.h"
#include "solvit/solvit.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// Drives a run through four stages that hand data on through shared globals: px_lnklst holds the
// equations, solveits the solver state and solutions the results. Refusals come first, then
// assembly, which needs its structure pass, compaction and value pass in that order. The solve
// stage sets up the diagonal blocks, runs one of three solvers and reports convergence. The output
// stage drops the matrix values and copies the solutions to where the file writers look for them.
// The block store here is a function static, so each caller gets the same one.
block_store& run_blocks() {
  static block_store b;
  return b;
}

int32_t equations() { return mmequations.neqns; }

// Clock counts since times.tt0[2] are divided by the counts per second: 5000 counts at a rate of
// 1000 give 5.
std::string wall_line(const char* what) {
  const double wall = static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) /
                      static_cast<double>(times.rate);
  return ff(what, " sys-time", wall, 0, 0);
}

}  // namespace

void solvit_refusals() {
  if (options.dat_incore || options.nrm_incore || options.gin_incore) {
    errl(1, ff("\"SOLVIT\": in-core storage options not available"));
    write_errlines(1, 1, true);
  }
  for (int32_t t = 1; t <= numbers.nq; ++t)
    if (model.mean.allocated() && model.mean(t)) {
      screen() << ff(" no means option for iterative solutions") << '\n';
      tvn_notyet();
    }
  if (!options.sweetfa) return;
  // the two effects of a pair are numbered level by level together: the
  // second takes the levels of the first, and is not one numbered apart
  for (int32_t k = 1; k <= 2 * numbers.isweet - 1; k += 2) {
    // With isweet = 2, k takes 1 and 3, so effects 2 and 4 are tested. Only the first three
    // characters of the structure code decide.
    const std::string c = rtrim(model.kovrnd(k + 1)).substr(0, 3);
    if (c == "IDE" || c == "PEQ") {
      errl(1, ff("\"--sweet\": random effect", k + 1, " pairs with effect", k, " but has the structure \"", c, "\""));
      errl(2, ff(" ... its equations are numbered apart from the pairs: not possible"));
      write_errlines(1, 2, true);
    }
    // write_randsweet runs one level loop, bounded by the first effect's count, for both effects
    // and steps a single equation counter through them, so unequal counts would misplace the
    // solutions.
    if (levels.rn_nlev(k + 1) != levels.rn_nlev(k)) {
      errl(1, ff("\"--sweet\": the random effects", k, " and", k + 1, " of a pair differ in their levels,",
                 levels.rn_nlev(k), " and", levels.rn_nlev(k + 1)));
      write_errlines(1, 1, true);
    }
  }
}

void solvit_assemble() {
  setup_solvit();
  lnk_assemble(true);
}

void lnk_assemble(bool write_maxnz) {
  // One callback serves both passes: the flag tells build_llmme whether to deliver values or only
  // the structure.
  const lnk_pass_fn pass = [](bool values) { build_llmme(values, true); };
  const int32_t n = equations();
  auto& L = px_lnklst;
  lnk_structure(pass);
  if (write_maxnz) replace_text_file(rtrim(filenames.mzhzfile), ff(L.nrczhz) + "\n");
  errl(1, ff("Total no. of equations in MME                    =", n));
  errl(2, ff("No. of non-zero off-diagonal elements (triangle) =", L.nrczhz));
  write_errlines(1, 2, false);

  // equations with neither an element nor a right-hand side
  {
    Vec<int32_t> noff;
    alloc_or_stop("all noff", [&] { noff.alloc(std::max(n, 1)); });
    // This walk follows the jnext links, which end at 0, so it has to come before lnk_compact.
    // Only a triangle is stored, hence each element counts for its row and its column: a lone
    // element at (3, 1) leaves equation 2 without any.
    for (int32_t i = 1; i <= n; ++i)
      for (int64_t p = L.jfirst(i); p > 0; p = L.jnext(p)) {
        ++noff(i);
        ++noff(L.jvcol(p));
      }
    int64_t empty = 0;
    for (int32_t i = 1; i <= n; ++i) empty += noff(i) == 0 && sparse.xrhs(i) == 0.0;
    screen() << ff("No. of eq.ns w/out off-diag.s & zero RHS         =", empty) << '\n';
  }

  lnk_compact();
  lnk_values(pass);
  // Positions come from the structure pass, so an element can end up with the value zero. Such
  // elements are counted here but stay in the store and in nrczhz.
  int64_t zeros = 0;
  for (int64_t p = 1; p <= L.nrczhz; ++p) zeros += L.zhz(p) == 0.0;
  if (zeros > 0) screen() << ff("No. of zero elements in ZHZ                      =", zeros) << '\n';
}

void solvit_solve() {
  const int32_t n = equations();
  auto& L = px_lnklst;
  auto& s = solveits;
  if (options.writemme) write_mme_c(n, L);
  s.singleblox = true;
  const int32_t m2 = std::max(2 * numbers.mfit, 1);
  alloc_or_stop("diainv", [&] { s.diainv.alloc(std::max(n, 1)); });
  if (s.gauss) alloc_or_stop("blklim", [&] { s.blklim.alloc(std::max(n, 1)); });
  alloc_or_stop("all solns", [&] {
    // The bounds start at 0, giving n + 1 elements, with equation i at index i.
    solutions.solns.alloc_b(Bounds{0, n});
    s.mm.alloc(std::max(numbers.krand, 1));
    s.mmm.alloc_b(Bounds{0, m2});
    s.nnn.alloc(m2);
  });
  // Sizes of packed triangles: order 3 takes 6 elements, order 4 takes 10.
  for (int32_t k = 1; k <= m2; ++k) s.nnn(k) = k * (k + 1) / 2;
  alloc_reported("ADJOLD", n, 0, [&] { s.adjold.alloc(std::max(n, 1)); });
  alloc_reported("ADJ2", n, 0, [&] { s.adj2.alloc(std::max(n, 1)); });
  alloc_reported("PREV", n, 0, [&] { s.prev.alloc(std::max(n, 1)); });
  alloc_reported("DIAOPT", n, 0, [&] { s.diaopt.alloc(std::max(n, 1)); });
  s.ncall = 0;
  check_diagonals(n, L.zdia.data(), zeroed_equations(), "SOLVIT");

  // Bundles what diablox and the solvers work on. diablox has to run first, as the block set-up
  // comes before any iteration.
  lnk_solver_t w{L, s, solutions.solns, run_blocks(), singlestep.how_precond, &zeroed_equations()};
  diablox(1, 0.0, w);
  tvntimes(1, 0, 16, "Start iterations");
  tvntimes(3, 0, 0, "");
  errl(1, wall_line("call solver"));
  write_errlines(1, 1, false);

  std::string first, solver;
  if (s.gauss) {
    gausseidel(n, w);
    first = ff("No. of Gauss-Seidel iterations =", s.iter);
    solver = "SOLVIT Gauss-Seidel";
  } else {
    // The trailing blank is part of the text compared; any other value selects the block-diagonal
    // preconditioner.
    if (singlestep.how_precond == "imprssor ") {
      screen() << ff("Using NEW preconditioning scheme ") << '\n';
      s0pcg_ssor(n, w);
      solver = "SOLVIT SSOR PCG";
    } else {
      precongrad(n, w);
      solver = "SOLVIT block PCG";
    }
    first = ff("No. of PCG iterations ", s.iter, " ", singlestep.how_precond);
  }
  // k numbers the message lines and ends on the timing line: 5 after convergence, 6 when the extra
  // warning is added. The final write_errlines relies on it to cover them all.
  int k = 1;
  errl(k++, s.converged ? first : first + "  - NOT converged");
  errl(k++, ff("Final SS(solutions)", s.solsq));
  errl(k++, ff("Final SS(deviations)", s.devsq));
  errl(k++, ff("Final SS(dev)/SS(sol)", s.devsq / s.solsq));
  if (!s.converged)
    errl(k++, ff("\"SOLVIT\": NOT converged after", s.maxiter, " iterates; last convergence criterion", s.conver));
  tvntimes(3, 0, 0, "");
  errl(k, wall_line("end solver"));
  write_errlines(1, k, false);
  // Without convergence the iteration limit is reported in place of s.iter.
  report_solution(solver, s, s.converged ? s.iter : s.maxiter, std::sqrt(s.d_conver));
}

void solvit_outputs() {
  const int32_t n = equations();
  if (options.writemme) write_mme_eq(n, true);
  auto& L = px_lnklst;
  auto& s = solveits;
  // From here the matrix values are gone, so another listing or solve needs a new assembly.
  L.zdia.clear();
  L.zrhs.clear();
  L.zhz.clear();
  s.adjold.clear();
  s.adj2.clear();
  s.prev.clear();
  // The writers read solsave, not solns: write_randsweet looks up each solution there through
  // ieqnew. The copy must therefore precede them.
  solutions.solsave = solutions.solns;
  solutions.solserrors = false;
  write_fixsolns();
  if (options.sweetfa) write_randsweet();
  else write_randsolns();
  write_residuals(true);
  tavrindone();
}

void solvit_mme() {
  solvit_refusals();
  solvit_assemble();
  solvit_solve();
  solvit_outputs();
}

}  // namespace tvn
