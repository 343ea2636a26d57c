// The current factor of the augmented mixed model matrix: covariance
// inverses at the point, look-up among recent evaluations, reuse of the
// factor held, or build and factorisation (with re-ordering of the equations
// and the fall-back from supernodes to columns).
#include <cmath>
#include <string>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/passtimes.h"
#include "common/penalties.h"
#include "common/pxempc.h"
#include "common/times.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "likelihood/allocs.h"
#include "likelihood/evalkey.h"
#include "likelihood/likelihood.h"
#include "likelihood/front.h"
#include "likelihood/heldzero.h"
#include "ordering/ordering.h"

namespace tvn {

likectx_t analysis_likectx() {
  return {sparse,    densemme, randomvars, residualvars,         ddvecs,
          likelihoods, solutions, derivs,   analysis_relsources()};
}

searchstate_t analysis_search() { return {likelihoods, estimates, penalties, penpac, true}; }

namespace {

// A number for a new factor, unique over the process.
uint64_t new_factor_id() {
  static uint64_t last = 0;
  return ++last;
}

// Whether x is another point than the one whose factor is held. Two points
// are the same only when their parameters are equal: near the optimum, or
// for traits in small units, the steps of the search are far below any fixed
// tolerance, and a factor of a nearby point would mix its log|C| and y'Py
// with the log|R| and log|G| of this one.
bool differs_from_current(const likectx_t& c, const double* x, int32_t nparm) {
  const int32_t nr = estimates.nrparm;
  for (int32_t i = 1; i <= nr; ++i)
    if (c.rv.varvecres(i) != c.lk.current(i)) return true;
  for (int32_t i = nr + 1; i <= nparm; ++i)
    if (x[i - 1] != c.lk.current(i)) return true;
  return false;
}

// Newest cache column of s holding exactly this point, 0 when none.
int32_t cached_column(const likectx_t& c, const searchstate_t& s, const double* x, int32_t nparm) {
  const int32_t nr = estimates.nrparm;
  for (int32_t j = s.lk.nlogl; j >= 1; --j) {
    bool same = true;
    for (int32_t i = 1; i <= nr && same; ++i) same = s.lk.likesav(i, j) == c.rv.varvecres(i);
    for (int32_t i = nr + 1; i <= nparm && same; ++i) same = s.lk.likesav(i, j) == x[i - 1];
    if (same) return j;
  }
  return 0;
}

void rebuild_time() {
  tvntimes(0, 0, 0, "");
  screen() << ff("Rebuild L: time for factorization =",
                 (static_cast<double>(times.iprev) - times.tt0[2]) / static_cast<double>(times.rate), " secs")
           << '\n';
}

// Dense storage: build, factorise the lower triangle, solve when asked.
void dense_factor(likectx_t& c, bool solve, bool& invalid) {
  build_dense(invalid, c.dm, c.sp, c.gv, c.rv, c.dv, c.src);
  if (invalid) return;
  int n = numbers.nsrow;
  if (options.fudge_diags)
    for (int32_t i = 1; i <= n; ++i) c.dm.zhzfull(i, i) += numbers.fudge_factor;
  int lda = static_cast<int>(c.dm.zhzfull.extent(1));
  // the team factorisation in fixed tiles: the same factor for any thread count
  int info = front::dense_cholesky(n, c.dm.zhzfull.data(), lda);
  if (info != 0) lapack_rank(info, 6, "FACTOR", 6, "DPOTRF", false);
  if (!solve) return;
  c.sol.solns(0) = 0.0;
  for (int32_t i = 1; i <= n; ++i) c.sol.solns(i) = c.sp.xrhs(i);
  const int one = 1;
  const blas_one_thread one_thread;
  dpotrs_("L", &n, &one, c.dm.zhzfull.data(), &lda, &c.sol.solns(1), &n, &info, 1);
  if (info != 0) lapack_rank(info, 6, "FACTOR", 6, "DPOTRS", false);
}

// Sparse storage: build and factorise. Returns false when the point is to
// be treated as invalid, with reorder set when the pattern lacks an element
// of the matrix (the values are released; the point is not valid until the
// equations are re-ordered and it is built again).
bool sparse_factor(likectx_t& c, const searchstate_t& s, bool& invalid, bool& reorder) {
  const int32_t n = numbers.nsrow;
  for (;;) {
    bool redo = false;
    build_mmm(redo, invalid, c.sp, c.gv, c.rv, c.dv, c.src);
    if (redo) {
      c.sp.xspars.clear();
      reorder = true;
      return false;
    }
    // a subject's residual matrix not positive definite: the matrix is
    // incomplete and the point not valid
    if (invalid) return false;
    if (options.fudge_diags)
      for (int32_t i = 1; i <= n; ++i) c.sp.dia(i) += numbers.fudge_factor;
    c.lk.detc = 0.0;
    c.lk.ypy = 0.0;
    const pass_timer factorising(pass_id::factorisation);
    // a model with variances held at zero: the kept rows alone
    if (held_factor(c)) break;
    if (use_supernodes(c.sp)) {
      if (jvgsfct_right_nodes(n, c.sp) == 0) break;
      // the matrix is destroyed: build it again and factorise it by columns,
      // now and at every later point
      c.sp.nodes_failed = true;
      c.lk.current.fill(-1.0);
      continue;
    }
    // a failure of LAPACK in the dense trailing block comes back as the
    // failing pivot too
    int32_t iflag = 0;
    ggsfct(c.sp.mmdense, n, c.sp, iflag, numbers.zero, options.verbose);
    if (iflag != 0) {
      if (options.mmmposdef) {
        errl(1, ff("Factorisation of MMM returned invalid flag"));
        write_errlines(1, 1, false);
        invalid = true;
        if (options.details) screen() << "factorise_mmm invalid\n";
        return false;
      }
      // at a point of the search (the start was factorised) the scale of
      // the traits or the starting values come first, then the equations
      int32_t l = 0;
      if (!s.lk.firstlogl) {
        errl(++l, ff("The search reached covariance matrices at which the equations cannot be factorised"));
        errl(++l, ff(" -> the records may be on a scale far from 1, or the starting values far from the estimates"));
        errl(++l, ff(" -> rescale the records (divide or multiply them by a power of ten) or start from other values"));
      }
      errl(++l, ff("***** ERROR in sparse matrix factorisation "));
      errl(++l, ff("      mixed model matrix is not positive definite!!!"));
      if (s.lk.firstlogl) write_warnfix(iflag);
      write_errlines(1, l, true);
    }
    break;
  }
  double d = 0.0;
  for (int32_t i = 1; i < n; ++i)
    if (c.sp.dia(i) > numbers.zero) d += std::log(c.sp.dia(i));
  c.lk.detc = 2.0 * d;
  c.lk.ypy = c.sp.dia(n) * c.sp.dia(n);
  return true;
}

}  // namespace

factor_status setget_cfactor(likectx_t& c, searchstate_t& s, double* x, int32_t nparm, int32_t iopt,
                             bool& newpoint, bool solve, bool timing, bool& found, bool& invalid,
                             double& logl, double& m2logl) {
  newpoint = found = invalid = false;
  if (timing) {
    tvntimes(0, 0, 0, "");
    times.tt0[1] = times.prev;
    times.tt0[2] = static_cast<double>(times.iprev);
  }
  rinverse(c.rv, x, nparm, iopt, invalid);
  if (invalid) return factor_status::done;
  newpoint = differs_from_current(c, x, nparm);
  int32_t kcurr = 0;
  g_inverse(c.gv, x, nparm, iopt, kcurr, invalid);
  if (invalid) return factor_status::done;
  if (iopt == 0 && !options.penalize && s.lk.nlogl >= 1) {
    if (const int32_t j = cached_column(c, s, x, nparm); j > 0) {
      found = true;
      logl = s.lk.likesav(0, j);
      m2logl = -2.0 * logl;
      if (options.verbose) screen() << ff(-j, logl, "logl found", s.lk.lcall) << '\n';
      return factor_status::done;
    }
  }
  // the same point, or the same matrices in another parameterisation: the
  // factor held is the one a new build would give (the evaluation still
  // counts as one of a new point)
  if (!newpoint || evalkey::same_matrices(c)) {
    ++c.lk.nreuse;
    if (newpoint) {
      evalkey::set_current(c, x, nparm);
      c.lk.factor_key = c.lk.current;
    }
    if (timing) rebuild_time();
    return factor_status::done;
  }
  if (options.dense_mme) {
    dense_factor(c, solve, invalid);
  } else {
    bool reorder = false;
    if (!sparse_factor(c, s, invalid, reorder)) {
      invalid = !reorder;
      return reorder ? factor_status::reorder : factor_status::done;
    }
  }
  if (invalid) return factor_status::done;
  ++c.lk.nfactor;
  c.lk.factor_id = new_factor_id();
  if (!options.dense_mme) held_factored(c);
  evalkey::set_current(c, x, nparm);
  evalkey::remember_factor(c);
  if (timing) rebuild_time();
  return factor_status::done;
}

void forget_evaluations(likectx_t& c, searchstate_t& s) {
  // a key no parameter vector comes near
  if (c.lk.current.allocated()) c.lk.current.fill(1e300);
  c.lk.factor_key.clear();
  c.lk.factor_covs.clear();
  c.lk.factor_id = 0;
  c.lk.solved.clear();
  s.lk.nlogl = 0;
}

void reorder_equations(likectx_t& c, int32_t reorders) {
  if (reorders > 3) {
    errl(1, ff("Tried too many times to re-order equations"));
    errl(2, ff(" ... this could be a model problem or a bug"));
    errl(3, "");
    write_errlines(1, 3, true);
  }
  if (options.details) screen() << ff("reorder mmm", reorders) << '\n';
  if (reorder_seam) {
    reorder_seam();
  } else {
    redo_eqnorders();
    new_eqnnos();
  }
  likealloc::reported(c.sp.xspars, "XSPARS", false, likealloc::ext(c.sp.maxlnz));
  pxempc.redo_fxnos = true;
}

void setget_cfactor(double* x, int32_t nparm, int32_t iopt, bool& newpoint, bool solve, bool timing,
                    bool& found, bool& invalid, double& logl, double& m2logl) {
  likectx_t c = analysis_likectx();
  searchstate_t s = analysis_search();
  for (int32_t reorders = 1;; ++reorders) {
    if (setget_cfactor(c, s, x, nparm, iopt, newpoint, solve, timing, found, invalid, logl, m2logl) ==
        factor_status::done)
      return;
    reorder_equations(c, reorders);
  }
}

void write_warnfix(int32_t irow) {
  errl(3, ff("This occurred in first likelihood evaluation attempted."));
  errl(4, ff("This indicates that - most likely - this is due to an "));
  errl(5, ff("unidentified dependency among fixed effects levels fitted."));
  errl(6, ff("Error ocurred at row no.              =", irow));
  const bool mapped = orders.ivperm.allocated() && irow >= orders.ivperm.lbound() && irow <= orders.ivperm.ubound();
  const int32_t e = mapped ? orders.ivperm(irow) : 0;
  errl(7, ff("Corresponding \"original\" equation no. =", e));
  for (int32_t k = 8; k <= 11; ++k) errl(k, "");
  const int32_t nq = numbers.nq;
  for (int32_t i = 1; i <= nq; ++i) {
    const int32_t nf = numbers.nfix.allocated() ? numbers.nfix(i) : 0;
    for (int32_t j = 1; j <= nf; ++j) {
      const int32_t s = mudmap.fx_start(j, i);
      int32_t end;
      if (j < nf) end = mudmap.fx_start(j + 1, i);
      else if (i < nq) end = mudmap.fx_start(1, i + 1);
      else end = s + levels.fx_nlev(j, i);
      if (!(s < e && e <= end)) continue;
      const std::string name = rtrim(model.fixed(j, i));
      if (nq == 1) errl(8, ff("This belongs to fixed effect ") + "\"" + name + "\"");
      else errl(8, ff("This belongs to fixed effect ") + "\"" + name + "\"" + ff(" and trait no.", i).substr(1));
      errl(9, ff("No. of levels fitted for this effect  =", levels.fx_nlev(j, i)));
      const int32_t lev = e - s;
      const bool coded = levels.fx_codes.allocated() && lev <= levels.fx_codes.ubound(1);
      errl(10, ff("Problem occurs for level no.          =", lev, coded ? levels.fx_codes(lev, j, i) : 0));
      errl(11, ff("Check \"fixed\" part of the model carefully !"));
      write_errlines(1, 11, true);
    }
  }
  write_errlines(1, 11, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace tvn
