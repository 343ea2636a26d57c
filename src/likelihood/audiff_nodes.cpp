// Reverse-mode differentiation of the supernodal Cholesky factorisation:
// the same adjoints as autodiff_1, one supernode at a time from the last
// columns to the first, with dense blocks. Per node the steps of the
// factorisation are undone in reverse: the update of the trailing matrix
// (A22 -= L21 L21'), the triangular solve (L21 = A21 L11^-T) and the dense
// factorisation of the diagonal block.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "common/extlibs.h"
#include "common/messages.h"
#include "common/freefmt.h"
#include "common/options.h"
#include "common/units.h"
#include "likelihood/audiff.h"
#include "likelihood/likelihood.h"

namespace tvn {

namespace {

// Allocation of a node array with the allocation report (a failure stops).
void node_alloc(Mat<double>& a, const char* name, int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
  int status = 0;
  a.clear();
  try {
    a.alloc_b(Bounds{r0, r1}, Bounds{c0, c1});
  } catch (const std::bad_alloc&) {
    status = 1;
  } catch (const std::length_error&) {
    status = 179;
  }
  const int64_t dims[2] = {r1 - r0 + 1, c1 - c0 + 1};
  tvn_noalloc(status, name, static_cast<int>(std::char_traits<char>::length(name)), 2, dims);
}

}  // namespace

namespace audiff {

namespace {

// For one column x of the final adjoints below a pivot: y -= a x and the
// return value x'l, with four partial sums in a fixed order.
double column_step(int32_t m, const double* __restrict__ x, const double* __restrict__ l, double a,
                   double* __restrict__ y) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int32_t i = 0;
  for (; i + 3 < m; i += 4) {
    s0 += x[i] * l[i];
    s1 += x[i + 1] * l[i + 1];
    s2 += x[i + 2] * l[i + 2];
    s3 += x[i + 3] * l[i + 3];
  }
  for (; i < m; ++i) s0 += x[i] * l[i];
  for (int32_t t = 0; t < m; ++t) y[t] -= a * x[t];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

// Undoes the dense factorisation of a diagonal block in place: L (lower
// triangle, leading dimension ns) and its adjoints F, on entry the adjoints
// of L, on return those of the block of A (diagonal and lower triangle).
void undo_block_cholesky(int32_t ns, const double* L, double* F) {
  const int one = 1;
  const double m1 = -1.0, p1 = 1.0;
  const auto at = [ns](int32_t i, int32_t j) { return static_cast<size_t>(i) + static_cast<size_t>(j) * ns; };
  // wide blocks by matrix-vector products of the library in one thread (its
  // threads would split the sums by their count), narrow ones by loops
  const bool wide = ns >= 64;
  const int threads = wide ? openblas_get_num_threads() : 1;
  if (wide) openblas_set_num_threads(1);
  F[at(ns - 1, ns - 1)] *= 0.5 / L[at(ns - 1, ns - 1)];
  for (int32_t k = ns - 2; k >= 0; --k) {
    // the entries below the pivot lose the terms of the later columns, whose
    // adjoints Phi (rows and columns k+1..) are final: (sym(Phi) + diag(Phi)) l
    const int len = ns - k - 1;
    const double* l = &L[at(k + 1, k)];
    double* fk = &F[at(k + 1, k)];
    if (wide) {
      dsymv_("L", &len, &m1, &F[at(k + 1, k + 1)], &ns, l, &one, &p1, fk, &one, 1);
      for (int32_t i = 0; i < len; ++i) fk[i] -= F[at(k + 1 + i, k + 1 + i)] * l[i];
    } else {
      for (int32_t j = 0; j < len; ++j) {
        const double* phi = &F[at(k + 1 + j, k + 1 + j)];
        fk[j] -= 2 * phi[0] * l[j] + column_step(len - j - 1, phi + 1, l + j + 1, l[j], fk + j + 1);
      }
    }
    const double rd = 1.0 / L[at(k, k)];
    dscal_(&len, &rd, fk, &one);
    F[at(k, k)] = (F[at(k, k)] - ddot_(&len, l, &one, fk, &one)) * 0.5 * rd;
  }
  if (wide) openblas_set_num_threads(threads);
}

}  // namespace audiff

void autodiff_2(int32_t n, factor_t& f) {
  // the factorisation's kept block is not used: its buffer goes before ours
  f.ttt2.clear();
  f.fff2.clear();
  std::vector<int32_t> nodemark, noderows;
  alloc_or_stop("alloc autodiff", [&] {
    nodemark.assign(static_cast<size_t>(n) + 1, 0);
    noderows.assign(static_cast<size_t>(n) + 1, 0);
  });
  Mat<double> S21, F21;
  std::vector<double> updbar;
  // raw views of the storage, positions p = 1.. as stored
  const int64_t* cp = f.ixvec1.data();
  const int64_t* sp = f.ixvec2.data();
  const int32_t* sub = f.ixsub.data();
  const double* xs = f.xspars.data();
  const double* dg = f.dia.data();
  double* fo = f.foff.data();
  double* fd = f.fdia.data();
  // rows of column c: row(c, p) for the positions p of the column
  const auto first = [cp](int32_t c) { return cp[c - 1]; };
  const auto last = [cp](int32_t c) { return cp[c]; };
  const auto row = [cp, sp, sub](int32_t c, int64_t p) { return sub[sp[c - 1] + (p - cp[c - 1]) - 1]; };
  for (int32_t i = 1; i <= f.nnode; ++i) {
    const int32_t fc = f.inode(i + 1), g = f.inode(i), ns = g - fc;
    node_alloc(f.ttt2, "TTT2", fc + 1, g, fc + 1, g);
    node_alloc(f.fff2, "FFF2", fc + 1, g, fc + 1, g);
    double* T = f.ttt2.data();
    double* F = f.fff2.data();
    const auto at = [ns, fc](int32_t r, int32_t c) {
      return static_cast<size_t>(r - fc - 1) + static_cast<size_t>(c - fc - 1) * ns;
    };
    std::fill(T, T + static_cast<size_t>(ns) * ns, 0.0);
    std::fill(F, F + static_cast<size_t>(ns) * ns, 0.0);
    // the diagonal block (F: the seeds) and the rows below it, ascending
    int32_t v = 0;
    for (int32_t c = fc + 1; c <= g; ++c) {
      F[at(c, c)] = fd[c - 1];
      T[at(c, c)] = dg[c - 1];
      for (int64_t p = first(c); p < last(c); ++p) {
        const int32_t r = row(c, p);
        if (r <= g) {
          T[at(r, c)] = xs[p - 1];
        } else if (nodemark[r] == 0) {
          nodemark[r] = -1;
          noderows[++v] = r;
        }
      }
    }
    std::sort(noderows.begin() + 1, noderows.begin() + 1 + v);
    for (int32_t a = 1; a <= v; ++a) nodemark[noderows[a]] = a;
    if (!options.terse && i % 50000 == 0) screen() << "AutoDiffS - at node" << fmt_i(i, 12) << fmt_i(v, 12) << '\n';
    double* S = nullptr;
    double* W = nullptr;
    const auto lo = [v, fc](int32_t a, int32_t c) { return static_cast<size_t>(a - 1) + static_cast<size_t>(c - fc - 1) * v; };
    if (v >= 1) {
      node_alloc(S21, "S21", 1, v, fc + 1, g);
      node_alloc(F21, "F21", 1, v, fc + 1, g);
      S = S21.data();
      W = F21.data();
      std::fill(S, S + static_cast<size_t>(v) * ns, 0.0);
      std::fill(W, W + static_cast<size_t>(v) * ns, 0.0);
      for (int32_t c = fc + 1; c <= g; ++c)
        for (int64_t p = first(c); p < last(c); ++p) {
          const int32_t r = row(c, p);
          if (r <= g) continue;
          S[lo(nodemark[r], c)] = xs[p - 1];
          W[lo(nodemark[r], c)] = fo[p - 1];
        }
      // the trailing update: F21 -= sym(U) S21, U the adjoints of the
      // trailing positions (2 x the diagonal ones); for narrow nodes row by
      // row, for wide ones as one symmetric product
      const double m1 = -1.0, p1 = 1.0;
      bool have_u = ns > 8;
      if (have_u) {
        try {
          updbar.assign(static_cast<size_t>(v) * v, 0.0);
        } catch (const std::bad_alloc&) {
          have_u = false;
        }
      }
      if (have_u) {
        for (int32_t a = 1; a <= v; ++a) {
          const int32_t r = noderows[a];
          updbar[static_cast<size_t>(a - 1) * (v + 1)] = 2 * fd[r - 1];
          for (int64_t p = first(r); p < last(r); ++p) {
            const int32_t k = nodemark[row(r, p)];
            if (k >= 1) updbar[static_cast<size_t>(k - 1) + static_cast<size_t>(a - 1) * v] = fo[p - 1];
          }
        }
        dsymm_("L", "L", &v, &ns, &m1, updbar.data(), &v, S, &v, &p1, W, &v, 1, 1);
        std::vector<double>().swap(updbar);
      } else {
        for (int32_t a = 1; a <= v; ++a) {
          const int32_t r = noderows[a];
          const double w2 = 2 * fd[r - 1];
          for (int32_t c = fc + 1; c <= g; ++c) W[lo(a, c)] -= w2 * S[lo(a, c)];
          for (int64_t p = first(r); p < last(r); ++p) {
            const int32_t k = nodemark[row(r, p)];
            if (k < 1) continue;
            const double w = fo[p - 1];
            for (int32_t c = fc + 1; c <= g; ++c) {
              W[lo(a, c)] -= w * S[lo(k, c)];
              W[lo(k, c)] -= w * S[lo(a, c)];
            }
          }
        }
      }
      // the triangular solve: F21 := F21 L11^-1, then F11 -= F21' S21
      dtrsm_("R", "L", "N", "N", &v, &ns, &p1, T, &ns, W, &v, 1, 1, 1, 1);
      dgemm_("T", "N", &ns, &ns, &v, &m1, W, &v, S, &v, &p1, F, &ns, 1, 1);
    }
    // the block's lower triangle (the product above also formed the upper)
    for (int32_t c = fc + 1; c <= g; ++c)
      for (int32_t r = fc + 1; r < c; ++r) F[at(r, c)] = 0.0;
    audiff::undo_block_cholesky(ns, T, F);
    for (int32_t c = fc + 1; c <= g; ++c) {
      fd[c - 1] = F[at(c, c)];
      for (int64_t p = first(c); p < last(c); ++p) {
        const int32_t r = row(c, p);
        fo[p - 1] = r <= g ? F[at(r, c)] : W[lo(nodemark[r], c)];
      }
    }
    for (int32_t a = 1; a <= v; ++a) nodemark[noderows[a]] = 0;
    f.ttt2.clear();
    f.fff2.clear();
    S21.clear();
    F21.clear();
  }
}

}  // namespace tvn
