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
#include "solvers/solvers.h"

namespace tvn {

namespace {

// The equations the zeroed-out constraints emptied, for the solvers.
Vec<logical> zeroed;

block_store& run_blocks() {
  static block_store b;
  return b;
}

int32_t equations() { return mmequations.neqns; }

template <class F>
void reported(const char* name, int64_t n, F&& f) {
  alloc_reported(name, n, 0, f);
}

// The link and column lists of m elements; false when memory is short.
bool lists_of(int64_t m, px_lnklst_t& L) {
  try {
    L.jnext.clear();
    L.jvcol.clear();
    L.jnext.alloc(std::max<int64_t>(m, 1));
    L.jvcol.alloc(std::max<int64_t>(m, 1));
  } catch (const std::bad_alloc&) {
    L.jnext.clear();
    L.jvcol.clear();
    return false;
  }
  return true;
}

// The lists at the capacity chosen: without "--choozhz" a failure stops;
// with it the user may choose again, and a retry at an unchanged size that
// fails once more stops.
void allocate_lists(int64_t& m, px_lnklst_t& L) {
  if (lists_of(m, L)) return;
  if (!options.choosezhz) stop_tag("alloc maxzhzits");
  for (;;) {
    screen() << ff("Allocation failed - try again ", m) << '\n';
    const int64_t before = m;
    choose_zhz(m);
    if (lists_of(m, L)) return;
    if (m == before) {
      errl(1, ff("\"SOLVIT\": the linked lists of", m, " elements cannot be allocated"));
      errl(2, ff("   -> the size is fixed by option \"--choozhz\": choose a smaller one"));
      write_errlines(1, 2, true);
    }
  }
}

std::string wall_line(const char* what) {
  const double wall = static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) /
                      static_cast<double>(times.rate);
  return ff(what, " sys-time", wall, 0, 0);
}

}  // namespace

const Vec<logical>& zeroed_equations() { return zeroed; }

void check_diagonals(int32_t n, const double* dia, const Vec<logical>& zeroed, std::string_view tag) {
  int64_t count = 0;
  int32_t first = 0;
  const std::string t = "\"" + std::string(tag) + "\"";
  for (int32_t i = 1; i <= n; ++i) {
    const double d = dia[i - 1];
    if (d > 0.0 || (zeroed.allocated() && zeroed(i))) continue;
    if (d < 0) {
      errl(1, ff(t + ": equation " + std::to_string(i) + " has a negative diagonal", d));
      errl(2, ff("   -> the mixed model equations are not positive definite"));
      write_errlines(1, 2, true);
    }
    if (++count == 1) first = i;
  }
  if (count == 0) return;
  errl(1, ff(t + ":", count, " equations with a zero diagonal are left out of the iteration (solution 0)"));
  errl(2, ff("   -> the first is equation " + std::to_string(first) + ", with diagonal", dia[first - 1]));
  write_errlines(1, 2, false);
}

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
    const std::string c = rtrim(model.kovrnd(k + 1)).substr(0, 3);
    if (c == "IDE" || c == "PEQ") {
      errl(1, ff("\"--sweet\": random effect", k + 1, " pairs with effect", k, " but has the structure \"", c, "\""));
      errl(2, ff(" ... its equations are numbered apart from the pairs: not possible"));
      write_errlines(1, 2, true);
    }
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
  int64_t zeros = 0;
  for (int64_t p = 1; p <= L.nrczhz; ++p) zeros += L.zhz(p) == 0.0;
  if (zeros > 0) screen() << ff("No. of zero elements in ZHZ                      =", zeros) << '\n';
}

void lnk_structure(lnk_pass_fn pass, int64_t apart) {
  const int32_t n = equations();
  auto& L = px_lnklst;
  auto& sp = sparse;
  alloc_qhq(numbers.maxnr);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);

  // the capacity to start with: the lists grow when the structure fills them
  int64_t mzhz = 0;
  set_mzhz(mzhz);
  const int64_t least = std::max<int64_t>(1024, 4 * static_cast<int64_t>(n));
  if (mzhz < 1) mzhz = least;
  if (apart > 0 && !options.choosezhz) mzhz = std::max(mzhz - apart, std::min(mzhz, least));
  {
    // a fresh store; the progress interval and the null link stay
    const int32_t every = L.npxlnk, null = L.ij8zer;
    L = px_lnklst_t{};
    L.npxlnk = every;
    L.ij8zer = null;
  }
  reported("JFIRST", n + int64_t{1}, [&] { L.jfirst.alloc(n + int64_t{1}); });
  allocate_lists(mzhz, L);
  reported("XRHS", n, [&] { sp.xrhs.alloc(std::max(n, 1)); });
  reported("XhX", numbers.lim1, [&] { sp.xhx.alloc(std::max(numbers.lim1, 1), std::max(numbers.lim1, 1)); });
  L.lmxcol = std::numeric_limits<int64_t>::max();  // bounded by memory alone
  linked_list.lmx1st = n;
  linked_list.lmxcol = mzhz;
  reported("ZDIA", n, [&] { L.zdia.alloc(std::max(n, 1)); });
  L.nrczhz = 0;
  linked_list.lnktxt = padto("build1", 12);
  pass(false);
}

void lnk_compact() {
  auto& L = px_lnklst;
  sort_lnklst(L, equations());
  shrink_lnklst(L);
  linked_list.lmxcol = std::max<int64_t>(L.nrczhz, 1);
  reported("ZHZ", L.nrczhz, [&] { L.zhz.alloc(std::max<int64_t>(L.nrczhz, 1)); });
}

void lnk_values(lnk_pass_fn pass) {
  const int32_t n = equations();
  auto& L = px_lnklst;
  auto& sp = sparse;
  L.zdia.fill(0.0);
  sp.xhx.fill(0.0);
  sp.xrhs.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  linked_list.lnktxt = padto("build2", 12);
  pass(true);
  deall_recdata(52, 53);
  alloc_or_stop("all zrhs", [&] { L.zrhs.alloc(std::max(n, 1)); });
  for (int32_t i = 1; i <= n; ++i) L.zrhs(i) = sp.xrhs(i);
  sp.xhx.clear();
  sp.xrhs.clear();
  sp.qhq.clear();
  sp.row.clear();
  sp.lrow.clear();

  // the zeroed-out equations: row, column, diagonal and right-hand side
  zeroed.clear();
  alloc_or_stop("all zeroed", [&] { zeroed.alloc(std::max(n, 1)); });
  zeroed.fill(false);
  for (int32_t u = 1; u <= mmequations.nzero; ++u) {
    const int32_t e = orders.ieqnew(mmequations.ieqzero(u));
    if (e == 0) continue;
    zeroed(e) = true;
    for (int64_t p = L.jfirst(e); p < L.jfirst(e + 1); ++p) L.zhz(p) = 0.0;
    L.zdia(e) = 0.0;
    L.zrhs(e) = 0.0;
    for (int32_t i = e + 1; i <= n; ++i) {
      const int64_t p = lnkloc(i, e, true, L);
      if (p > 0) L.zhz(p) = 0.0;
    }
  }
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
    solutions.solns.alloc_b(Bounds{0, n});
    s.mm.alloc(std::max(numbers.krand, 1));
    s.mmm.alloc_b(Bounds{0, m2});
    s.nnn.alloc(m2);
  });
  for (int32_t k = 1; k <= m2; ++k) s.nnn(k) = k * (k + 1) / 2;
  reported("ADJOLD", n, [&] { s.adjold.alloc(std::max(n, 1)); });
  reported("ADJ2", n, [&] { s.adj2.alloc(std::max(n, 1)); });
  reported("PREV", n, [&] { s.prev.alloc(std::max(n, 1)); });
  reported("DIAOPT", n, [&] { s.diaopt.alloc(std::max(n, 1)); });
  s.ncall = 0;
  check_diagonals(n, L.zdia.data(), zeroed, "SOLVIT");

  lnk_solver_t w{L, s, solutions.solns, run_blocks(), singlestep.how_precond, &zeroed};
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
  // Gauss-Seidel bounds its squared residual by c_conver, PCG by d_conver
  report_solution(solver, s, s.converged ? s.iter : s.maxiter, std::sqrt(s.gauss ? s.c_conver : s.d_conver));
}

void solvit_outputs() {
  const int32_t n = equations();
  if (options.writemme) write_mme_eq(n, true);
  auto& L = px_lnklst;
  auto& s = solveits;
  L.zdia.clear();
  L.zrhs.clear();
  L.zhz.clear();
  s.adjold.clear();
  s.adj2.clear();
  s.prev.clear();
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
