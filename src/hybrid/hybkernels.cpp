// Dense and sparse kernels of the hybrid product, parallel over tiles whose
// size depends on the matrix alone: every element of a result is summed by
// one thread in one fixed order, or from per-tile partial sums added in tile
// order, so the results are bitwise the same for any thread count. BLAS runs
// in one thread inside the tiles.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// Partial sums of the tiled products: at most this many, whatever the size.
constexpr int64_t max_slots = 32;

// C (rows x q) += op(A) B, A column-major (lda) of rows x inner ("N") or
// inner x rows ("T"), B (inner x q, ldb); one column by dgemv.
void mm_add(char op, int64_t rows, int64_t q, int64_t inner, const double* A, int64_t lda, const double* B,
            int64_t ldb, double* C, int64_t ldc) {
  if (rows < 1 || q < 1 || inner < 1) return;
  const double one = 1.0;
  const int inc = 1, r = static_cast<int>(rows), c = static_cast<int>(q), k = static_cast<int>(inner),
            la = static_cast<int>(lda), lb = static_cast<int>(ldb), lc = static_cast<int>(ldc);
  const char ops[2] = {op, 0};
  if (q > 1) dgemm_(ops, "N", &r, &c, &k, &one, A, &la, B, &lb, &one, C, &lc, 1, 1);
  else if (op == 'N') dgemv_("N", &r, &k, &one, A, &la, B, &inc, &one, C, &inc, 1);
  else dgemv_("T", &k, &r, &one, A, &la, B, &inc, &one, C, &inc, 1);
}

// The slot s of ns over n items: items [n s / ns, n (s + 1) / ns).
int64_t slot_start(int64_t n, int64_t ns, int64_t s) { return n * s / ns; }

// Below this many matrix elements the tiles run in the calling thread.
constexpr int64_t parallel_work = 262144;

// f(i) for i = 0..n-1 on the threads of the run (on one for less work than
// parallel_work elements), BLAS in one thread each.
template <class F>
void team_for(int64_t n, int64_t work, const F& f) {
  const int nt = omp_get_max_threads();
  blas_one_thread single;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1) if (work > parallel_work)
  for (int64_t i = 0; i < n; ++i) f(i);
}

// f(s, part) for the slots s = 0..ns-1 on the team (work of elements),
// part the zeroed partial sum of slot s (len values) in work.
template <class F>
void on_slots(int64_t ns, size_t len, int64_t elements, std::vector<double>& work, const F& f) {
  work.assign(len * static_cast<size_t>(ns), 0.0);
  team_for(ns, elements, [&](int64_t s) { f(s, work.data() + len * static_cast<size_t>(s)); });
}

}  // namespace

void transpose_tiled(int64_t rows, int64_t cols, const double* a, int64_t lda, double* b, int64_t ldb) {
  constexpr int64_t t = 64;
#pragma omp parallel for schedule(static) collapse(2) if (rows * cols > 65536)
  for (int64_t j0 = 0; j0 < cols; j0 += t)
    for (int64_t i0 = 0; i0 < rows; i0 += t) {
      const int64_t i1 = std::min(rows, i0 + t), j1 = std::min(cols, j0 + t);
      for (int64_t i = i0; i < i1; ++i)
        for (int64_t j = j0; j < j1; ++j) b[j + i * ldb] = a[i + j * lda];
    }
}

sym_rows_t::sym_rows_t(const csr_view& tri) : n(tri.rows) {
  start.assign(static_cast<size_t>(n) + 1, 0);
  for (int64_t r = 0; r < n; ++r)
    for (int64_t p = tri.start[r] - 1; p < tri.start[r + 1] - 1; ++p) {
      ++start[static_cast<size_t>(r) + 1];
      if (tri.col[p] != r + 1) ++start[static_cast<size_t>(tri.col[p])];
    }
  start[0] = 1;
  for (int64_t r = 0; r < n; ++r) start[static_cast<size_t>(r) + 1] += start[static_cast<size_t>(r)];
  col.resize(static_cast<size_t>(start[static_cast<size_t>(n)] - 1));
  val.resize(col.size());
  // by rows in ascending order: row c takes its own elements, then those of
  // the rows below it, so its columns ascend
  std::vector<int64_t> at(start.begin(), start.end() - 1);
  for (int64_t r = 0; r < n; ++r)
    for (int64_t p = tri.start[r] - 1; p < tri.start[r + 1] - 1; ++p) {
      const int32_t c = tri.col[p];
      const int64_t e = at[static_cast<size_t>(r)]++ - 1;
      col[static_cast<size_t>(e)] = c;
      val[static_cast<size_t>(e)] = tri.val[p];
      if (c == r + 1) continue;
      const int64_t f = at[static_cast<size_t>(c) - 1]++ - 1;
      col[static_cast<size_t>(f)] = static_cast<int32_t>(r + 1);
      val[static_cast<size_t>(f)] = tri.val[p];
    }
}

void symm_lower_tiled(int64_t m, int64_t q, const double* a, int64_t lda, const double* x, int64_t ldx, double* y,
                      int64_t ldy, std::vector<double>& work) {
  if (m < 1 || q < 1) return;
  // panels of columns: the diagonal block and the block below it of panel p
  // give rows of panel p and rows below it, all into the partial sum of p;
  // the block below in chunks of rows read twice from the cache
  const int64_t np = std::min<int64_t>(max_slots, (m + 127) / 128);
  const size_t len = static_cast<size_t>(m) * static_cast<size_t>(q);
  on_slots(np, len, m * m / 2, work, [&](int64_t p, double* part) {
    const int64_t j0 = slot_start(m, np, p), j1 = slot_start(m, np, p + 1), w = j1 - j0;
    const double one = 1.0;
    const int iw = static_cast<int>(w), iq = static_cast<int>(q), la = static_cast<int>(lda),
              lx = static_cast<int>(ldx), lm = static_cast<int>(m);
    dsymm_("L", "L", &iw, &iq, &one, a + j0 + j0 * lda, &la, x + j0, &lx, &one, part + j0, &lm, 1, 1);
    const int64_t chunk = std::max<int64_t>(64, 32768 / std::max<int64_t>(w, 1));
    for (int64_t i0 = j1; i0 < m; i0 += chunk) {
      const int64_t h = std::min(chunk, m - i0);
      mm_add('T', w, q, h, a + i0 + j0 * lda, lda, x + i0, ldx, part + j0, m);
      mm_add('N', h, q, w, a + i0 + j0 * lda, lda, x + j0, ldx, part + i0, m);
    }
  });
  // row i takes the partial sums of the panels from the first to its own
  std::vector<int64_t> first(static_cast<size_t>(np) + 1);
  for (int64_t p = 0; p <= np; ++p) first[static_cast<size_t>(p)] = slot_start(m, np, p);
  for (int64_t t = 0; t < q; ++t)
    for (int64_t p1 = 0; p1 < np; ++p1)
      for (int64_t i = first[static_cast<size_t>(p1)]; i < first[static_cast<size_t>(p1) + 1]; ++i) {
        double s = 0.0;
        for (int64_t p = 0; p <= p1; ++p) s += work[len * static_cast<size_t>(p) + i + t * m];
        y[i + t * ldy] += s;
      }
}

void m2_times(int64_t n2, int64_t m, int64_t q, const double* m2, const double* x, double* u) {
  std::fill(u, u + n2 * q, 0.0);
  constexpr int64_t tile = 2048;
  team_for((n2 + tile - 1) / tile, n2 * m, [&](int64_t t) {
    const int64_t i0 = t * tile;
    mm_add('N', std::min(tile, n2 - i0), q, m, m2 + i0, n2, x, m, u + i0, n2);
  });
}

void m2t_times_add(int64_t n2, int64_t m, int64_t q, const double* m2, const double* r, double* y) {
  constexpr int64_t tile = 64;
  team_for((m + tile - 1) / tile, n2 * m, [&](int64_t t) {
    const int64_t j0 = t * tile;
    mm_add('T', std::min(tile, m - j0), q, n2, m2 + j0 * n2, n2, r, n2, y + j0, m);
  });
}

int32_t m2_fused_tile(int32_t m) { return std::clamp(98304 / std::max(m, 1), 4, 1024); }

void m2_fused(int64_t n2, int64_t m, int64_t q, const double* m2t, int64_t tile, const double* x, double* u,
              double* r, const std::function<void(int64_t, int64_t)>& rows, double* y, std::vector<double>& work) {
  if (n2 < 1 || m < 1 || q < 1) return;
  const int64_t ntile = (n2 + tile - 1) / tile, ns = std::min(max_slots, ntile);
  const size_t len = static_cast<size_t>(m) * static_cast<size_t>(q);
  on_slots(ns, len, n2 * m, work, [&](int64_t s, double* part) {
    for (int64_t t = slot_start(ntile, ns, s); t < slot_start(ntile, ns, s + 1); ++t) {
      const int64_t i0 = t * tile, w = std::min(tile, n2 - i0);
      const double* b = m2t + i0 * m;  // rows i0.. of M2, contiguous
      for (int64_t c = 0; c < q; ++c) std::fill(u + i0 + c * n2, u + i0 + w + c * n2, 0.0);
      mm_add('T', w, q, m, b, m, x, m, u + i0, n2);
      rows(i0, i0 + w);
      mm_add('N', m, q, w, b, m, r + i0, n2, part, m);
    }
  });
  for (size_t i = 0; i < len; ++i) {
    double s = 0.0;
    for (int64_t p = 0; p < ns; ++p) s += work[len * static_cast<size_t>(p) + i];
    y[i] += s;
  }
}

}  // namespace tvn
