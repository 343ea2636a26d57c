// The hybrid marker model from the assembly to its solutions: the
// breeding-value equations built into the linked-list store (A12 and A22
// never enter it), the genotyped rows moved out into blocks 13, 31 and 33,
// their right-hand side turned into that of the marker effects, the product
// of the hybrid coefficient matrix with a vector put together block by
// block, the diagonal preconditioner, conjugate gradients, the summary and
// the solution files.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/deflated.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pevgibbs.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/sparse_rows.h"
#include "common/solutions.h"
#include "common/solveits.h"
#include "common/sparse.h"
#include "common/times.h"
#include "common/units.h"
#include "mme/mme.h"
#include "output/output.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "solvers/vectors.h"

namespace tvn {

namespace {

// The values come as a braced list, so one call can mix text, integers, reals and logicals.
std::string label_line(std::string_view f, std::initializer_list<FArg> v) { return fformat(f, v); }

// All these formats put the equals sign at column 52, which aligns the summary lines. A call may
// pass fewer values than its format has room for, as the times do with two reals for the three of
// f1.
constexpr std::string_view f1 = "(1x,a,t52,'=',3g13.6)";
constexpr std::string_view f1c = "(1x,a,t52,'=',g13.6,f8.2,a)";
constexpr std::string_view f2 = "(1x,a,t52,'=',(t53,5i13))";
constexpr std::string_view f2c = "(1x,a,t52,'=',i13,f8.2,a)";
constexpr std::string_view f2d = "(1x,a,t52,'=',5(i13,a))";
constexpr std::string_view f3 = "(1x,a,t52,'= ',5a)";
constexpr std::string_view f4 = "(1x,a,t52,'= ',l1)";

// Eight bytes an element over 2^30: 134217728 elements give 1.0. The index arrays of a sparse
// block are not counted.
double gbytes(double elements) { return elements * 8.0 / 1073741824.0; }

// An unallocated vector or a level outside its bounds gives false, so the caller need not check
// the level before it asks.
bool is_type1(int32_t a) {
  const auto& t = singlestep.itvec;
  return t.allocated() && a >= t.lbound() && a <= t.ubound() && t(a) == 1;
}

// The polygenic A-inverse ("allanis", "separ"), lower triangle by rows.
struct poly_store_t {
  // Positions and columns count from 1: row r holds the elements first[r-1] to first[r]-1, and the
  // vector is one longer than the number of rows. An empty vector means that this run has no
  // separate polygenic part.
  std::vector<int64_t> first;
  std::vector<int32_t> col;
  std::vector<double> val;
};
// The store lives for the whole program because the equations hold bare pointers into its vectors.
// Refilling it invalidates the equations set up before.
poly_store_t& poly_store() {
  static poly_store_t p;
  return p;
}

}  // namespace

// ------------------------------------------------------------ the product

namespace {

// W (r x q) = X (r x q, leading dimension ld) times S (q x q).
void times_sigma(int32_t r, int32_t q, const double* X, int32_t ld, const double* S, double* W) {
  // W is overwritten and is packed with leading dimension r, whatever ld is. It must not overlap
  // X, which is still read while W is summed up.
  std::fill(W, W + static_cast<size_t>(r) * q, 0.0);
  for (int32_t u = 0; u < q; ++u)
    for (int32_t t = 0; t < q; ++t) {
      const double s = S[t + static_cast<size_t>(u) * q];
      // With a diagonal S, as in the principal-component scale, this leaves q passes over a column
      // instead of q x q.
      if (s == 0.0) continue;
      for (int32_t i = 0; i < r; ++i) W[i + static_cast<size_t>(u) * r] += X[i + static_cast<size_t>(t) * ld] * s;
    }
}

// The diagonal element of row r (1-based) of a lower triangle by rows.
double tri_diagonal(const csr_view& a, int32_t r) {
  // The row is searched because its diagonal need not be stored; a row without one counts as 0.
  for (int64_t p = a.start[r - 1]; p < a.start[r]; ++p)
    if (a.col[p - 1] == r) return a.val[p - 1];
  return 0.0;
}

}  // namespace

// Takes pointers into the Sigma vectors and builds the product plans from the block views, so it
// has to run after all of them are final. A block without rows gets an empty plan, and sp is null
// without a polygenic effect.
void hybrid_eqs_t::bind() {
  sg = sgv.data();
  sa = sav.data();
  sp = spv.empty() ? nullptr : spv.data();
  p11 = a11.rows > 0 ? symcsr_plan(a11) : symcsr_plan();
  ppoly = poly.rows > 0 ? symcsr_plan(poly) : symcsr_plan();
  p33 = z33.rows > 0 ? symcsr_plan(z33) : symcsr_plan();
  p22 = a22.rows > 0 ? symcsr_plan(a22) : symcsr_plan();
  srows = k > 0 ? sym_rows_t(csr_view{k, k, store->jfirst.data(), store->jvcol.data(), store->zhz.data()}) : sym_rows_t();
  s11 = a11.rows > 0 ? sym_rows_t(a11) : sym_rows_t();
  s33 = z33.rows > 0 ? sym_rows_t(z33) : sym_rows_t();
  // M2 by rows for the one-pass product, when block 33 keeps within tiles
  m2t.clear();
  // Zero stands for the two separate passes over M2. It stays so on each early return below, which
  // makes those returns a choice of method and not a failure.
  m2tile = 0;
  if (n2 < 1 || m < 1) return;
  const int32_t tile = m2_fused_tile(m);
  // The one-pass product finishes U for one tile of animals before it forms their rows of R, so
  // block 33 may link animals of the same tile only. The remainder by n2 drops the trait. With n2
  // = 100 and tiles of 64, an element between animals 10 and 70 joins tiles 0 and 1 and rules the
  // method out.
  for (int32_t r = 1; r <= z33.rows; ++r)
    for (int64_t p = z33.start[r - 1]; p < z33.start[r]; ++p)
      if ((z33.col[p - 1] - 1) % n2 / tile != (r - 1) % n2 / tile) return;
  try {
    m2t.resize(static_cast<size_t>(n2) * static_cast<size_t>(m));
  } catch (const std::bad_alloc&) {
    m2t = {};  // no room for the copy: the two passes over M2
    return;
  }
  // The copy holds the markers of an animal next to each other, with leading dimension m, where M2
  // itself runs animal by animal within a marker.
  transpose_tiled(n2, m, m2, n2, m2t.data(), m);
  // Set last, so a positive tile tells the product that m2t is filled and that block 33 passed the
  // test above.
  m2tile = tile;
}

// Forms y = C x without ever building C, and overwrites all E.n elements of y. The marker part of
// x goes to the animals as U = M2 XM, through blocks 33, 13 and A^21 into R, and back to the
// markers by M2'. Rows 1..k then pick up U for their own coupling terms. x and y must be different
// vectors. A which of 0 is the full product, and 3 takes the markers k1 to k2 with coefficient 1
// in place of x.
void s5mult_zhz_t(const hybrid_eqs_t& E, int32_t which, int32_t k1, int32_t k2, int32_t nbv, const double* x,
                  double* y) {
  const int32_t q = E.q, n1 = E.n1, n2 = E.n2, m = E.m;
  if (E.a22only && (which == 2 || which == 3)) {
    // the polygenic effect of the genotyped animals couples the polygenic,
    // non-genotyped and marker rows (A^12, A^21, A^21 (A^11)^-1 A^12 and the
    // cross term): its indicator vectors take the general product
    if (which == 2) {
      // x is already zero on the markers for this case, so the full product gives the same result
      // and only costs more time.
      s5mult_zhz_t(E, 0, 0, 0, nbv, x, y);
      return;
    }
    // Stands in for x, which is not read for which 3. With m = 5, q = 2 and markers 2 to 3 the
    // ones are at offsets 1, 2, 6 and 7 from E.k. A range outside 1..m leaves the vector zero, and
    // with it the product.
    std::vector<double> z(static_cast<size_t>(E.n), 0.0);
    if (k1 >= 1 && k2 <= m && k1 <= k2)
      for (int32_t t = 0; t < q; ++t)
        for (int32_t j = k1; j <= k2; ++j) z[static_cast<size_t>(E.k) + static_cast<size_t>(t) * m + j - 1] = 1.0;
    s5mult_zhz_t(E, 0, 0, 0, nbv, z.data(), y);
    return;
  }
  if (which == 3 || which < 0 || which > 3) {
    std::fill(y, y + E.n, 0.0);
    if (which == 3) s5mult_chunk(E, k1, k2, nbv, y);
    return;
  }
  // which 1 and 2: x is zero beyond the fixed effects (1), or on the
  // markers (2); the blocks it would multiply are skipped
  const bool x2 = which != 1, xm_any = which == 0;
  // the kept scratch, or scratch of its own for a call inside a parallel region
  hybrid_eqs_t::work_t own;
  // The work struct holds the timers as well as the buffers, so the times of a call inside a
  // parallel region go with its own scratch and are not added to those of E.
  auto& W = omp_in_parallel() ? own : E.work;
  double t0 = omp_get_wtime();
  // Each lap books the time since the one before and restarts the clock, so the parts do not
  // overlap.
  const auto lap = [&t0](double& t) {
    const double t1 = omp_get_wtime();
    t += t1 - t0;
    t0 = t1;
  };
  const bool genos = n2 > 0 && m > 0, a12 = n1 > 0 && E.a12.rows > 0 && genos;
  const size_t nb = static_cast<size_t>(n2) * q;
  // (Sigma^-1 x A) applied to X equals A (X Sigma^-1), so the small matrix is applied first. The
  // result is used twice, by A^21 for the rows of the genotyped animals and by A^11 for those of
  // block 2.
  if (x2 && n1 > 0 && (E.a11.rows > 0 || a12)) {
    W.w2.resize(static_cast<size_t>(n1) * q);
    times_sigma(n1, q, x + E.k0, n1, E.sg, W.w2.data());
  }
  if (genos) {
    // the rows of the genotyped animals R = Z33 U + Z13 x1 + (A^21 x
    // Sigma^-1) X2 with U = M2 XM, in that order, and the marker rows
    // YM = XM Sigma_a^-1 + M4 XM Sigma^-1 + M2' R
    W.c21.assign(nb, 0.0);
    if (x2 && a12) csr_mult(E.a21, 1.0, W.w2.data(), n1, q, 0.0, W.c21.data(), n2);
    lap(W.t_a);
    // Zeroed and not just resized: the row sums below add this buffer even when block 13 is empty
    // and nothing was written to it.
    W.c13.assign(nb, 0.0);
    // Block 13 has its traits stacked in its n2 x q rows, so this is a product with a single
    // column, unlike A^21, which takes one column for each trait.
    if (E.z13.rows > 0 && E.k0 > 0) csr_mult(E.z13, 1.0, x, E.k0, 1, 0.0, W.c13.data(), static_cast<int64_t>(nb));
    lap(W.t_rows);
    const double* xm = x + E.k;
    double* ym = y + E.k;
    if (xm_any) {
      // This first write to the marker rows replaces what y held; M4 and M2' R are added to it
      // afterwards, so it has to come before them.
      times_sigma(m, q, xm, m, E.sa, ym);
      if (E.m4) {
        W.vm.resize(static_cast<size_t>(m) * q);
        times_sigma(m, q, xm, m, E.sg, W.vm.data());
        symm_lower_tiled(m, q, E.m4, m, W.vm.data(), m, ym, m, W.part);
      }
    } else {
      std::fill(ym, ym + static_cast<size_t>(m) * q, 0.0);
    }
    lap(W.t_m4);
    // U stays zero when the markers are not part of x, which lets the row sums and the later pass
    // use one code path.
    W.u3.assign(nb, 0.0);
    W.r3.resize(nb);
    const double* u3 = W.u3.data();
    double* r3 = W.r3.data();
    const csr_view z33 = E.s33.view();
    const bool b33 = xm_any && z33.rows > 0;
    // Forms R for the animals i0 to i1-1 in each trait: with n2 = 100, the range 64 to 100 covers
    // elements 64-99 and, for the second trait, 164-199. U must be complete for these animals and
    // for those block 33 links them to, which is what the tile test in bind() secures.
    const auto rows = [&](int64_t i0, int64_t i1) {
      for (int32_t t = 0; t < q; ++t)
        for (int64_t i = i0 + static_cast<int64_t>(t) * n2; i < i1 + static_cast<int64_t>(t) * n2; ++i) {
          double s = b33 ? row_dot(z33, i, u3) : 0.0;
          s += W.c13[static_cast<size_t>(i)];
          r3[i] = s + W.c21[static_cast<size_t>(i)];
        }
    };
    if (xm_any && E.m2tile > 0) {
      // Here U, R and M2' R are formed tile by tile in one sweep over the copy of M2, with rows
      // called in between.
      m2_fused(n2, m, q, E.m2t.data(), E.m2tile, xm, W.u3.data(), r3, rows, ym, W.part);
    } else {
      if (xm_any) m2_times(n2, m, q, E.m2, xm, W.u3.data());
      // R needs the whole of U, and the step to the markers needs the whole of R, so these three
      // calls cannot change places.
      rows(0, n2);
      m2t_times_add(n2, m, q, E.m2, r3, ym);
    }
    // Prepared here for A^12 in the pass over block 2, since U is complete only now.
    if (xm_any && a12) {
      W.w3.resize(nb);
      times_sigma(n2, q, u3, n2, E.sg, W.w3.data());
    }
    lap(W.t_m2);
  } else {
    // Without genotypes or markers the elements beyond k get no other first value; those up to k
    // are assigned in the pass below.
    std::fill(y + E.k, y + E.n, 0.0);
  }
  // one pass over rows 1..k: the stored rows (L + L' + D) x; block 1 adds
  // Z31 U, block 2 (Sigma^-1 x A^11) X2 ("separ") and (A^12 x Sigma^-1) U
  const csr_view st = E.srows.view(), z31 = E.z31, s11 = E.s11.view(), a12v = E.a12;
  // Block 31 is the transpose of block 13, so the size test on 13 serves for both.
  const bool b31 = xm_any && genos && E.z13.rows > 0 && E.k0 > 0, b11 = x2 && E.a11.rows > 0, b12 = xm_any && a12;
  const double* dia = E.k > 0 ? E.store->zdia.data() : nullptr;
  const double* w2 = W.w2.data();
  const double* u3 = W.u3.data();
  const double* w3 = W.w3.data();
  const int32_t k0 = E.k0;
#pragma omp parallel if (E.k > 65536)
  {
#pragma omp for schedule(dynamic, 2048) nowait
    // Each row writes its own y[i] and reads only vectors that were finished before the region, so
    // the loops need no barrier between them. The end of the region is the barrier for the steps
    // that follow.
    for (int32_t i = 0; i < k0; ++i) {
      double s = row_dot(st, i, x) + dia[i] * x[i];
      if (b31) s += row_dot(z31, i, u3);
      y[i] = s;
    }
    for (int32_t t = 0; t < q && n1 > 0; ++t) {
      // The equations of block 2 run trait after trait: with k0 = 10 and n1 = 4, animal 2 (from 0)
      // of trait 1 is element 16.
      const int32_t e0 = k0 + t * n1;
      const double* w2t = w2 + static_cast<size_t>(t) * n1;
      const double* w3t = w3 + static_cast<size_t>(t) * n2;
#pragma omp for schedule(dynamic, 2048) nowait
      for (int32_t a = 0; a < n1; ++a) {
        const int32_t i = e0 + a;
        double s = row_dot(st, i, x) + dia[i] * x[i];
        if (b11) s += row_dot(s11, a, w2t);
        if (b12) s += row_dot(a12v, a, w3t);
        y[i] = s;
      }
    }
  }
  // Has to follow the pass above, which assigns its rows and would wipe out terms put there
  // earlier.
  s5_group_terms(E.grp, which, mems.kkfix, x, y);
  lap(W.t_rows);
  // Sigma_p^-1 x A^-1 of the polygenic effect ("separ"): its equations run
  // animal by animal, the coefficients within the animal
  if (x2 && E.poly.rows > 0) {
    // The equations are regrouped to one column for each trait, multiplied, and put back. With np
    // = 3 and q = 2, animal 1 and trait 1 (both from 0) move from offset 3 to offset 4. The result
    // is added, because the data part of these rows is already in y.
    const int32_t np = E.poly.rows;
    const size_t len = static_cast<size_t>(np) * q;
    W.xp.resize(len);
    W.wp.resize(len);
    W.yp.resize(len);
    for (int32_t l = 0; l < np; ++l)
      for (int32_t t = 0; t < q; ++t) W.xp[l + static_cast<size_t>(t) * np] = x[E.kpoly0 + static_cast<size_t>(l) * q + t];
    times_sigma(np, q, W.xp.data(), np, E.sp, W.wp.data());
    E.ppoly.mult(E.poly, 1.0, W.wp.data(), np, q, 0.0, W.yp.data(), np);
    for (int32_t l = 0; l < np; ++l)
      for (int32_t t = 0; t < q; ++t) y[E.kpoly0 + static_cast<size_t>(l) * q + t] += W.yp[l + static_cast<size_t>(t) * np];
  }
  // "a22only": the prior of p and of the non-genotyped animals given
  // u2 = M2 a + p; its terms of the genotyped rows mapped by M2'
  if (E.a22only && xm_any && genos) {
    // The product adds to this buffer, so it starts at zero. It is kept apart from R, which has
    // been carried to the markers already, and therefore takes its own pass through M2'.
    W.ra.assign(nb, 0.0);
    s5_a22only_product(E, x, W.u3.data(), W.ra.data(), y);
    m2t_times_add(n2, m, q, E.m2, W.ra.data(), y + E.k);
  }
  lap(W.t_a);
}

// Sums the diagonal of the same terms that s5mult_zhz_t applies. A term added to the product needs
// its share here too, or the preconditioner no longer fits the matrix.
void s5_diagonal(const hybrid_eqs_t& E, double* d) {
  const int32_t q = E.q, n1 = E.n1, n2 = E.n2, m = E.m;
  for (int32_t i = 1; i <= E.k; ++i) d[i - 1] = E.store->zdia(i);
  std::fill(d + E.k, d + E.n, 0.0);
  for (int32_t j = 0; j < E.grp.ng; ++j) d[E.grp.g1 - 1 + j] += E.grp.zdia3[j];
  // The diagonal of Sigma^-1 x A is the product of the two diagonals, so the covariances between
  // traits play no part here.
  const auto sig = [q](const double* S, int32_t t) { return S[t + static_cast<size_t>(t) * q]; };
  for (int32_t i = 1; i <= E.a11.rows; ++i) {
    const double a = tri_diagonal(E.a11, i);
    for (int32_t t = 0; t < q; ++t) d[E.k0 + static_cast<size_t>(t) * n1 + i - 1] += a * sig(E.sg, t);
  }
  for (int32_t l = 1; l <= E.poly.rows; ++l) {
    const double a = tri_diagonal(E.poly, l);
    for (int32_t t = 0; t < q; ++t) d[E.kpoly0 + static_cast<size_t>(l - 1) * q + t] += a * sig(E.sp, t);
  }
  s5_a22only_diagonal(E, d);
  // The marker loops below divide by n2, and without markers there is nothing to add.
  if (n2 < 1 || m < 1) return;
  double* dm = d + E.k;
  for (int32_t t = 0; t < q; ++t)
    for (int32_t s = 0; s < m; ++s) {
      double v = sig(E.sa, t);
      if (E.m4) v += E.m4[s + static_cast<size_t>(s) * m] * sig(E.sg, t);
      dm[static_cast<size_t>(t) * m + s] = v;
    }
  // diag(M2' Z33_tt M2) from the elements of block 33 within trait t
  const double* m2 = E.m2;
  // The work is m multiplications for each stored element, not n2 x n2 x m, since only pairs of
  // animals present in block 33 count.
  for (int32_t r = 1; r <= E.z33.rows; ++r) {
    const int32_t t = (r - 1) / n2, kr = (r - 1) % n2;
    for (int64_t p = E.z33.start[r - 1]; p < E.z33.start[r]; ++p) {
      const int32_t c = E.z33.col[p - 1];
      // An element between two traits only reaches marker elements between these traits, which are
      // off the diagonal.
      if ((c - 1) / n2 != t) continue;
      const int32_t kc = (c - 1) % n2;
      // One triangle is stored, so an off-diagonal element counts for its mirror image too. With
      // elements 3 and 4 on the diagonal, 1 between the two animals and genotypes 2 and 1, the sum
      // is 3x4 + 2x1x2x1 + 4x1 = 20.
      const double v = E.z33.val[p - 1] * (c == r ? 1.0 : 2.0);
      for (int32_t s = 0; s < m; ++s)
        dm[static_cast<size_t>(t) * m + s] += v * m2[kr + static_cast<size_t>(s) * n2] * m2[kc + static_cast<size_t>(s) * n2];
    }
  }
}

// Fills diainv with the inverse diagonal. The right-hand side is needed only to judge equations
// with a zero diagonal: with a zero right-hand side they are taken as empty and get 0, which keeps
// them out of the search directions; with any other they are reported as unsolvable.
void s5pcg_precond_xx(const hybrid_eqs_t& E, const double* b, double* diainv) {
  std::vector<double> d(static_cast<size_t>(E.n));
  s5_diagonal(E, d.data());
  s5_group_precond(E.grp);
  for (int32_t i = 0; i < E.n; ++i) {
    // g1 counts from 1 and i from 0, hence the shift by one. s5_group_solve supplies these
    // elements in each iterate.
    if (E.grp.block && i >= E.grp.g1 - 1 && i < E.grp.g1 - 1 + E.grp.ng) {
      // solved as a block
      diainv[i] = 0.0;
      continue;
    }
    if (d[i] > 0.0) {
      diainv[i] = 1.0 / d[i];
      continue;
    }
    diainv[i] = 0.0;
    if (d[i] < 0.0) {
      errl(1, ff("\"S5STEP\": equation " + std::to_string(i + 1) + " has a negative diagonal", d[i]));
      errl(2, ff("   -> the mixed model equations are not positive definite"));
      write_errlines(1, 2, true);
    }
    if (b[i] != 0.0) {
      errl(1, ff("\"S5STEP\": equation " + std::to_string(i + 1) + " has a zero diagonal but right-hand side", b[i]));
      errl(2, ff("   -> the equations have no solution"));
      write_errlines(1, 2, true);
    }
  }
}

// Overwrites x, starting from zero apart from the group block, and returns the number of iterates.
// The sums of squares and the convergence flag are left in s; the flag stays false when maxiter is
// used up.
int32_t s5pcg_blox(const hybrid_eqs_t& E, const double* b, double* x, const double* diainv, solveits_t& s,
                   const s5_deflation_t* D) {
  const int32_t n = E.n, nbv = E.k + E.q * E.n2;
  std::vector<double> r(b, b + n), z(static_cast<size_t>(n)), dv(static_cast<size_t>(n)), w(static_cast<size_t>(n));
  std::fill(x, x + n, 0.0);
  s.converged = false;
  s.devsq = s.solsq = s.conver = 0.0;
  const double bb = vec::dot(n, b, b);
  // bb is the reference of the relative residual, so a zero right-hand side has to leave before
  // the first test.
  if (bb == 0.0) {
    errl(1, ff("\"S5STEP\": the right-hand side is zero: all solutions are 0"));
    write_errlines(1, 1, false);
    s.iter = 0;
    s.converged = true;
    return 0;
  }
  // with deflation every residual and product is projected, into z
  const auto project = [&](std::vector<double>& v) {
    if (!D) return;
    // z serves as scratch here and holds the old v after the swap. Projection is therefore allowed
    // only while z carries nothing of use: in the loop that is after z has gone into the search
    // direction.
    mult_deflpsi(*D, v.data(), z.data());
    v.swap(z);
  };
  // Computes b - C x afresh instead of carrying the residual on by the recursion.
  const auto residual = [&] {
    s5mult_zhz_t(E, 0, 0, 0, nbv, x, w.data());
    for (int32_t i = 0; i < n; ++i) r[i] = b[i] - w[i];
    project(r);
  };
  // Each exit from the iterations goes through here, so that the deflated solution is turned back
  // exactly once.
  const auto done = [&] {
    if (D) trans_deflsol(*D, b, x);
    return s.iter;
  };
  // the start: the group block solved alone
  if (s5_group_solve(E.grp, b, x)) residual();
  else project(r);
  for (s.iter = 1; s.iter <= s.maxiter; ++s.iter) {
    for (int32_t i = 0; i < n; ++i) z[i] = diainv[i] * r[i];
    // Fills the group elements of z, which the line above has set to zero because their diainv is
    // zero.
    s5_group_solve(E.grp, r.data(), z.data());
    s.tau1 = vec::dot(n, r.data(), z.data());
    // Nothing is left to correct. Going on would give a zero direction and a zero dw, which the
    // check below would take for a matrix that is not positive definite.
    if (s.tau1 == 0.0) {
      s.devsq = s.conver = 0.0;
      s.solsq = vec::dot(n, x, x);
      s.converged = true;
      return done();
    }
    if (s.iter == 1) {
      dv = z;
    } else {
      // tau2 is the tau1 of the previous iterate, kept by the last statement of the loop; the
      // first iterate has none and takes z itself.
      const double beta = s.tau1 / s.tau2;
      for (int32_t i = 0; i < n; ++i) dv[i] = z[i] + beta * dv[i];
    }
    s5mult_zhz_t(E, 0, 0, 0, nbv, dv.data(), w.data());
    project(w);
    const double dw = vec::dot(n, dv.data(), w.data());
    // Written as a negation so that a NaN is caught as well as a zero or negative value.
    if (!(dw > 0.0)) not_positive_definite("\"S5STEP\" PCG", s.iter, dw);
    const double alpha = s.tau1 / dw;
    vec::axpy(n, alpha, dv.data(), x);
    vec::axpy(n, -alpha, w.data(), r.data());  // the residual of the new solutions
    // One criterion relates the change to the sum of squares of the solutions, so there is no test
    // while all of them are still zero.
    if (vec::dot(n, x, x) > 0.0
            ? check_pcgconv(s.iter, alpha, dv.data(), x, n, s, relative_square(vec::dot(n, r.data(), r.data()), bb))
            : false) {
      s.converged = true;
      return done();
    }
    // Rounding errors build up in the updated residual. An interval of 50 renews it after iterates
    // 50, 100 and so on; an interval of 0 or less turns this off.
    if (s.pcg_reset > 0 && s.iter % s.pcg_reset == 0) residual();
    s.tau2 = s.tau1;
  }
  // The loop leaves the counter one above the limit.
  s.iter = s.maxiter;
  return done();
}

// ------------------------------------------------------------ assembly

bool s5_peds_part(int32_t k, const Mat<double>& S, const Mat<logical>& M, bool lcompr, bool loffd) {
  // Returns true when the relationship part of effect k has been dealt with here, either by adding
  // it to the store or by leaving it to the products, and false when the caller has to add it.
  const auto& ss = singlestep;
  const std::string code = rtrim(model.kovrnd(k)).substr(0, 3);
  if (k == ss.krndmark) {
    if (code != "NRM") {
      screen() << ff("MMMPEDS: invalid cov structure option ", padto(code, 3), k) << '\n';
      stoptavrin();
    }
    if (rtrim(mems.how_mmea11) == "addin") {
      // A^11 alone: pairs with a genotyped animal or a group never enter
      nrm44(k, analysis_relsources(), [&](int32_t l1, int32_t l2, double v) {
        // Leaving the pairs with a genotyped animal out keeps block 2 free of coefficients with
        // the genotyped rows, which s5step_m2xrhs refuses.
        if (is_type1(l1) && is_type1(l2)) lladd_block(l1, l2, k, v, S, M, false, lcompr, loffd);
      });
      if (options.details) screen() << ff("end NRMs5", px_lnklst.nrczhz) << '\n';
    } else if (!lcompr) {
      screen() << ff("add (Sig^1 x A^11) r_u in separate step") << '\n';
    }
    return true;
  }
  if (k == ss.krndpoly && code == "NRM") {
    if (rtrim(mems.how_mmeaa) == "addin") {
      if (rtrim(mems.how_poly) == "a22only") {
        screen() << ff("err919", mems.how_poly, " ", mems.how_mmeaa) << '\n';
        errl(1, ff("\"S5STEP\": polygenic effect \"a22only\" with \"ADDIN\" not available"));
        errl(2, ff("   -> its relationship part is applied in the products: leave out \"ADDIN\""));
        write_errlines(1, 2, true);
      }
      return false;
    }
    // The elements are not added now; s5step_3rdpass or the "a22only" product provides them, so
    // adding them here would count them twice.
    if (!lcompr) screen() << ff("add (Sig^1 x A^{-1}) r_poly in separate step") << '\n';
    return true;
  }
  return false;
}

// One sequence serves the structure pass and the value pass, so both meet the same elements in the
// same order. A step made to depend on lval must not change which elements are entered.
void build_s5mme(bool lval) {
  // random regression stops before the first pass
  const int32_t type = model.anal_type;
  if (type != 1 && type != 2) stop_tag("error mmm_data");
  s5_groups_start(lval);
  lldvec_combs_muv(options.principal);
  lnk_data_pass(false, lval, true, true, true);
  if (s5_group_eq(geneticgroups.kghg1)) add991(lval);
  zrhs2spar(numbers.lim1, lval, true);
  lnk_peds_pass(lval, true, true, s5_peds_part);
  if (options.verbose) screen() << ff(" end of peds", px_lnklst.nrczhz) << '\n';
}

namespace {

// One pass of the breeding-value equations (the relationship parts through
// s5_peds_part).
void s5_pass(bool values) { build_s5mme(values); }

}  // namespace

void s5step_1stpass(int32_t& neq) {
  if (px_lnklst.ij8zer != 0) {
    // element positions are 64-bit: the null link is always 0
    screen() << ff("\"S5STEP\": option \"OFFSE\" not needed (64-bit element positions): ignored") << '\n';
    px_lnklst.ij8zer = 0;
  }
  if (model.anal_type == 3 || model.anal_type == 4) {
    screen() << ff("RR for s1step not implemented") << '\n';
    tvn_notyet();
  }
  lnk_structure(s5_pass);
  // The number of equations is read only after the structure pass has run.
  neq = mmequations.neqns;
  errl(1, ff("S1STEP: build MME - 1st pass complete "));
  errl(2, label_line("(a,t52,'=',i19)", {"Total no. of equations in MME", int64_t{neq}}));
  errl(3, label_line("(a,t52,'=',i19)", {"No. of non-zero off-diagonal elements (triangle)", px_lnklst.nrczhz}));
  write_errlines(1, 3, false);
}

void s5step_3rdpass(int32_t neq) {
  lnk_values(s5_pass);
  s5_groups_finish();
  int64_t z = 0;
  const auto& A = px_lnklst;
  // Stored zeros are only counted here. Those in the rows of the genotyped animals are dropped
  // when these are moved out; the others stay in the store.
  for (int64_t p = A.jfirst(1); p < A.jfirst(neq + 1); ++p) z += A.zhz(p) == 0.0;
  errl(1, ff("S1STEP: build MME - 3rd pass complete "));
  errl(2, label_line("(1x,a,t52,'=',(t53,5i13))", {"No. of zero elements in ZHZ", z}));
  write_errlines(1, 2, false);
  // the polygenic A-inverse of a "separ" run, kept for the products
  const auto& ss = singlestep;
  poly_store_t& P = poly_store();
  // Cleared first, so that a run without a separate polygenic part leaves the empty store that
  // s5_run_eqs tests for.
  P = poly_store_t{};
  if (ss.krndpoly >= 1 && rtrim(mems.how_mmeaa) != "addin" && rtrim(mems.how_poly) != "a22only") {
    const int32_t nl = levels.rn_nlev(ss.krndpoly);
    std::vector<std::vector<std::pair<int32_t, double>>> rows(static_cast<size_t>(nl));
    nrm44(ss.krndpoly, analysis_relsources(), [&](int32_t l1, int32_t l2, double v) {
      // The larger level becomes the row: the pair (2, 5) is put in row 5, column 2, whichever way
      // round it arrives.
      const int32_t r = std::max(l1, l2), c = std::min(l1, l2);
      rows[static_cast<size_t>(r - 1)].push_back({c, v});
    });
    P.first.assign(1, 1);
    for (auto& row : rows) {
      // The elements arrive in the order of the pedigree, so each row is put in column order
      // before it is appended.
      std::sort(row.begin(), row.end());
      for (const auto& [c, v] : row) {
        P.col.push_back(c);
        P.val.push_back(v);
      }
      // Written for empty rows too, which keeps one entry for each level: rows with 1, 0 and 2
      // elements give 1, 2, 2, 4.
      P.first.push_back(static_cast<int64_t>(P.col.size()) + 1);
    }
  }
}

// ------------------------------------------------------------ extraction

void s5step_m2xrhs(int32_t neq, std::vector<double>& b) {
  auto& mm = mems;
  const auto& ss = singlestep;
  auto& A = px_lnklst;
  // Equations 1..K0 are block 1, K0+1..K the non-genotyped animals, and those beyond K the
  // genotyped animals, trait after trait. The marker equations will take the place of the last
  // group.
  const int32_t K0 = mm.kkmrk0, K = mm.kkmark, q = mm.mrkfit, n2 = ss.nanim22, m = std::max(mm.nsnp, 0);
  const int32_t nb = neq - K;  // genotyped equations of the breeding-value model
  mm.lfirst.assign(1, 1);
  mm.mfirst.assign(1, 1);
  mm.lvcol.clear();
  mm.zhz13.clear();
  mm.mvcol.clear();
  mm.zhz33.clear();
  // Counts the elements in each column of block 13, which are the row lengths of block 31.
  std::vector<int64_t> count31(static_cast<size_t>(K0) + 1, 0);
  for (int32_t r = K + 1; r <= neq; ++r) {
    for (int64_t p = A.jfirst(r); p < A.jfirst(r + 1); ++p) {
      const int32_t c = A.jvcol(p);
      const double v = A.zhz(p);
      if (v == 0.0) continue;
      if (c <= K0) {
        mm.lvcol.push_back(c);
        mm.zhz13.push_back(v);
        ++count31[static_cast<size_t>(c)];
      } else if (c <= K) {
        errl(1, ff("\"S5STEP\": equation", r, " of a genotyped animal has a coefficient with equation", c,
                   " of a non-genotyped animal:", v));
        errl(2, ff("   -> such a coefficient cannot be carried into the marker equations"));
        write_errlines(1, 2, true);
      } else {
        // Block 33 is numbered from 1 within itself, so K is taken off the column.
        mm.mvcol.push_back(c - K);
        mm.zhz33.push_back(v);
      }
    }
    // The store keeps the diagonal in a vector of its own; here it joins its row after the
    // off-diagonal elements, which is how s5_diagonal finds it with c == r.
    if (A.zdia(r) != 0.0) {
      mm.mvcol.push_back(r - K);
      mm.zhz33.push_back(A.zdia(r));
    }
    mm.lfirst.push_back(static_cast<int64_t>(mm.lvcol.size()) + 1);
    mm.mfirst.push_back(static_cast<int64_t>(mm.mvcol.size()) + 1);
  }
  mm.nrc13 = static_cast<int64_t>(mm.zhz13.size());
  mm.nrc33 = static_cast<int64_t>(mm.zhz33.size());
  // block 31: the transpose of block 13, by rows of block 1
  mm.lfirst2.assign(static_cast<size_t>(K0) + 1, 1);
  // Running sum of the counts: 2, 0 and 1 elements give the row starts 1, 3, 3, 4.
  for (int32_t c = 1; c <= K0; ++c)
    mm.lfirst2[static_cast<size_t>(c)] = mm.lfirst2[static_cast<size_t>(c - 1)] + count31[static_cast<size_t>(c)];
  mm.lvcol2.assign(static_cast<size_t>(mm.nrc13), 0);
  mm.zhz31.assign(static_cast<size_t>(mm.nrc13), 0.0);
  {
    // The next free position of each row. It is a copy because lfirst2 has to keep the row starts.
    std::vector<int64_t> at(mm.lfirst2.begin(), mm.lfirst2.end() - 1);
    // Going through the rows of block 13 in ascending order leaves the columns within each row of
    // block 31 ascending too.
    for (int32_t r = 1; r <= nb; ++r)
      for (int64_t p = mm.lfirst[static_cast<size_t>(r - 1)]; p < mm.lfirst[static_cast<size_t>(r)]; ++p) {
        const int64_t e = at[static_cast<size_t>(mm.lvcol[static_cast<size_t>(p - 1)] - 1)]++;
        mm.lvcol2[static_cast<size_t>(e - 1)] = r;
        mm.zhz31[static_cast<size_t>(e - 1)] = mm.zhz13[static_cast<size_t>(p - 1)];
      }
  }
  mm.nrc31 = mm.nrc13;
  // the marker right-hand side M2' r2, trait by trait
  b.assign(static_cast<size_t>(std::max(mm.neqmark, 0)), 0.0);
  // Blocks 1 and 2 are common to both models, so their right-hand side is copied unchanged.
  for (int32_t i = 1; i <= K; ++i) b[static_cast<size_t>(i - 1)] = A.zrhs(i);
  if (n2 > 0 && m > 0)
    for (int32_t t = 0; t < q; ++t)
      for (int32_t s = 1; s <= m; ++s) {
        double v = 0;
        for (int32_t k = 1; k <= n2; ++k) v += mm.xmm2(k, s) * A.zrhs(K + t * n2 + k);
        b[static_cast<size_t>(K) + static_cast<size_t>(t) * m + s - 1] = v;
      }
  // the store keeps rows 1..K
  A.nrczhz = A.jfirst(K + 1) - A.jfirst(1);
  // the in-core NRM-inverse copy is not needed any more
  if (options.nrm_incore) nnrminverse.cor_zhz.clear();
}

// Frees the linked list that a separate A^11 would be read from. It may run only when A^11 has
// been added to the store, since s5_run_eqs otherwise points into these arrays; "choles" keeps
// them in any case.
void dealloc_a11() {
  if (rtrim(mems.how_impute) == "choles") return;
  linked_list.ifirst.clear();
  linked_list.ivcol.clear();
  linked_list.zhz.clear();
}

// Collects sizes, covariance matrices and views of the blocks. The blocks are not copied, so the
// arrays in mems, the linked list and the polygenic store must stay in place as long as the result
// is used.
hybrid_eqs_t s5_run_eqs() {
  const auto& mm = mems;
  const auto& ss = singlestep;
  hybrid_eqs_t E;
  E.k0 = mm.kkmrk0;
  E.k = mm.kkmark;
  E.n = mm.neqmark;
  E.q = mm.mrkfit;
  E.n1 = ss.nanim11;
  E.n2 = ss.nanim22;
  E.m = std::max(mm.nsnp, 0);
  E.store = &px_lnklst;
  const int32_t q = E.q, kg = ss.krndmark;
  const auto sigma = [q](int32_t k, std::vector<double>& S) {
    S.assign(static_cast<size_t>(q) * q, 0.0);
    for (int32_t u = 1; u <= q; ++u)
      for (int32_t t = 1; t <= q; ++t) S[static_cast<size_t>(t - 1) + static_cast<size_t>(u - 1) * q] = randomvars.sigs(t, u, k);
  };
  sigma(kg, E.sgv);
  E.sav.assign(static_cast<size_t>(q) * q, 0.0);
  if (mm.sigmark.allocated())
    for (int32_t u = 1; u <= q; ++u)
      for (int32_t t = 1; t <= q; ++t) E.sav[static_cast<size_t>(t - 1) + static_cast<size_t>(u - 1) * q] = mm.sigmark(t, u);
  // With "addin" the view stays empty, because these elements are already in the store and would
  // otherwise enter the product twice.
  if (rtrim(mm.how_mmea11) != "addin" && E.n1 > 0 && linked_list.ifirst.allocated())
    E.a11 = csr_of(E.n1, E.n1, linked_list.ifirst, linked_list.ivcol, linked_list.zhz);
  const poly_store_t& P = poly_store();
  if (!P.first.empty()) {
    sigma(ss.krndpoly, E.spv);
    E.kpoly0 = mm.kkpoly0;
    const int32_t np = static_cast<int32_t>(P.first.size()) - 1;
    E.poly = {np, np, P.first.data(), P.col.data(), P.val.data()};
  }
  // The views are left empty without genotyped animals or markers, and the product and the
  // diagonal skip the parts that depend on them.
  if (E.n2 > 0 && E.m > 0) {
    E.m2 = mm.xmm2.data();
    if (E.n1 > 0 && mm.xmm4.allocated()) E.m4 = mm.xmm4.data();
    if (E.n1 > 0 && mm.kfirst.allocated()) {
      E.a12 = csr_of(E.n1, E.n2, mm.kfirst, mm.kvcol, mm.zhza12);
      E.a21 = csr_of(E.n2, E.n1, mm.kfirst2, mm.kvcol2, mm.zhza21);
    }
    const int32_t nb = E.n2 * q;
    // The traits are stacked in the rows of blocks 13 and 33, so nb counts animals times traits
    // and not animals.
    E.z13 = {nb, E.k0, mm.lfirst.data(), mm.lvcol.data(), mm.zhz13.data()};
    E.z31 = {E.k0, nb, mm.lfirst2.data(), mm.lvcol2.data(), mm.zhz31.data()};
    E.z33 = {nb, nb, mm.mfirst.data(), mm.mvcol.data(), mm.zhz33.data()};
  }
  E.grp = s5_run_groups();
  if (ss.krndpoly >= 1 && rtrim(mm.how_poly) == "a22only") {
    sigma(ss.krndpoly, E.spv);
    s5_a22only_eqs(E);
  }
  // Replaces the covariance matrices just read, so it has to follow each call of sigma and come
  // before bind() takes the pointers.
  if (options.principal) s5_pc_scale(E, mm.omega);
  E.bind();
  return E;
}

// ------------------------------------------------------------ driver

void write_pcgsummary() {
  const auto& mm = mems;
  const auto& ss = singlestep;
  const auto& s = solveits;
  const int64_t n1 = ss.nanim11, n2 = ss.nanim22, m = std::max(mm.nsnp, 0);
  // The sizes of M4 and of the Cholesky factor mean something only when both groups of animals are
  // present.
  const bool genos = n1 >= 1 && n2 >= 1;
  std::vector<std::string> L;
  const auto str = [&](std::string_view l, std::string_view v) {
    L.push_back(label_line(f3, {l, "\"" + rtrim(std::string(v)) + "\""}));
  };
  const auto lgc = [&](std::string_view l, bool v) { L.push_back(label_line(f4, {l, v})); };
  const auto cnt = [&](std::string_view l, int64_t v) { L.push_back(label_line(f2, {l, v})); };
  const auto cntgb = [&](std::string_view l, int64_t v) {
    L.push_back(label_line(f2c, {l, v, gbytes(static_cast<double>(v)), " GB"}));
  };
  const auto realgb = [&](std::string_view l, double v) { L.push_back(label_line(f1c, {l, v, gbytes(v), " GB"})); };
  // The argument is in seconds and is printed with its value in minutes beside it: 90 gives 90 and
  // 1.5.
  const auto secs = [&](std::string_view l, double v) { L.push_back(label_line(f1, {l, v, v / 60})); };
  str("Pre-conditioning scheme selected", ss.how_precond);
  cnt("Maximum no. of iterates", s.maxiter);
  cnt("Interval (iterates) to reset residuals", s.pcg_reset);
  L.push_back(label_line(f1, {"Convergence criterion: SS deviations", s.d_conver}));
  L.push_back(label_line(f1, {"Convergence criterion: SS dev.s/SS sol.s", s.c_conver}));
  str("Method for imputation", mm.how_impute);
  str("Ordering scheme used", mm.how_genorder);
  str("Multiplication with A21", mm.how_multa21);
  str("Multiplication parallelisation: block33", mm.how_multzhz33);
  str("Method for Sig-inv x A^11 for non-genos", mm.how_mmea11);
  if (ss.krndpoly >= 1) {
    str("Method for Sig-inv x A^{-1} for polygenic", mm.how_mmeaa);
    str("Model for add. polygenic effect", mm.how_poly);
  }
  lgc("Principal components parameterisation", options.principal);
  cnt("No. of non-genotyped animals", n1);
  // The share is set to 0 when there are no animals at all, which avoids a division by zero.
  L.push_back(label_line(f2c, {"No. of genotyped animals", n2,
                               n1 + n2 > 0 ? 100.0 * static_cast<double>(n2) / static_cast<double>(n1 + n2) : 0.0,
                               "%"}));
  cnt("No. of markers", m);
  cnt("No. of elements equations in blocks 1+2", mm.kkmark);
  L.push_back(label_line(f2d, {"No. of elements equations for genos (BV)", int64_t{mm.neqbvs - mm.kkmark}, " total",
                               int64_t{mm.neqbvs}, ""}));
  L.push_back(label_line(f2d, {"No. of elements equations for markers (HM)", int64_t{mm.neqmark - mm.kkmark},
                               " total", int64_t{mm.neqmark}, ""}));
  cnt("Offset used for linked list", px_lnklst.ij8zer);
  lgc("Option: store block 31 separately", mm.z13secnd);
  if (geneticgroups.gengroups) lgc("Option: store block q91-transpose separat.", geneticgroups.q91secnd);
  L.push_back(label_line(f2d, {"No. of elements in sparse blocks 11,12,22", px_lnklst.nrczhz, " with diag",
                               px_lnklst.nrczhz + mm.kkmark, ""}));
  cntgb("No. of elements in sparse block 13", mm.nrc13);
  cntgb("No. of elements in sparse block 33", mm.nrc33);
  cntgb("No. of elements in sparse A^{-1}", nnrminverse.nnrm);
  cntgb("No. of elements in sparse block A11", mm.nnz_a11);
  cntgb("No. of elements in sparse block A12", mm.nnz_a12);
  cntgb("No. of elements in sparse block A22", mm.nnz_a22);
  if (rtrim(mm.how_impute) == "choles" && genos && mm.nlnz_a11 > 0)
    realgb("No. of elements in Cholesky factor of A11", static_cast<double>(mm.nlnz_a11));
  realgb("No. of elements in M2", static_cast<double>(n2 * m));
  realgb("No. of elements in M1 A11 M1", genos ? static_cast<double>(m * m) : 0.0);
  secs("Time for imputation of M1", mm.t_s5[0]);
  secs("Time for setting up preconditioner", mm.t_s5[1]);
  secs("Time for setting up deflation arrays", mm.t_s5[3]);
  cnt("No. of OMP threads used", ss.nthread);
  s5defl_summary(L);
  // The error lines count from 1, the vector from 0.
  for (size_t i = 0; i < L.size(); ++i) errl(static_cast<int>(i) + 1, L[i]);
  write_errlines(1, static_cast<int>(L.size()), false);
}

// Writes the solutions as raw doubles starting with equation 1. With n of 0 the file is still
// written, with no data, and x is not touched.
void write_allsolns(const Vec<double>& x, int32_t n) {
  RecWriter w(rtrim(filenames.solnsfile), RecWriter::Mode::whole);
  w.write(n > 0 ? &x(1) : nullptr, static_cast<size_t>(std::max(n, 0)) * sizeof(double));
  w.close();
}

void s5step_pcg(int32_t neq, const std::vector<double>& b) {
  auto& s = solveits;
  auto& mm = mems;
  const int32_t n = mm.neqmark;
  solutions.solserrors = false;
  // The solutions are addressed from 1, and element 0 is there as well. The upper bound of at
  // least 1 keeps the address of solns(1) valid when there are no equations.
  alloc_reported("SOLNS", n, 0, [&] { solutions.solns.alloc_b(Bounds{0, std::max(n, 1)}); });
  alloc_reported("DIAINV", n, 0, [&] { s.diainv.alloc(std::max(n, 1)); });
  solutions.solns.fill(0.0);
  if (pevgibbs.pevonly) {
    errl(1, ff("\"S5STEP\": option \"--pev\": this run mode computes no prediction-error variances"));
    write_errlines(1, 1, false);
  }
  const hybrid_eqs_t E = s5_run_eqs();
  const int64_t c0 = clock_count();
  // Comes before the deflation and the summary, which prints the time stored from this step.
  s5pcg_precond_xx(E, b.data(), s.diainv.data());
  mm.t_s5[1] = static_cast<double>(clock_count() - c0) / static_cast<double>(times.rate);
  const s5_deflation_t* D = s5step_deflate(E, neq);
  write_pcgsummary();
  const int64_t c1 = clock_count();
  // The address of element 1 hands the solver a vector counted from 0, in step with b and diainv.
  s5pcg_blox(E, b.data(), &solutions.solns(1), s.diainv.data(), s, D);
  mm.t_s5[4] = static_cast<double>(clock_count() - c1) / static_cast<double>(times.rate);
  screen() << label_line(f1, {"Final SS(solutions)", s.solsq}) << '\n'
           << label_line(f1, {"Final SS(deviations)", s.devsq}) << '\n'
           << label_line(f1, {"Final SS(dev)/SS(sol)", s.solsq > 0 ? s.devsq / s.solsq : 0.0}) << '\n';
  const double tw = static_cast<double>(clock_count() - static_cast<int64_t>(times.tt0[2])) /
                    static_cast<double>(times.rate);
  const double tc = cpu_seconds();
  tvntimes(3, 0, 1, "x");
  // k is the next free error line, so optional lines can follow and the last one written is k-1.
  int k = pcg_end_lines(1, " S3STEP: ", tc, tw);
  errl(k++, ff("wtime", tw, tw / 60, tw / 3600));
  errl(k++, ff("wtime", mm.t_s5[4], mm.t_s5[4] / 60, mm.t_s5[4] / 3600));
  errl(k++, label_line(f2, {"No. of PCG iterates carried out", int64_t{s.iter}}));
  if (options.comment) errl(k++, " " + model.commentline);
  write_errlines(1, k - 1, false);
  // the relative residual from a fresh product
  s.relres = fresh_residual(n, b.data(), &solutions.solns(1),
                            [&](const double* v, double* y) { s5mult_zhz_t(E, 0, 0, 0, neq, v, y); });
  report_solution("S5STEP PCG", s, s.iter, std::sqrt(s.d_conver));
  s5step_defl_lines();
  // Leaves only after the convergence report, so a run without solution files still shows how it
  // ended.
  if (options.nosolutions) return;
  if (options.force_solerrs) write_allsolns(solutions.solns, n);
  alloc_or_stop("all solsave", [&] { solutions.solsave = solutions.solns; });
  write_fixsolns();
  write_randsolns();
}

// Each step uses what the one before left: the structure pass gives neq, the value pass fills the
// store, and only then can the genotyped rows be moved out and M2' be applied to their right-hand
// side. From there on the system is the one with marker effects, and neq is kept as the size of
// the breeding-value model.
void s5step_solve() {
  int32_t neq = 0;
  s5step_1stpass(neq);
  s1step_2ndpass(neq);
  s5step_3rdpass(neq);
  std::vector<double> b;
  s5step_m2xrhs(neq, b);
  if (rtrim(mems.how_mmea11) == "addin") dealloc_a11();
  mems.neqbvs = neq;
  s5step_pcg(neq, b);
  tavrindone();
}

}  // namespace tvn
