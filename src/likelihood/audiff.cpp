// Reverse-mode differentiation of the sparse Cholesky factorisation, column
// by column: the adjoint of every stored element of the lower triangle of A
// (A = L L') of a function F whose derivatives with respect to the pivots
// L(j,j) are given as seeds. Columns are undone from the last to the first,
// so that when column k is processed the adjoints of all later columns are
// final; the trailing dense block of the factorisation is undone first, on
// full arrays.
#include <cstdint>
#include <vector>

#include "common/extlibs.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/units.h"
#include "likelihood/audiff.h"
#include "likelihood/likelihood.h"

namespace tvn {

namespace {

// The dense trailing block (columns n0+1 .. n): L from f.ttt2 when it holds
// the block, else gathered from the compressed storage; adjoints in f.fff2.
void undo_dense_block(int32_t n, int32_t m, factor_t& f) {
  const int32_t n0 = n - m;
  if (options.verbose) screen() << ff("autodiff dense ", "dpotrf", n0 + 1, n) << '\n';
  const bool held = f.ttt2.allocated() && f.ttt2.lbound(1) == n0 + 1 && f.ttt2.ubound(1) == n &&
                    f.ttt2.lbound(2) == n0 + 1 && f.ttt2.ubound(2) == n;
  if (!held) {
    f.ttt2.clear();
    alloc_or_stop("alloc ttt2", [&] { f.ttt2.alloc_b(Bounds{n0 + 1, n}, Bounds{n0 + 1, n}); });
    f.ttt2.fill(0.0);
    for (int32_t c = n0 + 1; c <= n; ++c) {
      f.ttt2(c, c) = f.dia(c);
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p)
        f.ttt2(f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)), c) = f.xspars(p);
    }
  }
  f.fff2.clear();
  alloc_or_stop("alloc fff2", [&] { f.fff2.alloc_b(Bounds{n0 + 1, n}, Bounds{n0 + 1, n}); });
  f.fff2.fill(0.0);
  Mat<double>& F = f.fff2;
  for (int32_t c = n0 + 1; c <= n; ++c) F(c, c) = f.fdia(c);
  audiff::undo_block_cholesky(m, f.ttt2.data(), F.data());
  for (int32_t c = n0 + 1; c <= n; ++c) f.fdia(c) = F(c, c);
  for (int32_t c = n0 + 1; c <= n; ++c)
    for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p)
      f.foff(p) = F(f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)), c);
  f.fff2.clear();
  f.ttt2.clear();
}

}  // namespace

void autodiff_1(int32_t n, factor_t& f) {
  const int32_t m = f.mmdense >= 1 ? (f.mmdense < n ? f.mmdense : n) : 0;
  std::vector<int32_t> rowpos, colrows;
  std::vector<double> colbar, work;
  alloc_or_stop("alloc dxspb3", [&] {
    rowpos.assign(static_cast<size_t>(n) + 1, 0);
    colrows.resize(static_cast<size_t>(n) + 1);
    colbar.resize(static_cast<size_t>(n) + 1);
    work.resize(static_cast<size_t>(n) + 1);
  });
  if (m >= 1) undo_dense_block(n, m, f);
  const int one = 1;
  // raw views of the storage, positions p = 1.. as stored
  const int64_t* cp = f.ixvec1.data();
  const int64_t* sp = f.ixvec2.data();
  const int32_t* sub = f.ixsub.data();
  const double* xs = f.xspars.data();
  double* fo = f.foff.data();
  double* fd = f.fdia.data();
  for (int32_t k = n - m; k >= 1; --k) {
    const int64_t p0 = cp[k - 1], p1 = cp[k];
    const int64_t s0 = sp[k - 1] - p0 - 1;  // row of position p: sub[s0 + p]
    const int32_t c = static_cast<int32_t>(p1 - p0);
    for (int32_t i = 1; i <= c; ++i) {
      const int64_t p = p0 + i - 1;
      const int32_t z = sub[s0 + p];
      work[i] = xs[p - 1];
      rowpos[z] = i;
      colrows[i] = z;
      colbar[i] = fo[p - 1];
    }
    if (!options.terse && k % 50000 == 0) screen() << "AutoDiff -at row" << fmt_i(k, 12) << fmt_i(c, 12) << '\n';
    const double d = f.dia(k);
    for (int32_t i = 1; i <= c; ++i) {
      const int32_t z = colrows[i];
      const double l = work[i];
      double g = colbar[i] - 2 * l * fd[z - 1];
      // entries (s, z) of column z whose row is also an entry of column k
      const int64_t q0 = cp[z - 1], q1 = cp[z];
      const int64_t zs = sp[z - 1] - q0 - 1;
      for (int64_t q = q0; q < q1; ++q) {
        const int32_t at = rowpos[sub[zs + q]];
        if (at == 0) continue;
        const double a = fo[q - 1];
        colbar[at] -= l * a;
        g -= work[at] * a;
      }
      colbar[i] = g;
      rowpos[z] = 0;
    }
    if (c > 0) {
      const double rd = 1.0 / d;
      dscal_(&c, &rd, &colbar[1], &one);
      dcopy_(&c, &colbar[1], &one, &fo[p0 - 1], &one);
      fd[k - 1] = (fd[k - 1] - ddot_(&c, &work[1], &one, &colbar[1], &one)) * 0.5 / d;
    } else {
      fd[k - 1] = fd[k - 1] * 0.5 / d;
    }
  }
}

}  // namespace tvn
