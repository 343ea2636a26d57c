// First derivatives of the REML log likelihood with respect to the
// covariance components, at the point of the last evaluation that kept its
// factor: devl1(k) = -1/2 (tr(C^-1 dC/dtheta_k) + d(y'Py)/dtheta_k + the
// derivatives of the log determinants of the covariance matrices and of the
// penalty). Each dC/dtheta_k is assembled into the storage of C itself and
// its trace taken against the inverse of C (dense, or sparse within the
// factor's pattern) or against the adjoint of the factorisation of the
// augmented matrix (reverse-mode differentiation), copied aside first. In
// the standard case under the sparse inverse no dC/dtheta_k is formed: the
// traces of all residual parameters come from one data pass that multiplies
// every subject's blocks by the inverse where they would be added, those of
// all parameters of a random effect from one pass over its relationship
// inverse.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/likelihoods.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/passtimes.h"
#include "common/penalties.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/tiledsum.h"
#include "common/units.h"
#include "likelihood/allocs.h"
#include "likelihood/avinf.h"
#include "likelihood/deriv.h"
#include "likelihood/heldzero.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "ordering/ordering.h"
#include "penalty/penalty.h"
#include "recode/recode.h"

namespace tvn {

namespace deriv {

namespace {

// The off-diagonal sum of spar_trace over columns a..b, one tile, whose
// positions are many: the products of the non-zero elements, in the order
// of their positions, are formed by the team in chunks of `chunk` positions,
// 64 chunks at a time into prod, and then added in that order by one
// thread, as the tile's own loop adds them.
double ordered_offdiag(const factor_t& f, int32_t n, bool audiff, int32_t a, int32_t b, int64_t chunk,
                       double* prod, Vec<double>* clear) {
  const int64_t window = 64 * chunk;
  const int64_t q0 = f.ixvec1(a), q1 = f.ixvec1(b + 1);
  const int64_t* starts = &f.ixvec1(a);  // starts[c - a]: first position of column c
  const int64_t ncol = int64_t{b} - a + 1;
  std::vector<int64_t> count(static_cast<size_t>(window / chunk));
  double sum = 0.0;
  for (int64_t w0 = q0; w0 < q1; w0 += window) {
    const int64_t w1 = std::min(q1, w0 + window), nch = (w1 - w0 + chunk - 1) / chunk;
#pragma omp parallel for schedule(dynamic, 1) if (nch >= 2 && !omp_in_parallel())
    for (int64_t ch = 0; ch < nch; ++ch) {
      const int64_t lo = w0 + ch * chunk, hi = std::min(w1, lo + chunk);
      double* out = prod + (lo - w0);
      int64_t k = 0;
      // the column holding position lo
      int64_t c = std::upper_bound(starts, starts + ncol + 1, lo) - starts - 1;
      for (int64_t p = lo; p < hi; ++c) {
        const int32_t col = static_cast<int32_t>(a + c);
        const int64_t end = std::min(hi, f.ixvec1(col + 1)), shift = f.ixvec2(col) - f.ixvec1(col);
        for (; p < end; ++p) {
          if (f.xspars(p) == 0.0) continue;
          if (audiff || f.ixsub(shift + p) < n) out[k++] = f.xspars(p) * f.foff(p);
          if (clear) (*clear)(p) = 0.0;
        }
      }
      count[static_cast<size_t>(ch)] = k;
    }
    for (int64_t ch = 0; ch < nch; ++ch) {
      const double* x = prod + ch * chunk;
      for (int64_t k = 0; k < count[static_cast<size_t>(ch)]; ++k) sum += x[k];
    }
  }
  return sum;
}

// spar_trace; with clear, every non-zero element of f.xspars is set to zero
// once it is read (clear is f.xspars), those of the right-hand-side row and
// of the columns after the last too.
double trace_impl(const factor_t& f, int32_t n, bool audiff, int64_t wide, Vec<double>* clear) {
  const int32_t last = audiff ? n : n - 1;
  if (clear) {
    // the positions of no column the sums visit
    for (int64_t p = last >= 1 ? f.ixvec1(last + 1) : 1; p <= clear->ubound(); ++p) (*clear)(p) = 0.0;
  }
  if (last < 1) return 0.0;
  // columns in tiles of fixed size, each tile's sums in the order of its
  // elements and the tiles added in order: the same sums for any thread
  // count. A tile of more than `wide` positions (the columns of the dense
  // separators) has its off-diagonal sum formed by the whole team; the
  // buffer of its products is touched only where they are not zero.
  constexpr int64_t tile = 8192;
  const int64_t ntile = (last - 1) / tile + 1;
  const auto first = [&](int64_t t) { return static_cast<int32_t>(1 + t * tile); };
  const auto final = [&](int64_t t) { return static_cast<int32_t>(std::min<int64_t>(last, (t + 1) * tile)); };
  const auto positions = [&](int64_t t) { return f.ixvec1(final(t) + 1) - f.ixvec1(first(t)); };
  std::vector<char> big(static_cast<size_t>(ntile));
  for (int64_t t = 0; t < ntile; ++t) big[static_cast<size_t>(t)] = positions(t) > wide;
  // the longest tiles taken first
  std::vector<int64_t> order(static_cast<size_t>(ntile));
  for (int64_t t = 0; t < ntile; ++t) order[static_cast<size_t>(t)] = t;
  std::stable_sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return positions(x) > positions(y); });
  std::vector<std::array<double, 2>> part(static_cast<size_t>(ntile), std::array<double, 2>{});
#pragma omp parallel for schedule(dynamic, 1) if (ntile >= 2 && !omp_in_parallel())
  for (int64_t q = 0; q < ntile; ++q) {
    const int64_t t = order[static_cast<size_t>(q)];
    auto& DO = part[static_cast<size_t>(t)];
    const int32_t a = first(t), b = final(t);
    for (int32_t i = a; i <= b; ++i)
      if (f.dia(i) != 0.0) DO[0] += f.dia(i) * f.fdia(i);
    if (big[static_cast<size_t>(t)]) continue;
    for (int32_t c = a; c <= b; ++c) {
      const int64_t shift = f.ixvec2(c) - f.ixvec1(c);
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
        if (!audiff && f.ixsub(shift + p) >= n) {
          // the right-hand-side row: left out of the sums
          if (clear)
            for (; p < f.ixvec1(c + 1); ++p) (*clear)(p) = 0.0;
          break;
        }
        if (f.xspars(p) != 0.0) {
          DO[1] += f.xspars(p) * f.foff(p);
          if (clear) (*clear)(p) = 0.0;
        }
      }
    }
  }
  if (std::find(big.begin(), big.end(), 1) != big.end()) {
    const int64_t chunk = std::max<int64_t>(1, wide / 32);
    const std::unique_ptr<double[]> prod(new double[static_cast<size_t>(64 * chunk)]);
    for (int64_t t = 0; t < ntile; ++t)
      if (big[static_cast<size_t>(t)])
        part[static_cast<size_t>(t)][1] =
            ordered_offdiag(f, n, audiff, first(t), final(t), chunk, prod.get(), clear);
  }
  std::array<double, 2> s{};
  for (const auto& p : part)
    for (size_t m = 0; m < 2; ++m) s[m] += p[m];
  return audiff ? s[0] + s[1] : s[0] + 2 * s[1];
}

}  // namespace

double spar_trace(const factor_t& f, int32_t n, bool audiff, int64_t wide) {
  return trace_impl(f, n, audiff, wide, nullptr);
}

double spar_trace_clear(factor_t& f, int32_t n, bool audiff, int64_t wide) {
  return trace_impl(f, n, audiff, wide, &f.xspars);
}

double spar_trace2(const factor_t& f, int32_t n, const Vec<double>& s, const Vec<double>& dr, double& ypy) {
  double D = 0, O = 0, Q = 0, R = 0, V = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (f.dia(i) != 0.0) D += f.dia(i) * f.fdia(i);
    if (s(i) != 0.0) {
      if (f.dia(i) != 0.0) Q += f.dia(i) * s(i) * s(i);
      R += s(i) * dr(i);
    }
  }
  for (int32_t c = 1; c < n; ++c) {
    double vc = 0;
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
      const int32_t r = f.ixsub(f.ixvec2(c) + p - f.ixvec1(c));
      if (r >= n) break;
      const double x = f.xspars(p);
      if (x == 0.0) continue;
      O += x * f.foff(p);
      vc += x * s(r);
    }
    V += s(c) * vc;
  }
  ypy = Q - 2 * R + 2 * V;
  return D + 2 * O;
}

double dense_trace(const Mat<double>& z, const Vec<double>& zdia, int32_t n) {
  double D = 0, O = 0;
  for (int32_t i = 1; i <= n; ++i)
    if (z(i, i) != 0.0) D += z(i, i) * zdia(i);
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = c + 1; r <= n; ++r)
      if (z(r, c) != 0.0) O += z(r, c) * z(c, r);
  return D + 2 * O;
}

}  // namespace deriv

namespace {

// A pass over the recoded data from its first subject.
void rewind_data() {
  if (options.dat_incore) return;
  deall_recdata(52, 53);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
}

[[noreturn]] void incomplete(const char* what) {
  errl(1, ff("Internal error: the derivative matrix of the coefficient matrix is incomplete"));
  errl(2, ff(" ... ", what));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

void trace_line(const likectx_t& c, int32_t k) {
  if (options.details) screen() << ff("devc", k, c.dr.devc(k)) << '\n';
}

// The columns of the residual traces accumulated subject by subject are
// cleared before the one pass that accumulates them.
void reset_subject_traces(residualvars_t& rv) {
  auto& t = rv.trres1;
  if (!t.allocated()) return;
  if (options.carry_tvar || options.randreg) {
    if (options.carry_tvar) t.fill(0.0);
    else
      for (int32_t k = 1; k <= t.extent(1); ++k) t(k, 1) = 0.0;
    return;
  }
  for (int32_t c = 1; c <= combinations.ncombi && c <= t.ubound(2); ++c) {
    int32_t count = 0;
    for (int32_t q = 1; q <= numbers.nq; ++q) count += combinations.nqcombi(q, c);
    if (count > numbers.mobx)
      for (int32_t k = 1; k <= t.extent(1); ++k) t(k, c) = 0.0;
  }
}

// The random-regression data part of dC/dtheta_k, subject by subject; each
// subject's scatter is dense or sparse. The trace of R^-1 dR of every
// subject goes to trres1(k, 1) on the way.
template <class S>
void rreg_residual_pass(likectx_t& c, int32_t k, S&& scatter) {
  auto& d = datavecs;
  auto& sp = c.sp;
  numbers.ndimrow = std::max<int32_t>(0, static_cast<int32_t>(sp.row.ubound()));
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    bool skip = false;
    get_rinv_rreg(s, k, false, true, false, skip, c.rv, c.dv);
    if (skip) continue;
    get_rinv_rreg(s, k, true, true, false, skip, c.rv, c.dv);
    get_dvec_rreg(options.principal, c.dv, c.gv);
    if (options.weighted) scale_obs(0, s, c.dv);
    sp.qhq.fill(0.0);
    for (int32_t r = 1; r <= d.nobs; ++r) {
      const int32_t t = d.ynq(r);
      get_row_rreg(r, t, sp.row, sp.lrow, c.rv, c.dv);
      row2qhq(r, t, sp.row, sp.lrow, sp, c.dv);
    }
    scatter();
  }
}

// Visits the random-effect parameters k = ngdstrt+1.. with their effect l
// in the order of the parameter vector; fn(l, k) for those that take terms.
template <class F>
void random_parameters(const residualvars_t& rv, F&& fn) {
  int32_t k = estimates.ngdstrt;
  for (int32_t l = 1; l <= numbers.krand; ++l) {
    if (l == rv.krndpeq) continue;
    const bool diag = model.diagonal.allocated() && model.diagonal(l);
    const bool none = deriv::fixed_whole(l) || deriv::shared_whole(l);
    for (int32_t i = 1; i <= model.krfit(l); ++i)
      for (int32_t j = i; j <= (diag ? i : model.kkfit(l)); ++j) {
        ++k;
        if (!none) fn(l, k);
      }
  }
}

bool canon_first() {
  return estimates.para_form.allocated() && estimates.para_form.ubound() >= 1 &&
         estimates.para_form(1).substr(0, 8) == "CanonDec";
}

bool residual_free(int32_t k) {
  return !(fixparameters.fixcovparm.allocated() && k <= fixparameters.fixcovparm.ubound() &&
           fixparameters.fixcovparm(k));
}

// D (x) K^-1 of random effect k and parameter p into the storage of c.
void peds_der1(likectx_t& c, int32_t k, int32_t p) {
  blockstore_t st = options.dense_mme ? dense_store(c.dm, numbers.nsrow) : compressed_store(c.sp);
  mmm_peds_der1(k, p, st, c.gv, c.src);
}

void dense_derivatives(likectx_t& c) {
  const int32_t n = numbers.nsrow;
  auto& dm = c.dm;
  auto& z = dm.zhzfull;
  int info = 0;
  const int nn = n;
  {
    const blas_one_thread one_thread;  // the library's threads would change the inverse
    dpotri_("L", &nn, z.data(), &nn, &info, 1);
  }
  if (info != 0) lapack_rank(info, 13, "Dense Inverse", 6, "DPOTRI", false);
  c.lk.current.fill(-999.99);
  if (!dm.zhzdia.allocated() || dm.zhzdia.ubound() < n) dm.zhzdia.alloc(n);
  for (int32_t i = 1; i <= n; ++i) {
    dm.zhzdia(i) = z(i, i);
    if (c.sol.solserrors && c.sol.solerrs.allocated()) c.sol.solerrs(i) = z(i, i);
  }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j < i; ++j) z(j, i) = z(i, j);
  // the residual traces accumulate in one pass: the y'Py pass, or in random
  // regression the residual passes (their kernel adds each subject's trace)
  c.rv.accum_trres1 = false;
  if (options.randreg) reset_subject_traces(c.rv);
  const int32_t type = model.anal_type;
  bool invalid = false;
  for (int32_t k = 1; k <= estimates.nrderivs; ++k) {
    if (!residual_free(k)) continue;
    rewind_data();
    init_densemme(k, dm, c.sp);
    c.lk.current.fill(0.0);
    if (type == 1 || type == 2) {
      if (options.details) screen() << ff("start mmm_dense_muv") << '\n';
      mme::subject_pass(false, k, c.sp, c.gv, c.rv, c.dv, invalid, [&] {
        qhq2dense(true, dm, c.sp);
        return true;
      });
      if (invalid) incomplete("a residual covariance matrix is not positive definite");
    } else if (type == 3 || type == 4) {
      rreg_residual_pass(c, k, [&] { qhq2dense(true, dm, c.sp); });
    } else {
      stop_tag("error mmm_data");
    }
    xhx2dense(numbers.lim1, dm, c.sp);
    c.dr.devc(k) += deriv::dense_trace(z, dm.zhzdia, n);
    trace_line(c, k);
  }
  if (options.print_times) tvntimes(2, 0, 15, "1st - residuals");
  const auto random_term = [&](int32_t l, int32_t k) {
    init_densemme(k, dm, c.sp);
    if (options.principal && !canon_first()) {
      // the loadings enter the data part: dM and dr, whose y'Py term is set here
      mmm_princ_der1(c, k, l, model.kkfit(l), model.krfit(l));
      ypy_princ_der1(c, k);
    } else {
      peds_der1(c, l, k);
      if (canon_first() && options.canrreg && l == 1) peds_der1(c, 2, k);
    }
    c.dr.devc(k) += deriv::dense_trace(z, dm.zhzdia, n);
    trace_line(c, k);
  };
  if (numbers.krand >= 1) {
    if (canon_first())
      for (int32_t k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) random_term(1, k);
    else
      random_parameters(c.rv, random_term);
  }
  if (!options.randreg) reset_subject_traces(c.rv);
  c.rv.accum_trres1 = true;
  rewind_data();
  der1_ypy(c);
}

void sparse_derivatives(likectx_t& c) {
  sparse_t& sp = c.sp;
  const int32_t n = numbers.nsrow;
  using likealloc::ext;
  if (sp.fdia.allocated() && sp.fdia.size() != n) sp.fdia.clear();
  if (sp.foff.allocated() && sp.foff.size() != std::max<int64_t>(sp.maxlnz, 1)) sp.foff.clear();
  if (!sp.foff.allocated() && sp.foff_kept.size() == std::max<int64_t>(sp.maxlnz, 1)) std::swap(sp.foff, sp.foff_kept);
  sp.foff_kept.clear();
  if (!sp.fdia.allocated()) likealloc::reported(sp.fdia, "FDIA", false, ext(n));
  if (!sp.foff.allocated()) likealloc::reported(sp.foff, "FOFF", true, ext(std::max<int64_t>(sp.maxlnz, 1)));
  const bool audiff = options.supernode2;
  c.lk.current.fill(0.0);
  std::optional<pass_timer> inverting(pass_id::inverse);
  if (audiff) {
    sp.foff.fill(0.0);
    for (int32_t i = 1; i <= n; ++i) sp.fdia(i) = 1.0 / sp.dia(i);
    sp.fdia(n) = sp.dia(n);
    {
      const blas_one_thread one_thread;  // blocks by BLAS outside our parallel regions
      if (use_supernodes(sp)) autodiff_2(n, sp);
      else autodiff_1(n, sp);
    }
    if (options.details) screen() << " Auto differentiation complete" << '\n';
  } else {
    // the supernodal inverse shares its blocks among the team itself, with
    // BLAS in one thread on tiles of fixed size; the column one by loops
    if (held_inverse(c)) {
      // the kept rows inverted alone, the held block's inverse spliced in
    } else if (use_supernodes(sp)) {
      takainv_nodes(sp, n, 1, nullptr);
      held_inverted(c);
    } else {
      const blas_one_thread one;
      takaha_inverse(sp, n, 1, nullptr);
    }
    for (int32_t i = 1; i <= n; ++i) sp.fdia(i) = sp.dia(i);
    // the inverse moves to foff whole when the arrays are of one size: the
    // storage is cleared before it takes the derivative matrices
    if (sp.foff.size() == sp.xspars.size()) std::swap(sp.foff, sp.xspars);
    else
      for (int64_t p = 1; p <= sp.maxlnz; ++p) sp.foff(p) = sp.xspars(p);
    if (c.sol.solserrors && c.sol.solerrs.allocated())
      for (int32_t i = 1; i < n && i <= c.sol.solerrs.ubound(); ++i) c.sol.solerrs(i) = sp.dia(i);
    if (options.details) screen() << " Inverse complete" << '\n';
  }
  inverting.reset();
  // the storage takes the derivative matrices next: neither factor nor inverse
  c.lk.current.fill(0.0);
  if (options.print_times) tvntimes(2, 0, 16, "autodiff/inverse");
  // the storage is all zero after a trace that clears it: it need not be
  // cleared again for the next derivative matrix
  bool zeroed = false;
  const auto clear = [&] {
    if (!zeroed) parallel_zero(sp.xspars.data(), sp.xspars.size());
    zeroed = false;
    sp.dia.fill(0.0);
    sp.xrhs.fill(0.0);
    if (sp.xhx.allocated()) sp.xhx.fill(0.0);
  };
  // the residual traces accumulate once, in these passes
  reset_subject_traces(c.rv);
  c.rv.accum_trres1 = true;
  const int32_t type = model.anal_type;
  // the standard case takes the traces in the data passes themselves, with
  // no derivative matrix formed: the residual ones in one pass over the
  // subjects, those of a relationship inverse in one pass over its plan
  const bool merged = !audiff && (type == 1 || type == 2) && !options.principal && !canon_first();
  const bool data_merged = merged && mme::tiled_subjects();
  if (data_merged) {
    std::vector<int32_t> ks;
    for (int32_t k = 1; k <= estimates.nrderivs; ++k)
      if (residual_free(k)) ks.push_back(k);
    rewind_data();
    bool redo = false, invalid = false;
    std::vector<double> tr;
    {
      const pass_timer data(pass_id::data_resid);
      // one residual variance: the trace from the data part the assembly kept
      if (!mme::residual_traces_kept(ks, sp, c.rv, tr))
        tr = mme::residual_traces(ks, sp, c.gv, c.rv, c.dv, redo, invalid);
    }
    if (redo) incomplete("an element of the data part lies outside the pattern of the factor");
    if (invalid) incomplete("a residual covariance matrix is not positive definite");
    for (size_t q = 0; q < ks.size(); ++q) {
      c.dr.devc(ks[q]) += tr[q];
      trace_line(c, ks[q]);
    }
  }
  for (int32_t k = 1; k <= estimates.nrderivs && !data_merged; ++k) {
    if (!residual_free(k)) continue;
    clear();
    rewind_data();
    bool redo = false, invalid = false;
    {
      const pass_timer data(pass_id::data_resid);
      if (type == 1 || type == 2) {
        mmm_data_muv(k, redo, invalid, sp, c.gv, c.rv, c.dv);
      } else if (type == 3 || type == 4) {
        rreg_residual_pass(c, k, [&] {
          if (!redo) qhq2mmm(true, redo, sp);
        });
      } else {
        stop_tag("error mmm_data");
      }
    }
    if (redo) incomplete("an element of the data part lies outside the pattern of the factor");
    if (invalid) incomplete("a residual covariance matrix is not positive definite");
    xrhs2spar(numbers.lim1, redo, sp);
    if (redo) incomplete("a covariable element lies outside the pattern of the factor");
    const pass_timer tracing(pass_id::traces);
    c.dr.devc(k) += deriv::spar_trace_clear(sp, n, audiff);
    zeroed = true;
    trace_line(c, k);
  }
  c.rv.accum_trres1 = false;
  if (options.print_times) tvntimes(2, 0, 15, "1st - residuals");
  if (numbers.krand >= 1) {
    // the sums of the relationship inverse of effect sums_of against Z by
    // coefficient, for all of its parameters (sums_ok: they could be had)
    int32_t sums_of = 0;
    bool sums_ok = false;
    Mat<double> S(numbers.mfit, numbers.mfit), D(numbers.mfit, numbers.mfit);
    Mat<logical> L(numbers.mfit, numbers.mfit);
    const auto by_sums = [&](int32_t l) {
      if (!merged || (geneticgroups.ggphantoms && l == geneticgroups.krndggrp)) return false;
      const std::string code = deriv::structure_code(l);
      if (code != "NRM" && code != "SEX" && code != "IDE") return false;
      if (sums_of != l) {
        const pass_timer peds(pass_id::relation_der);
        sums_of = l;
        sums_ok = code == "IDE" ? ide_block_traces(l, sp, S) : nrm_block_traces(l, c.src, sp, S);
      }
      return sums_ok;
    };
    const auto random_term = [&](int32_t l, int32_t k) {
      if (by_sums(l)) {
        deriv::sigma_derivative(c.gv, l, k, D, L);
        double tr = 0;
        for (int32_t t = 1; t <= numbers.mfit; ++t)
          for (int32_t s = 1; s <= numbers.mfit; ++s) tr += D(s, t) * S(s, t);
        c.dr.devc(k) += tr;
        trace_line(c, k);
        return;
      }
      clear();
      if (options.principal && !canon_first()) {
        // the loadings enter the data part; the trace goes with the y'Py term
        if (audiff) {
          screen() << "audiff spartrace2 not implemented" << '\n';
          stoptavrin();
        }
        mmm_princ_der1(c, k, l, model.kkfit(l), model.krfit(l));
        double ypy = 0;
        c.dr.devc(k) += deriv::spar_trace2(sp, n, c.sol.solns, sp.xrhs, ypy);
        c.dr.devcc(k) = ypy;
        return;
      }
      {
        const pass_timer peds(pass_id::relation_der);
        peds_der1(c, l, k);
        if (canon_first() && options.canrreg && l == 1) peds_der1(c, 2, k);
      }
      if (canon_first()) {
        bool redo = false;
        xrhs2spar(0, redo, sp);
      }
      const pass_timer tracing(pass_id::traces);
      c.dr.devc(k) += deriv::spar_trace_clear(sp, n, audiff);
      zeroed = true;
      trace_line(c, k);
    };
    if (canon_first())
      for (int32_t k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) random_term(1, k);
    else
      random_parameters(c.rv, random_term);
  }
  if (audiff) {
    const int32_t last = options.canrreg ? estimates.npreres + model.kkfit(1) : estimates.nparm;
    for (int32_t k = 1; k <= last; ++k) c.dr.devc(k) *= 2;
  } else {
    rewind_data();
    der1_ypy(c);
  }
  c.rv.accum_trres1 = true;
  sp.fdia.clear();
  std::swap(sp.foff, sp.foff_kept);
}

// Derivatives of the log determinants of the covariance matrices into devl1.
void log_determinants(likectx_t& c) {
  auto& devl1 = c.dr.devl1;
  const auto& t = c.rv.trres1;
  for (int32_t j = 1; j <= estimates.nrdend; ++j) {
    if (!residual_free(j) || !t.allocated() || j > t.ubound(1)) continue;
    if (options.randreg || options.carry_tvar) {
      devl1(j) = t(j, 1);
    } else {
      double s = 0;
      for (int32_t c = 1; c <= combinations.ncombi && c <= t.ubound(2); ++c) s += t(j, c);
      devl1(j) = s;
    }
  }
  if (options.principal) return;
  const auto& gg = geneticgroups;
  for (int32_t k = estimates.ngdstrt + 1; k <= estimates.ngdend; ++k) {
    const int32_t v = estimates.iparnos(1, k);
    if (v < 1 || deriv::fixed_whole(v) || v == c.rv.krndpeq || deriv::shared_whole(v)) continue;
    const int32_t nl = sigma_levels(v);
    const double tr = c.gv.trran1(k);
    if (gg.ggphantoms && v == gg.gkrand) {
      devl1(k) += (nl - gg.nggroups) * tr;
      screen() << ff("devl1 gkrand", k, v, nl, nl - gg.nggroups) << '\n';
    } else if (gg.ggphantoms && v == gg.krndggrp) {
      devl1(k) += gg.nggroups * tr;
      screen() << ff("devl1 krnggrp", k, v, nl, gg.nggroups) << '\n';
    } else {
      devl1(k) += nl * tr;
    }
  }
}

}  // namespace

void derivatives_mmm(likectx_t& c, const searchstate_t& s) {
  const int32_t np = estimates.nparm;
  const pass_timer whole(pass_id::gradient);
  // what cannot be differentiated here stops before any work
  if (options.canrreg && geneticgroups.ggphantoms) {
    screen() << "canrreg with ggphantoms" << '\n';
    tvn_notyet();
  }
  auto& dr = c.dr;
  if (!dr.devc.allocated() || dr.devc.size() < np) dr.devc.alloc(std::max(np, 1));
  if (!dr.devl1.allocated() || dr.devl1.size() < np) dr.devl1.alloc(std::max(np, 1));
  dr.devc.fill(0.0);
  if (c.lk.current.allocated()) c.lk.current.fill(0.0);
  alloc_qhq(numbers.maxnrgg, c.sp);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  if (options.dense_mme) dense_derivatives(c);
  else sparse_derivatives(c);
  c.sp.qhq.clear();
  c.sp.row.clear();
  c.sp.lrow.clear();
  if (c.dv.d1_all.allocated()) c.dv.d1_all.clear();
  deall_recdata(52, 53);

  dr.devl1.fill(0.0);
  log_determinants(c);
  if (options.details) {
    double sum = 0;
    for (int32_t k = 1; k <= np; ++k) {
      const double g = -0.5 * (dr.devl1(k) + dr.devc(k));
      sum += g * g;
      screen() << ff(k, dr.devl1(k), dr.devc(k), g) << '\n';
    }
    screen() << ff("Norm of gradient vector =", std::sqrt(sum)) << '\n';
  }
  if (options.penalize) add_pen4der1(s.pen, s.pac, dr.devl1.data());
  double sum = 0;
  for (int32_t k = 1; k <= np; ++k) {
    dr.devl1(k) = -0.5 * (dr.devc(k) + dr.devl1(k));
    // the gradient of a held parameter need not vanish at the maximum
    if (residual_free(k)) sum += dr.devl1(k) * dr.devl1(k);
  }
  dr.lnorm = std::sqrt(sum);
  if (options.print_times) tvntimes(2, 0, 9, "1st - all");
}

void derivatives_mmm() {
  likectx_t c = analysis_likectx();
  derivatives_mmm(c, analysis_search());
}

void release_gradient_work(factor_t& f) { f.foff_kept.clear(); }

}  // namespace tvn
