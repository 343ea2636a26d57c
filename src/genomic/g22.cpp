// The raw genomic relationship matrix G = M M'/d of the genotyped animals,
// in full or in the parts the APY inverse needs, its means, the dense
// allocations of G and A22 and the alpha and beta of beta G + alpha J.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// Rows per tile of the products: set by the order n alone, so that every
// element is summed the same way whatever the thread count; about ten tiles
// a side share out well on the threads, larger ones run BLAS faster.
int64_t tile_for(int64_t n) { return std::clamp<int64_t>((n / 10 + 127) / 128 * 128, 256, 1024); }

struct Tile {
  int64_t i, j;
};

// f(tile) for every tile on the team of the run, BLAS in one thread each.
template <class F>
void on_tiles(const std::vector<Tile>& tiles, F&& f) {
  const int nt = omp_get_max_threads();
  blas_one_thread one;
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
  for (size_t t = 0; t < tiles.size(); ++t) f(tiles[t]);
}

// c(i - r0, j - c0) = f sum_t a(i, t) a(j, t) for rows i in [r0, r0 + nr) and
// j in [c0, c0 + nc) of a (leading dimension lda, k columns), c with leading
// dimension ldc; trans: of a' (a of k rows, the columns i and j). sym (r0 =
// c0, nr = nc): the lower triangle only. Tiles of tile rows and columns run
// on the team of the run, each by BLAS in one thread.
void tiled_aat(bool trans, const double* a, int64_t lda, int64_t k, int64_t r0, int64_t nr, int64_t c0,
               int64_t nc, bool sym, double f, double* c, int64_t ldc, int64_t tile, double beta = 0.0) {
  if (nr <= 0 || nc <= 0) return;
  std::vector<Tile> tiles;
  for (int64_t j = 0; j < nc; j += tile)
    for (int64_t i = sym ? j + tile : 0; i < nr; i += tile) tiles.push_back({i, j});
  if (sym)  // the triangular tiles, half the work, last
    for (int64_t j = 0; j < nc; j += tile) tiles.push_back({j, j});
  const int kk = static_cast<int>(k), ld_a = static_cast<int>(lda), ld_c = static_cast<int>(ldc);
  // the first element of row i of op(a)
  auto at = [&](int64_t i) { return trans ? a + i * lda : a + i; };
  const char* ta = trans ? "T" : "N";
  const char* tb = trans ? "N" : "T";
  on_tiles(tiles, [&](const Tile& tl) {
    const int64_t i = tl.i, j = tl.j;
    const int bi = static_cast<int>(std::min(tile, nr - i)), bj = static_cast<int>(std::min(tile, nc - j));
    double* ct = c + i + j * ldc;
    if (sym && i == j)
      dsyrk_("L", ta, &bi, &kk, &f, at(r0 + i), &ld_a, &beta, ct, &ld_c, 1, 1);
    else
      dgemm_(ta, tb, &bi, &bj, &kk, &f, at(r0 + i), &ld_a, at(c0 + j), &ld_a, &beta, ct, &ld_c, 1, 1);
  });
}

// The full matrix and APY parts of G or of A22 in hhinverse.
struct Parts {
  Mat<double>& full;
  Mat<double>& core;
  Vec<double>& diag;
  const char* name;    // allocation name of the full matrix
  const char* cname;   // ... of the parts
  const char* wrong;   // message of a full matrix of another order
};
Parts g_parts() {
  hhinverse_t& h = hhinverse;
  return {h.g22, h.g22core, h.g22diag, "G22", "G22CORE", "g22 wrong dims"};
}
Parts a_parts() {
  hhinverse_t& h = hhinverse;
  return {h.a22, h.a22core, h.a22diag, "A22", "A22CORE", "A22 wrong dims"};
}

void alloc_parts(const Parts& x, bool full) {
  const int64_t n = singlestep.nanim22, nc = singlestep.nanim33;
  if (full) {
    if (x.full.allocated()) {
      if (x.full.extent(1) == n && x.full.extent(2) == n) return;
      errl(1, ff(x.wrong));
      errl(2, ff("... allocated", x.full.extent(1), x.full.extent(2), "  order wanted", n));
      write_errlines(1, 2, true);
    }
    alloc_reported(x.name, {n, n}, [&] { x.full.alloc(n, n); }, true);
    return;
  }
  const int64_t dims[2] = {nc, n};
  if (x.core.allocated() || x.diag.allocated()) tvn_noalloc(151, x.cname, 7, 2, dims);
  alloc_reported(x.cname, {nc, n}, [&] {
    x.diag.alloc_b(Bounds{nc + 1, n});
    x.core.alloc(nc, n);
  }, true);
}

// diag(i + 1) = f sum_j x(j, i)^2 for the non-core rows i = nc..n-1 of the
// centred markers x(j, i) (marker j, row i, from 0), each summed over the
// markers in order: the same bits on any thread count.
template <class X>
void noncore_diagonal(int64_t n, int64_t nc, int64_t p, int64_t tile, double f, X&& x, Vec<double>& diag) {
  const int64_t nn = n - nc;
#pragma omp parallel for schedule(dynamic, 1)
  for (int64_t r0 = 0; r0 < nn; r0 += tile) {
    const int64_t r1 = std::min(nn, r0 + tile);
    std::vector<double> s(static_cast<size_t>(r1 - r0), 0.0);
    for (int64_t j = 0; j < p; ++j)
      for (int64_t r = r0; r < r1; ++r) {
        const double v = x(j, nc + r);
        s[static_cast<size_t>(r - r0)] += v * v;
      }
    for (int64_t r = r0; r < r1; ++r) diag(nc + 1 + r) = f * s[static_cast<size_t>(r - r0)];
  }
}

void check_apy_partition() {
  const singlestep_t& ss = singlestep;
  if (ss.nanim33 >= 1 && ss.nanim44 >= 1) return;
  errl(1, ff("APY specified but core/non-core partition wrong", ss.nanim33, ss.nanim44));
  write_errlines(1, 1, true);
}

}  // namespace

// ---------------------------------------------------------------- kernels

void form_g22(const Mat<double>& m, double f, Mat<double>& g) {
  const int64_t n = m.extent(1);
  if (g.extent(1) != n || g.extent(2) != n) stop_tag("form_g22: G and M of other orders");
  tiled_aat(false, m.data(), n, m.extent(2), 0, n, 0, n, true, f, g.data(), n, tile_for(n));
}

void form_g22_apy(const Mat<double>& m, int32_t nc, double f, Mat<double>& core, Vec<double>& diag) {
  const int64_t n = m.extent(1), p = m.extent(2);
  if (core.extent(1) != nc || core.extent(2) != n || diag.lbound() != nc + 1 || diag.ubound() != n)
    stop_tag("form_g22_apy: parts of other sizes");
  const double* a = m.data();
  double* c = core.data();
  // the core block (lower triangle, then mirrored) and the core by non-core block
  const int64_t tile = tile_for(n);
  tiled_aat(false, a, n, p, 0, nc, 0, nc, true, f, c, nc, tile);
  for (int64_t j = 0; j < nc; ++j)
    for (int64_t i = 0; i < j; ++i) c[i + j * nc] = c[j + i * nc];
  tiled_aat(false, a, n, p, 0, nc, nc, n - nc, false, f, c + static_cast<int64_t>(nc) * nc, nc, tile);
  noncore_diagonal(n, nc, p, tile, f, [&](int64_t j, int64_t i) { return a[i + j * n]; }, diag);
}

void form_g22_apy_counts(const Mat<uint8_t>& m, const std::vector<double>& tab, int32_t nc, double f,
                         Mat<double>& core, Vec<double>& diag) {
  const int64_t n = m.extent(1), p = m.extent(2);
  if (core.extent(1) != nc || core.extent(2) != n || diag.lbound() != nc + 1 || diag.ubound() != n ||
      static_cast<int64_t>(tab.size()) != 3 * p)
    stop_tag("form_g22_apy_counts: parts of other sizes");
  const uint8_t* a = m.data();
  double* c = core.data();
  const int64_t tile = tile_for(n);
  // markers per block: enough for BLAS to run near its peak on a tile,
  // fixed, so that every element is summed the same way
  constexpr int64_t block = 512;
  std::vector<double> z;
  alloc_or_stop("G22 marker block", [&] { z.resize(static_cast<size_t>(n * std::min(block, std::max<int64_t>(p, 1)))); });
  for (int64_t j0 = 0; j0 < p; j0 += block) {
    const int64_t kb = std::min(block, p - j0);
#pragma omp parallel for schedule(static)
    for (int64_t j = j0; j < j0 + kb; ++j) {
      const uint8_t* src = a + j * n;
      const double* t = tab.data() + 3 * j;
      double* dst = z.data() + (j - j0) * n;
      for (int64_t i = 0; i < n; ++i) dst[i] = t[src[i]];
    }
    const double beta = j0 == 0 ? 0.0 : 1.0;
    tiled_aat(false, z.data(), n, kb, 0, nc, 0, nc, true, f, c, nc, tile, beta);
    tiled_aat(false, z.data(), n, kb, 0, nc, nc, n - nc, false, f, c + static_cast<int64_t>(nc) * nc, nc, tile, beta);
  }
  if (p == 0) std::fill(c, c + static_cast<int64_t>(nc) * n, 0.0);
  for (int64_t j = 0; j < nc; ++j)
    for (int64_t i = 0; i < j; ++i) c[i + j * nc] = c[j + i * nc];
  noncore_diagonal(n, nc, p, tile, f, [&](int64_t j, int64_t i) { return tab[static_cast<size_t>(3 * j + a[i + j * n])]; },
                   diag);
}

void syrk_tiled(bool trans, int64_t n, int64_t k, double f, const double* a, int64_t lda, double* c,
                int64_t ldc, double beta) {
  tiled_aat(trans, a, lda, k, 0, n, 0, n, true, f, c, ldc, tile_for(n), beta);
}

void gemm_tiled(bool transa, bool transb, int64_t m, int64_t n, int64_t k, double f, const double* a,
                int64_t lda, const double* b, int64_t ldb, double beta, double* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  const int64_t tile = tile_for(std::max(m, n));
  std::vector<Tile> tiles;
  for (int64_t j = 0; j < n; j += tile)
    for (int64_t i = 0; i < m; i += tile) tiles.push_back({i, j});
  const int kk = static_cast<int>(k), ld_a = static_cast<int>(lda), ld_b = static_cast<int>(ldb),
            ld_c = static_cast<int>(ldc);
  const char* ta = transa ? "T" : "N";
  const char* tb = transb ? "T" : "N";
  on_tiles(tiles, [&](const Tile& tl) {
    const int64_t i = tl.i, j = tl.j;
    const int bi = static_cast<int>(std::min(tile, m - i)), bj = static_cast<int>(std::min(tile, n - j));
    // rows i.. of op(a), columns j.. of op(b)
    const double* ai = transa ? a + i * lda : a + i;
    const double* bj0 = transb ? b + j : b + j * ldb;
    dgemm_(ta, tb, &bi, &bj, &kk, &f, ai, &ld_a, bj0, &ld_b, &beta, c + i + j * ldc, &ld_c, 1, 1);
  });
}

int potrf_tiled(int64_t n, double* a, int64_t lda) {
  constexpr int64_t nb = 256;
  for (int64_t j0 = 0; j0 < n; j0 += nb) {
    const int64_t jb = std::min(nb, n - j0), j1 = j0 + jb;
    double* d = a + j0 + j0 * lda;
    int info = 0;
    {
      blas_one_thread one;
      const int b = static_cast<int>(jb), ld = static_cast<int>(lda);
      dpotrf_("L", &b, d, &ld, &info, 1);
    }
    if (info != 0) return static_cast<int>(j0) + info;
    if (j1 == n) break;
    // the panel below, then the trailing matrix less the panel's products
    trsm_rows_tiled(n - j1, jb, 1.0, d, lda, a + j1 + j0 * lda, lda);
    tiled_aat(false, a + j1 + j0 * lda, lda, jb, 0, n - j1, 0, n - j1, true, -1.0, a + j1 + j1 * lda, lda,
              tile_for(n - j1), 1.0);
  }
  return 0;
}

void potri_tiled(int64_t n, double* a, int64_t lda) {
  if (n < 1) return;
  constexpr int64_t tile = 256;
  // X = L^-T (upper), row tiles r0..: X(r0.., r0..) L(r0.., r0..)' = I
  std::vector<double> x;
  alloc_or_stop("potri_tiled", [&] { x.assign(static_cast<size_t>(n * n), 0.0); });
  const int64_t nt = (n + tile - 1) / tile;
  std::vector<Tile> rows, lower;
  for (int64_t t = 0; t < nt; ++t) rows.push_back({t * tile, 0});
  on_tiles(rows, [&](const Tile& tl) {
    const int64_t r0 = tl.i, w = std::min(tile, n - r0), m = n - r0;
    for (int64_t r = 0; r < w; ++r) x[static_cast<size_t>(r0 + r + (r0 + r) * n)] = 1.0;
    const int wi = static_cast<int>(w), mi = static_cast<int>(m), ld = static_cast<int>(lda), ldx = static_cast<int>(n);
    const double one = 1.0;
    dtrsm_("R", "L", "T", "N", &wi, &mi, &one, a + r0 + r0 * lda, &ld, x.data() + r0 + r0 * n, &ldx, 1, 1, 1, 1);
  });
  // the lower triangle of X X', tile (i, j) from the columns from i on
  for (int64_t j = 0; j < nt; ++j)
    for (int64_t i = j; i < nt; ++i) lower.push_back({i * tile, j * tile});
  on_tiles(lower, [&](const Tile& tl) {
    const int64_t i0 = tl.i, j0 = tl.j;
    const int bi = static_cast<int>(std::min(tile, n - i0)), bj = static_cast<int>(std::min(tile, n - j0));
    const int k = static_cast<int>(n - i0), ldx = static_cast<int>(n), ld = static_cast<int>(lda);
    const double one = 1.0, zero = 0.0;
    const double* xi = x.data() + i0 + i0 * n;
    if (i0 == j0) dsyrk_("L", "N", &bi, &k, &one, xi, &ldx, &zero, a + i0 + i0 * lda, &ld, 1, 1);
    else dgemm_("N", "T", &bi, &bj, &k, &one, xi, &ldx, x.data() + j0 + i0 * n, &ldx, &zero, a + i0 + j0 * lda, &ld, 1, 1);
  });
}

void trsm_rows_tiled(int64_t m, int64_t n, double f, const double* l, int64_t ldl, double* b, int64_t ldb) {
  if (m <= 0 || n <= 0) return;
  constexpr int64_t tile = 256;
  const int nt = omp_get_max_threads();
  blas_one_thread one;
  const int nn = static_cast<int>(n), ld_l = static_cast<int>(ldl), ld_b = static_cast<int>(ldb);
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1)
  for (int64_t r0 = 0; r0 < m; r0 += tile) {
    const int w = static_cast<int>(std::min(tile, m - r0));
    dtrsm_("R", "L", "T", "N", &w, &nn, &f, l, &ld_l, b + r0, &ld_b, 1, 1, 1, 1);
  }
}

void gemv_tiled(bool trans, int64_t m, int64_t n, double f, const double* a, int64_t lda,
                const double* x, double* y) {
  const int64_t len = trans ? n : m;  // of the result
  constexpr int64_t tile = 512;
  const int ld = static_cast<int>(lda), one = 1;
  const double zero = 0.0;
  const int nt = omp_get_max_threads();
  blas_one_thread single;
  // one tile: no team for it
#pragma omp parallel for num_threads(nt) schedule(dynamic, 1) if (len > tile)
  for (int64_t t0 = 0; t0 < len; t0 += tile) {
    const int w = static_cast<int>(std::min(tile, len - t0));
    if (trans) {
      const int rows = static_cast<int>(m);
      dgemv_("T", &rows, &w, &f, a + t0 * lda, &ld, x, &one, &zero, y + t0, &one, 1);
    } else {
      const int cols = static_cast<int>(n);
      dgemv_("N", &w, &cols, &f, a + t0, &ld, x, &one, &zero, y + t0, &one, 1);
    }
  }
}

// ---------------------------------------------------------------- routines

void alloc_g22(bool full) { alloc_parts(g_parts(), full); }

void alloc_a22(bool full) { alloc_parts(a_parts(), full); }

x22_sums_t x22_sums_of(const std::vector<double>& soff, const std::vector<double>& diag, double lo, double hi) {
  x22_sums_t s;
  s.min_off = lo;
  s.max_off = hi;
  for (size_t j = 0; j < diag.size(); ++j) {
    const double d = diag[j];
    s.dia += d;
    s.min_diag = std::min(s.min_diag, d);
    s.max_diag = std::max(s.max_diag, d);
    s.off += soff[j];
  }
  return s;
}

void x22_means(std::string_view name, int64_t n, const std::vector<double>& corner, const x22_sums_t& s,
               double& mean_all, double& mean_off, double& mean_diag, double& min_off, double& max_off,
               double& min_diag, double& max_diag) {
  if (n == 1) {
    errl(1, ff("One genotyped animal: matrix \"", name, "\" has no off-diagonal elements"));
    errl(2, ff("... their mean, which the blending and scaling of G use, is undefined"));
    write_errlines(1, 2, true);
  }
  if (options.details) {
    const int64_t k = std::min<int64_t>(n, 15);
    for (int64_t i = 0; i < k; ++i) {
      std::string l = ff(name, static_cast<int32_t>(i + 1));
      for (int64_t j = 0; j < k; ++j) l += fmt_g(corner[static_cast<size_t>(i + j * k)], 10, 3);
      screen() << l << '\n';
    }
  }
  min_off = s.min_off;
  max_off = s.max_off;
  min_diag = s.min_diag;
  max_diag = s.max_diag;
  const double dn = static_cast<double>(n);
  if (options.details) screen() << ff(static_cast<int32_t>(n), 1.0 / dn, s.off, s.dia) << '\n';
  mean_all = (2 * s.off + s.dia) / (dn * dn);
  mean_off = 2 * s.off / (dn * (dn - 1));
  mean_diag = s.dia / dn;
}

void means_x22(std::string_view name, double& mean_all, double& mean_off, double& mean_diag,
               double& min_off, double& max_off, double& min_diag, double& max_diag,
               Mat<double>& x) {
  const int64_t n = singlestep.nanim22;
  mean_off = 0;
  min_off = 999999;
  max_off = -999999;
  if (n < 1) {
    mean_all = mean_diag = 0;
    min_diag = 999999;
    max_diag = -999999;
    return;
  }
  if (x.extent(1) != n || x.extent(2) != n) {
    errl(1, ff("means_x22 ", name, ": matrix of order", x.extent(1), " for", n, " genotyped animals"));
    write_errlines(1, 1, true);
  }
  const int64_t k = std::min<int64_t>(n, 15);
  std::vector<double> corner(static_cast<size_t>(k * k));
  for (int64_t j = 0; j < k; ++j)
    for (int64_t i = 0; i < k; ++i) corner[static_cast<size_t>(i + j * k)] = x(i + 1, j + 1);
  mirror_lower(x);
  // per column, then combined in column order
  std::vector<double> soff(static_cast<size_t>(n)), lo(static_cast<size_t>(n)), hi(static_cast<size_t>(n)),
      diag(static_cast<size_t>(n));
  const double* a = x.data();
#pragma omp parallel for schedule(static)
  for (int64_t j = 0; j < n; ++j) {
    double s = 0, l = 999999, h = -999999;
    for (int64_t i = j + 1; i < n; ++i) {
      const double v = a[i + j * n];
      s += v;
      l = std::min(l, v);
      h = std::max(h, v);
    }
    soff[static_cast<size_t>(j)] = s;
    lo[static_cast<size_t>(j)] = l;
    hi[static_cast<size_t>(j)] = h;
    diag[static_cast<size_t>(j)] = a[j + j * n];
  }
  double l = 999999, h = -999999;
  for (int64_t j = 0; j < n; ++j) {
    l = std::min(l, lo[static_cast<size_t>(j)]);
    h = std::max(h, hi[static_cast<size_t>(j)]);
  }
  x22_means(name, n, corner, x22_sums_of(soff, diag, l, h), mean_all, mean_off, mean_diag, min_off, max_off,
            min_diag, max_diag);
}

void apy_transfer_line(int64_t nz, double sq) {
  if (options.details) screen() << ff("transfer apy", nz, sq, nz > 0 ? sq / static_cast<double>(nz) : 0.0) << '\n';
}

void pull_apyparts(std::string_view name, bool flag) {
  Parts x = name == "G" ? g_parts() : a_parts();
  if (name != "G" && name != "A") {
    screen() << "pull apyparts " << name << '\n';
    stoptavrin();
  }
  const int64_t n = singlestep.nanim22, c = singlestep.nanim33;
  if (!x.full.allocated() || x.full.extent(1) != n || x.full.extent(2) != n) {
    errl(1, ff("pull_apyparts ", name, ": the full matrix of order", n, " is not allocated"));
    write_errlines(1, 1, true);
  }
  alloc_parts(x, false);
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t i = 1; i <= c; ++i) x.core(i, j) = x.full(i, j);
  int64_t nz = 0;
  double sq = 0;
  for (int64_t k = c + 1; k <= n; ++k) {
    x.diag(k) = x.full(k, k);
    for (int64_t i = c + 1; i <= k; ++i) {
      const double v = x.full(i, k);
      if (v != 0) {
        ++nz;
        sq += v * v;
      }
    }
  }
  apy_transfer_line(nz, sq);
  x.full.clear();
}

bool g22_parts_from_counts() {
  const hhinverse_t& h = hhinverse;
  // G in APY parts alone: A22's inverse left to the reader, or A22 by
  // Colleau's method in APY parts too (not the base frequencies, which read
  // the counts as doubles)
  const bool parts_form = h.apy_form == "MISZTA2" || h.apy_form == "MISZTA3";
  const bool g_parts_only = a22inv_left_to_reader(h.how_a22, h.apy_form, h.how_houtput) ||
                            (h.how_a22 == "COLLEAU" && parts_form && h.how_center != "BASE");
  return options.hinvonly && !h.grm_only && !h.a22_only && !h.agamma_only && g_parts_only && !h.need_gmeans &&
         !h.scalegtoa22 && !h.check_h22 && !h.need_hdiag && !options.metafounder && pedigreelist.mf_gamma1 >= 0;
}

void calc_g22() {
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  const int32_t n = ss.nanim22;
  if (h.g22_done || n < 1) return;
  Mat<double>& m = mems.xmm2;
  Mat<uint8_t>& mb = mems.xcnt2;
  const bool bytes = mb.allocated();
  if (bytes && (mb.extent(1) != n || !g22_parts_from_counts()))
    stop_tag("calc_g22: marker counts as bytes for a G that is not formed in APY parts alone");
  if (!bytes && (!m.allocated() || m.extent(1) != n)) {
    errl(1, ff("calc_g22: no marker matrix for the", n, " genotyped animals"));
    write_errlines(1, 1, true);
  }
  center_marks();
  if (is_apy_form(h.apy_form) && h.apy_form != "MISZTAL" && h.a22_content == "A22" && h.a22.allocated())
    pull_apyparts("A", false);  // kept full for the base frequencies
  if (h.check_h22) h.need_gmeans = true;
  const double f = 1.0 / h.ss_denom;
  h.ss_denom = f;
  const bool apy = is_apy_form(h.apy_form);
  const bool keep_m = pedigreelist.mf_gamma1 < 0;  // Gamma still to be estimated from M
  if (!apy || h.need_gmeans) {
    alloc_g22(true);
    form_g22(m, f, h.g22);
    if (!keep_m && h.apy_form != "WOODBUR") m.clear();
    mirror_lower(h.g22);
    means_x22("g", h.gbar, h.ggbar, h.dgbar, h.g22min, h.g22max, h.dg22min, h.dg22max, h.g22);
    if (h.apy_form == "MISZTAL" && h.check_h22) nnz_noncore(h.g22);
    if (apy) pull_apyparts("G", false);
  } else {
    screen() << ff("Set up G for APY inversion ", h.apy_form) << '\n';
    ss.nanim44 = n - ss.nanim33;
    check_apy_partition();
    alloc_g22(false);
    if (bytes) {
      form_g22_apy_counts(mb, mems.xcnt2_tab, ss.nanim33, f, h.g22core, h.g22diag);
      mb.clear();
      std::vector<double>().swap(mems.xcnt2_tab);
    } else {
      form_g22_apy(m, ss.nanim33, f, h.g22core, h.g22diag);
      if (!keep_m) m.clear();
    }
  }
  errorlines.errmsg = "End: calculating GRM";
  timing(options.details);
  h.g22_done = true;
  screen() << ff("end calc g22", m.allocated()) << '\n';
}

void calc_halpha() {
  hhinverse_t& h = hhinverse;
  const double n = singlestep.nanim22;
  const double abar = h.a22bar, dabar = h.da22bar, gbar = h.gbar, dgbar = h.dgbar;
  const long code = std::lround(h.halpha);
  double alpha = h.halpha;
  if (code == -9 || code == -19 || code == -29) {
    double beta = 1;
    if (code == -19) {
      if (n < 2) {
        errl(1, ff("\"alpha\" code -19: one genotyped animal has no off-diagonal mean -> no beta"));
        write_errlines(1, 1, true);
      }
      const double oa = (n * abar - dabar) / (n - 1), og = (n * gbar - dgbar) / (n - 1);
      if (dgbar - og == 0) {
        errl(1, ff("\"alpha\" code -19: mean diagonal and off-diagonal element of G are equal", dgbar));
        errl(2, ff("... beta matching A22 is undefined"));
        write_errlines(1, 2, true);
      }
      beta = (dabar - oa) / (dgbar - og);
      alpha = dabar - beta * dgbar;
    } else {
      alpha = abar - gbar;
      if (code == -29) beta = 1 - alpha / 2;
    }
    h.halpha = alpha;
    h.hbeta = beta;
  }
  screen() << ff("halpha ", alpha, " gbar", gbar, " abar", abar) << '\n';
  h.halpha1 = alpha;
  if (alpha < 0) {
    errl(1, ff("correction factor \"alpha\" is negative", h.halpha));
    if (h.keep_alpha) {
      errl(2, ff("-> this might yield non-p.d. G or MME "));
    } else {
      errl(2, ff("-> set to zero "));
      h.halpha = 0;
    }
    errl(3, " ");
    write_errlines(1, 3, false);
  }
}

}  // namespace tvn
