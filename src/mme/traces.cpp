// The traces of the residual parts of the derivative matrices of the
// gradient against a partner in the pattern of the factor, taken in the data
// pass itself: every subject's block times the partner at the positions the
// assembly would add it to, for all residual parameters at once, with no
// derivative matrix formed. Where the residual is one variance for every
// record, the derivative matrix is a multiple of the data part of the
// equations, and the trace that of the data part the assembly kept.
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/estimates.h"
#include "common/factor.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/sparse.h"
#include "common/tiledsum.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"

namespace tvn {

namespace mme {

namespace {

// The products of the subject's blocks (blk[q] for the parameters with
// on[q]) with Z, added to the diagonal sums D[q] and off-diagonal sums O[q]
// in the order qhq2mmm visits the elements; false when one lies outside the
// pattern.
bool block_products(const datavecs_t& d, const std::vector<sparse_t>& blk, const std::vector<char>& on,
                    const factor_t& f, int64_t* hints, double* D, double* O) {
  const int32_t lim1 = numbers.lim1;
  const size_t nk = blk.size();
  const double* zdia = f.fdia.data();
  const double* zoff = f.foff.data();
  // the element in row m of column l of every block times z
  const auto times = [&](int32_t m, int32_t l, double z, double* sums) {
    for (size_t q = 0; q < nk; ++q) {
      if (!on[q]) continue;
      const double x = blk[q].qhq(m, l);
      if (x != 0.0) sums[q] += x * z;
    }
  };
  const auto any = [&](int32_t m, int32_t l) {
    for (size_t q = 0; q < nk; ++q)
      if (on[q] && blk[q].qhq(m, l) != 0.0) return true;
    return false;
  };
  for (int32_t l = 1; l <= d.nrgg; ++l) {
    const int32_t v = d.jvec(l);
    if (v < 1) continue;
    for (int32_t i = 1; i <= lim1; ++i) {
      if (!any(i, l)) continue;
      const int32_t u = cov_eqnew(i);
      if (u == 0) continue;
      const int64_t p = u > 0 ? factor_pos(f, v, u) : 0;
      if (p == 0) return false;
      times(i, l, zoff[p - 1], O);
    }
    for (int32_t j = 1; j <= d.nrgg; ++j) {
      const int32_t g = d.jvec(j);
      if (g <= 0 || g > v || !any(lim1 + j, l)) continue;
      if (g == v) {
        times(lim1 + j, l, zdia[v - 1], D);
        continue;
      }
      const int64_t p = hinted_pos(f, hints, l, j, v, g);
      if (p == 0) return false;
      times(lim1 + j, l, zoff[p - 1], O);
    }
  }
  return true;
}

// The covariable block xhx times Z as xrhs2spar puts it into the storage
// (elements of at most numbers.zero left out); false when an element lies
// outside the pattern.
bool covariable_products(const Mat<double>& xhx, const factor_t& f, double& D, double& O) {
  for (int32_t i = 1; i <= numbers.lim1; ++i) {
    const int32_t c = cov_eqnew(i);
    if (c == 0) continue;
    if (c < 0) return false;
    for (int32_t j = 1; j < i; ++j) {
      const double x = xhx(j, i);
      if (std::fabs(x) <= numbers.zero) continue;
      const int32_t m = cov_eqnew(j);
      if (m == 0) continue;
      const int64_t p = m > 0 ? factor_pos(f, c, m) : 0;
      if (p == 0) return false;
      O += x * f.foff(p);
    }
    if (xhx(i, i) != 0.0) D += xhx(i, i) * f.fdia(c);
  }
  return true;
}

}  // namespace

std::vector<double> residual_traces(const std::vector<int32_t>& ks, const factor_t& f, const randomvars_t& gv,
                                    const residualvars_t& rv, const ddvecs_t& dv, bool& redo, bool& invalid) {
  const size_t nk = ks.size();
  std::vector<double> traces(nk, 0.0);
  const int32_t ns = numbers.nsubject, lim1 = numbers.lim1;
  if (nk == 0 || ns < 1) return traces;
  auto ws = subject_workers(dv, rv, false);
  // per thread a block for every parameter
  std::vector<std::vector<sparse_t>> blks(ws.size(), std::vector<sparse_t>(nk));
  for (auto& b : blks)
    for (auto& x : b) alloc_qhq(numbers.maxnrgg, x);
  // the covariable block of every parameter, its additions in the order of
  // the serial pass
  std::vector<Mat<double>> xhx(nk);
  for (auto& x : xhx)
    if (lim1 > 0) {
      x.alloc(lim1, lim1);
      x.fill(0.0);
    }
  // per tile of subjects the diagonal and off-diagonal sums of every parameter
  const int64_t ntile = (ns - 1) / subject_tile + 1;
  std::vector<double> part(static_cast<size_t>(ntile) * 2 * nk, 0.0);
  std::vector<std::vector<char>> ons(ws.size(), std::vector<char>(nk));
  const pair_hints_in hints(f);
  const int code = subject_tiles([&](datavecs_t& d, int32_t s, int thr, ordered_adds& adds) {
    auto& w = ws[static_cast<size_t>(thr)];
    auto& b = blks[static_cast<size_t>(thr)];
    auto& on = ons[static_cast<size_t>(thr)];
    // the partner at the pairs of the next subject of the tile, worked next
    // on this thread, fetched while this one is formed
    if (s % subject_tile != 0 && s < ns) prefetch_pairs(f, f.foff.data(), s + 1);
    // and at this subject's diagonals, fetched while its blocks are formed
    for (int32_t l = 1; l <= d.nrgg; ++l)
      if (d.jvec(l) >= 1) __builtin_prefetch(f.fdia.data() + (d.jvec(l) - 1));
    worker_dvec(w, gv, d);
    bool some = false;
    for (size_t q = 0; q < nk; ++q) {
      int32_t status = 0;
      get_rinv_muv(ks[q], d.icombi, d.nobs, status, w.rv, w.dv);
      if (status == 2) return 2;
      on[q] = status == 0;
      if (!on[q]) continue;
      some = true;
      subject_block(d, b[q], w.rv, w.dv, xhx[q], &adds);
    }
    if (!some) return 0;
    double* D = &part[static_cast<size_t>((s - 1) / subject_tile) * 2 * nk];
    return block_products(d, b, on, f, pair_hints(s), D, D + nk) ? 0 : 1;
  });
  redo = redo || code == 1;
  invalid = invalid || code == 2;
  if (code != 0) return traces;
  for (size_t q = 0; q < nk; ++q) {
    double D = 0, O = 0;
    for (int64_t t = 0; t < ntile; ++t) {
      D += part[static_cast<size_t>(t) * 2 * nk + q];
      O += part[static_cast<size_t>(t) * 2 * nk + nk + q];
    }
    if (lim1 > 0 && !covariable_products(xhx[q], f, D, O)) {
      redo = true;
      return traces;
    }
    traces[q] = D + 2 * O;
  }
  return traces;
}

bool scalar_residual(const residualvars_t& rv, double& ratio, double& rinv) {
  const int32_t nc = combinations.ncombi;
  if (!tiled_subjects() || numbers.nq != 1 || numbers.mobs != 1 || estimates.nrderivs != 1 || nc < 1 ||
      !rv.eei.allocated() || !rv.rdr.allocated() || !rv.llrdr.allocated() || rv.eei.extent(3) < nc ||
      rv.rdr.extent(3) < nc || rv.llrdr.extent(1) < nc)
    return false;
  // every record's residual inverse and its derivative are those of its
  // combination (the passes over tiles take them so): the same in all
  for (int32_t c = 1; c <= nc; ++c) {
    const double e = rv.eei(1, 1, c);
    if (!(e > 0.0)) return false;
    const double r = rv.llrdr(c, 1) ? rv.rdr(1, 1, c, 1) / e : 0.0;
    if (c > 1 && (r != ratio || e != rinv)) return false;
    ratio = r;
    rinv = e;
  }
  return true;
}

bool copy_fits(const sparse_t& sp) {
  const auto size = [](const auto& a) { return static_cast<size_t>(a.allocated() ? a.size() : 0); };
  return sp.data_rinv > 0.0 && sp.data_dia.size() >= size(sp.dia) && sp.data_off.size() >= size(sp.xspars) &&
         sp.data_rhs.size() >= size(sp.xrhs) && sp.data_xhx.size() >= size(sp.xhx);
}

bool data_part_current(const sparse_t& sp) { return sp.data_of != 0 && sp.data_of == sp.builds && copy_fits(sp); }

bool residual_traces_kept(const std::vector<int32_t>& ks, sparse_t& sp, const residualvars_t& rv,
                          std::vector<double>& traces) {
  double ratio = 0, rinv = 0;
  if (options.dense_mme || ks.size() != 1 || ks[0] != 1 || !scalar_residual(rv, ratio, rinv)) return false;
  sp.want_data = true;
  const int32_t n = numbers.nsrow;
  if (!data_part_current(sp) || n < 1 || sp.dia.size() != n || sp.fdia.size() != n ||
      sp.foff.size() < sp.xspars.size())
    return false;
  // rows 1..n-1: the diagonal and the off-diagonal positions (these counted
  // twice), the right-hand side (row n) left out
  const double* xd = sp.data_dia.data();
  const double* xo = sp.data_off.data();
  const double* zd = sp.fdia.data();
  const double* zo = sp.foff.data();
  const auto sums = tiled_sums<2>(1, n - 1, 4096, [&](int64_t a, int64_t b, std::array<double, 2>& s) {
    for (int64_t c = a; c <= b; ++c) {
      s[0] += xd[c - 1] * zd[c - 1];
      int64_t p = sp.ixvec1(c), q = sp.ixvec1(c + 1);
      if (q > p && sp.ixsub(sp.ixvec2(c) + (q - 1 - p)) == n) --q;
      for (; p < q; ++p) s[1] += xo[p - 1] * zo[p - 1];
    }
  });
  // the data part of the last assembly: the copy times rinv over its own
  traces.assign(1, ratio * (rinv / sp.data_rinv) * (sums[0] + 2 * sums[1]));
  return true;
}

}  // namespace mme

}  // namespace tvn
