// Quadratic forms x'M^-1x with the Cholesky factor of the coefficient
// matrix in compressed or dense storage, and the diagonal of the projection
// matrix for the records of one subject.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/datavecs.h"
#include "common/densemme.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/sparse.h"
#include "output/outlier.h"
#include "output/outlier_work.h"

namespace tvn {

namespace {

// Forward substitution L v = x in compressed storage, in place on x,
// visiting only the columns whose value can be non-zero: those of `start`
// and every row an eliminated column reaches, in ascending order (a heap),
// so that a vector touching few equations costs little. Rows n and beyond
// (the right-hand side) are left out. Returns the sum of the squared v.
// Every column visited is listed in w.touched with w.mark set.
double forward_sparse(const factor_t& f, int32_t n, Vec<double>& x, const std::vector<int32_t>& start,
                      aom_work_t& w) {
  std::vector<int32_t>& heap = w.heap;
  heap.clear();
  const auto push = [&](int32_t r) {
    if (r >= n || w.mark[static_cast<size_t>(r)]) return;
    w.mark[static_cast<size_t>(r)] = 1;
    w.touched.push_back(r);
    heap.push_back(r);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  for (int32_t p : start) push(p);
  double sum = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const int32_t c = heap.back();
    heap.pop_back();
    if (x(c) == 0.0) continue;
    const double v = x(c) / f.dia(c);
    sum += v * v;
    int64_t s = f.ixvec2(c);
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p, ++s) {
      const int32_t r = f.ixsub(s);
      if (r >= n) continue;
      push(r);
      x(r) -= f.xspars(p) * v;
    }
  }
  return sum;
}

// The dense forms: solve on a copy of x(1..n), then the sum of squares of
// the solution from position first.
double forward_dense(const densemme_t& dm, int32_t n, bool full, int32_t first, const Vec<double>& x) {
  std::vector<double> w(x.data(), x.data() + n);
  const blas_one_thread one_thread;  // long sums in one order
  const std::string& how = dm.how_factor;
  const int one = 1, nn = n;
  const double alpha = 1.0;
  if (how == "dpptrf") {
    if (full) {
      dtpsv_("L", "N", "N", &nn, dm.zdense.data(), w.data(), &one, 1, 1, 1);
    } else {
      const int nt = n - first + 1;
      const double* ap = &dm.zdense(ihmii(first, n));
      dtpsv_("L", "N", "N", &nt, ap, w.data() + (first - 1), &one, 1, 1, 1);
    }
  } else if (how == "dpftrf") {
    if (full) {
      dtfsm_("N", "L", "L", "N", "N", &nn, &one, &alpha, dm.zdense.data(), w.data(), &nn, 1, 1, 1, 1, 1);
    } else {
      // the trailing triangle from row first, copied into a matrix of its own
      const int32_t nt = n - first + 1;
      std::vector<double> t;
      alloc_or_stop("alloc rfp copy", [&] { t.resize(static_cast<size_t>(nt) * (nt + 1) / 2); });
      for (int32_t i = first; i <= n; ++i)
        for (int32_t j = i; j <= n; ++j)
          t[static_cast<size_t>(ijdense(i - first + 1, j - first + 1, nt, dm)) - 1] =
              dm.zdense(ijdense(i, j, n, dm));
      const int nti = nt;
      dtfsm_("N", "L", "L", "N", "N", &nti, &one, &alpha, t.data(), w.data() + (first - 1), &nti, 1, 1,
             1, 1, 1);
    }
  } else if (how == "dpotrf") {
    const int ld = static_cast<int>(dm.zhzfull.extent(1));
    dtrsm_("L", "L", "N", "N", &nn, &one, &alpha, dm.zhzfull.data(), &ld, w.data(), &nn, 1, 1, 1, 1);
  }
  const int len = n - first + 1;
  return ddot_(&len, w.data() + (first - 1), &one, w.data() + (first - 1), &one);
}

}  // namespace

aom_work_t& aom_work(int32_t n) {
  static thread_local aom_work_t w;
  if (w.n != n) {
    w = aom_work_t{};
    w.n = n;
    alloc_or_stop("alloc aom work", [&] {
      w.x.alloc(std::max(n, 1));
      w.mark.assign(static_cast<size_t>(std::max(n, 1)) + 1, 0);
    });
  }
  return w;
}

double aom_quadform(const cfactor_t& L, bool full, aom_work_t& w) {
  double q = 0;
  const int32_t n = L.n;
  if (!w.nz.empty()) {
    const int32_t first = *std::min_element(w.nz.begin(), w.nz.end());
    if (L.sparse) q = forward_sparse(*L.sparse, n, w.x, w.nz, w);
    else if (L.dense && first <= n) q = forward_dense(*L.dense, n, full, first, w.x);
  }
  // back to a zero vector for the next form
  for (int32_t r : w.touched) {
    w.x(r) = 0.0;
    w.mark[static_cast<size_t>(r)] = 0;
  }
  for (int32_t r : w.nz) w.x(r) = 0.0;
  w.touched.clear();
  w.nz.clear();
  return q;
}

cfactor_t analysis_cfactor() {
  cfactor_t L;
  if (options.dense_mme) L.dense = &densemme;
  else L.sparse = &sparse;
  L.n = numbers.nsrow;
  return L;
}

double mul_cholxvec(const cfactor_t& L, bool full, int32_t first, Vec<double>& x) {
  const int32_t n = L.n;
  first = std::max(first, 1);
  if (L.dense) return first <= n ? forward_dense(*L.dense, n, full, first, x) : 0.0;
  if (!L.sparse || first > n - 1) return 0.0;
  aom_work_t& w = aom_work(n);
  std::vector<int32_t> start;
  for (int32_t c = first; c < n; ++c)
    if (x(c) != 0.0) start.push_back(c);
  const double q = forward_sparse(*L.sparse, n, x, start, w);
  for (int32_t r : w.touched) w.mark[static_cast<size_t>(r)] = 0;
  w.touched.clear();
  return q;
}

void calc_pdiag(const cfactor_t& L, bool full, Vec<double>& pdiag, const residualvars_t& rv,
                const ddvecs_t& dv) {
  const auto& d = datavecs;
  const int32_t lim1 = numbers.lim1;
  // equations beyond the last take no part: the right-hand side in compressed storage
  const int32_t top = L.sparse ? L.n - 1 : L.n;
  static thread_local Vec<double> row;
  static thread_local Vec<logical> flags;
  const int64_t width = std::max<int64_t>({int64_t{lim1} + std::max(numbers.maxnrgg, d.nrgg),
                                           int64_t{numbers.ndimrow}, 1});
  if (!row.allocated() || row.ubound() < width) {
    alloc_or_stop("alloc pdiag row", [&] {
      row.alloc_b(Bounds{0, width});
      flags.alloc_b(Bounds{0, width});
    });
  }
  aom_work_t& w = aom_work(L.n);
  const auto place = [&](int32_t e, double v) {
    if (e < 1 || e > top || v == 0.0) return;
    if (w.x(e) == 0.0) w.nz.push_back(e);
    w.x(e) += v;
  };
  for (int32_t i = 1; i <= d.nobs; ++i) {
    const int32_t t = d.ynq(i);
    if (options.randreg) get_row_rreg(i, t, row, flags, rv, dv);
    else get_row(i, t, row, flags, rv, dv);
    for (int32_t c = 1; c <= lim1; ++c)
      if (row(c) != 0.0) place(cov_eqnew(c), row(c));
    for (int32_t p = 1; p <= d.nrgg && lim1 + p <= row.ubound(); ++p)
      if (row(lim1 + p) != 0.0) place(d.jvec(p), row(lim1 + p));
    // an element that cancelled to zero stays listed; its column is then skipped
    const double rii = rv.res_identity ? 1.0 : zig_ii(dv, i);
    pdiag(i) = rii - aom_quadform(L, full, w);
  }
}

void calc_pdiag(const cfactor_t& L, bool full, Vec<double>& pdiag) {
  calc_pdiag(L, full, pdiag, residualvars, ddvecs);
}

}  // namespace tvn
