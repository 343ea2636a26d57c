// The back-substitution of the bordered factor by subtrees: the columns near
// the roots of the elimination tree in one thread, then the subtrees below
// them, each a task of its own, its columns from the last one down.
#include <omp.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "likelihood/likelihood.h"

namespace tvn {

void bordered_solve(const factor_t& f, int32_t n, Vec<double>& s) {
  s.fill(0.0);
  if (n < 2) return;
  // parent of column j: its first row below the diagonal, border left out
  std::vector<int32_t> parent(static_cast<size_t>(n), 0), size(static_cast<size_t>(n), 0);
  for (int32_t j = 1; j < n; ++j) {
    const int64_t p0 = f.ixvec1(j);
    if (p0 < f.ixvec1(j + 1)) {
      const int32_t r = f.ixsub(f.ixvec2(j));
      if (r < n) parent[static_cast<size_t>(j)] = r;
    }
  }
  for (int32_t j = 1; j < n; ++j) {
    size[static_cast<size_t>(j)] += 1;
    if (const int32_t p = parent[static_cast<size_t>(j)]; p > 0) size[static_cast<size_t>(p)] += size[static_cast<size_t>(j)];
  }
  // a subtree of at most `limit` columns whose parent lies near the roots is
  // one task; the columns near the roots are task 0
  const int32_t nt = omp_in_parallel() ? 1 : omp_get_max_threads();
  const int32_t limit = std::max<int32_t>(1024, (n - 1) / (8 * std::max(nt, 1)));
  std::vector<int32_t> task(static_cast<size_t>(n), 0);
  int32_t ntask = 0;
  for (int32_t j = n - 1; j >= 1; --j) {
    const int32_t p = parent[static_cast<size_t>(j)];
    if (p > 0 && task[static_cast<size_t>(p)] > 0) task[static_cast<size_t>(j)] = task[static_cast<size_t>(p)];
    else if (size[static_cast<size_t>(j)] <= limit) task[static_cast<size_t>(j)] = ++ntask;
  }
  // the columns of each task, from the last one down
  std::vector<int64_t> first(static_cast<size_t>(ntask) + 2, 0);
  for (int32_t j = 1; j < n; ++j) ++first[static_cast<size_t>(task[static_cast<size_t>(j)]) + 1];
  for (int32_t t = 0; t <= ntask; ++t) first[static_cast<size_t>(t) + 1] += first[static_cast<size_t>(t)];
  std::vector<int32_t> cols(static_cast<size_t>(n - 1));
  {
    std::vector<int64_t> at(first.begin(), first.end() - 1);
    for (int32_t j = n - 1; j >= 1; --j) cols[static_cast<size_t>(at[static_cast<size_t>(task[static_cast<size_t>(j)])]++)] = j;
  }
  // the longest column below the diagonal: the room of a gathered column
  int64_t longest = 0;
  for (int32_t j = 1; j < n; ++j) longest = std::max(longest, f.ixvec1(j + 1) - f.ixvec1(j));
  const blas_one_thread one_thread;  // long dot products: their sums in one order
  // Column j: the factor's values are used in place (the border row n, when
  // the pattern holds it, is the column's last row), the solutions at its
  // rows gathered into v, one dot product of the two.
  const auto solve_task = [&](int32_t t, std::vector<double>& v) {
    for (int64_t q = first[static_cast<size_t>(t)]; q < first[static_cast<size_t>(t) + 1]; ++q) {
      const int32_t j = cols[static_cast<size_t>(q)];
      const int64_t p0 = f.ixvec1(j);
      int64_t p1 = f.ixvec1(j + 1);
      const int32_t* rows = f.ixsub.data() + (f.ixvec2(j) - f.ixsub.lbound());
      double b = 0.0;
      if (p1 > p0 && rows[p1 - 1 - p0] == n) b = f.xspars(--p1);
      const int m = static_cast<int>(p1 - p0), one = 1;
      double* w = v.data();
      for (int k = 0; k < m; ++k) w[k] = s(rows[k]);
      const double sum = m > 0 ? ddot_(&m, f.xspars.data() + (p0 - f.xspars.lbound()), &one, w, &one) : 0.0;
      s(j) = (b - sum) / f.dia(j);
    }
  };
  {
    std::vector<double> v(static_cast<size_t>(longest) + 1);
    solve_task(0, v);
  }
  std::exception_ptr failed;
#pragma omp parallel if (nt > 1 && ntask > 1)
  {
    std::vector<double> v(static_cast<size_t>(longest) + 1);
#pragma omp for schedule(dynamic, 1)
    for (int32_t t = 1; t <= ntask; ++t) {
      try {
        solve_task(t, v);
      } catch (...) {
#pragma omp critical(bordered_solve_failed)
        if (!failed) failed = std::current_exception();
      }
    }
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tvn
