// Reverse-mode differentiation of the supernodal Cholesky factorisation:
// the same adjoints as autodiff_1, one supernode at a time from the last
// columns to the first, with dense blocks. Per node the steps of the
// factorisation are undone in reverse: the update of the trailing matrix
// (A22 -= L21 L21'), the triangular solve (L21 = A21 L11^-T) and the dense
// factorisation of the diagonal block.
#include <cstdint>
#include <new>
#include <vector>

#include "common/extlibs.h"
#include "common/messages.h"
#include "common/freefmt.h"
#include "common/options.h"
#include "common/units.h"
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
  const int32_t dims[2] = {static_cast<int32_t>(r1 - r0 + 1), static_cast<int32_t>(c1 - c0 + 1)};
  tvn_noalloc(status, name, static_cast<int>(std::char_traits<char>::length(name)), 2, dims);
}

// Undoes the dense factorisation of a diagonal block in place: L (lower
// triangle, leading dimension ns) and its adjoints F, on entry the adjoints
// of L, on return those of the block of A (diagonal and lower triangle).
void undo_block_cholesky(int32_t ns, const double* L, double* F) {
  const int one = 1;
  const auto at = [ns](int32_t i, int32_t j) { return static_cast<size_t>(i) + static_cast<size_t>(j) * ns; };
  F[at(ns - 1, ns - 1)] *= 0.5 / L[at(ns - 1, ns - 1)];
  for (int32_t k = ns - 2; k >= 0; --k) {
    for (int32_t j = k + 1; j < ns; ++j) {
      const int len = ns - j;
      F[at(j, k)] -= ddot_(&len, &F[at(j, j)], &one, &L[at(j, k)], &one);
      const double a = -L[at(j, k)];
      daxpy_(&len, &a, &F[at(j, j)], &one, &F[at(j, k)], &one);
    }
    const int len = ns - k - 1;
    const double rd = 1.0 / L[at(k, k)];
    dscal_(&len, &rd, &F[at(k + 1, k)], &one);
    F[at(k, k)] = (F[at(k, k)] - ddot_(&len, &L[at(k + 1, k)], &one, &F[at(k + 1, k)], &one)) * 0.5 /
                  L[at(k, k)];
  }
}

}  // namespace

void autodiff_2(int32_t n, factor_t& f) {
  // the factorisation's kept block is not used: its buffer goes before ours
  f.ttt2.clear();
  f.fff2.clear();
  std::vector<int32_t> nodemark, noderows;
  try {
    nodemark.assign(static_cast<size_t>(n) + 1, 0);
    noderows.assign(static_cast<size_t>(n) + 1, 0);
  } catch (const std::bad_alloc&) {
    stop_tag("alloc autodiff");
  }
  Mat<double> S21, F21;
  std::vector<double> updbar;
  // row of the entry at position p of column c
  const auto row = [&f](int32_t c, int64_t p) { return f.ixsub(f.ixvec2(c) + p - f.ixvec1(c)); };
  for (int32_t i = 1; i <= f.nnode; ++i) {
    const int32_t fc = f.inode(i + 1), g = f.inode(i), ns = g - fc;
    node_alloc(f.ttt2, "TTT2", fc + 1, g, fc + 1, g);
    node_alloc(f.fff2, "FFF2", fc + 1, g, fc + 1, g);
    f.ttt2.fill(0.0);
    f.fff2.fill(0.0);
    for (int32_t c = fc + 1; c <= g; ++c) f.fff2(c, c) = f.fdia(c);
    // the diagonal block and the rows below it
    for (int32_t c = fc + 1; c <= g; ++c) {
      f.ttt2(c, c) = f.dia(c);
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
        const int32_t r = row(c, p);
        if (r <= g) f.ttt2(r, c) = f.xspars(p);
        else nodemark[r] = -1;
      }
    }
    int32_t v = 0;
    for (int32_t r = g + 1; r <= n; ++r)
      if (nodemark[r] != 0) {
        nodemark[r] = ++v;
        noderows[v] = r;
      }
    if (!options.terse && i % 50000 == 0) screen() << "AutoDiffS - at node" << fmt_i(i, 12) << fmt_i(v, 12) << '\n';
    if (v >= 1) {
      node_alloc(S21, "S21", 1, v, fc + 1, g);
      node_alloc(F21, "F21", 1, v, fc + 1, g);
      S21.fill(0.0);
      F21.fill(0.0);
      for (int32_t c = fc + 1; c <= g; ++c) {
          for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
          const int32_t r = row(c, p);
          if (r <= g) continue;
          S21(nodemark[r], c) = f.xspars(p);
          F21(nodemark[r], c) = f.foff(p);
        }
      }
      // the trailing update: F21 -= sym(U) S21, U the adjoints of the
      // trailing positions (2 x the diagonal ones)
      bool have_u = true;
      try {
        updbar.assign(static_cast<size_t>(v) * v, 0.0);
      } catch (const std::bad_alloc&) {
        have_u = false;
      }
      const double m1 = -1.0, p1 = 1.0;
      if (have_u) {
        for (int32_t a = 1; a <= v; ++a) {
          const int32_t r = noderows[a];
          updbar[static_cast<size_t>(a - 1) * (v + 1)] = 2 * f.fdia(r);
          for (int64_t p = f.ixvec1(r); p < f.ixvec1(r + 1); ++p) {
            const int32_t k = nodemark[row(r, p)];
            if (k >= 1) updbar[static_cast<size_t>(k - 1) + static_cast<size_t>(a - 1) * v] = f.foff(p);
          }
        }
        dsymm_("L", "L", &v, &ns, &m1, updbar.data(), &v, S21.data(), &v, &p1, F21.data(), &v, 1, 1);
        std::vector<double>().swap(updbar);
      } else {
        for (int32_t a = 1; a <= v; ++a) {
          const int32_t r = noderows[a];
          const double w2 = 2 * f.fdia(r);
          for (int32_t c = fc + 1; c <= g; ++c) F21(a, c) -= w2 * S21(a, c);
          for (int64_t p = f.ixvec1(r); p < f.ixvec1(r + 1); ++p) {
            const int32_t k = nodemark[row(r, p)];
            if (k < 1) continue;
            const double w = f.foff(p);
            for (int32_t c = fc + 1; c <= g; ++c) {
              F21(a, c) -= w * S21(k, c);
              F21(k, c) -= w * S21(a, c);
            }
          }
        }
      }
      // the triangular solve: F21 := F21 L11^-1, then F11 -= F21' S21
      dtrsm_("R", "L", "N", "N", &v, &ns, &p1, f.ttt2.data(), &ns, F21.data(), &v, 1, 1, 1, 1);
      dgemm_("T", "N", &ns, &ns, &v, &m1, F21.data(), &v, S21.data(), &v, &p1, f.fff2.data(), &ns, 1, 1);
    }
    // the block's lower triangle (the product above also formed the upper)
    for (int32_t c = fc + 1; c <= g; ++c)
      for (int32_t r = fc + 1; r < c; ++r) f.fff2(r, c) = 0.0;
    undo_block_cholesky(ns, f.ttt2.data(), f.fff2.data());
    for (int32_t c = fc + 1; c <= g; ++c) {
      f.fdia(c) = f.fff2(c, c);
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p) {
        const int32_t r = row(c, p);
        f.foff(p) = r <= g ? f.fff2(r, c) : F21(nodemark[r], c);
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
