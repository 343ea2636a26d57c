// The APY inverse of G or A22 from their parts (the core rows and the
// non-core diagonal), its part-stored file, and the APY approximation whose
// exact inverse it is.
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
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// Cholesky factor of the leading nc x nc block of a (leading dimension nc),
// lower triangle.
void core_factor(double* a, int32_t nc, std::string_view tag) {
  const size_t c = tag.find(": ");
  potrf_checked(a, nc, c != std::string_view::npos && c + 2 < tag.size() ? tag[c + 2] : ' ', true, tag);
}

void check_parts(const Mat<double>& core, const Vec<double>& diag, std::string_view tag) {
  const int64_t n = singlestep.nanim22, nc = singlestep.nanim33;
  if (core.extent(1) != nc || core.extent(2) != n || (n > nc && (diag.lbound() != nc + 1 || diag.ubound() != n)))
    stop_tag(std::string(tag) + " APY parts of other sizes");
}

// The animal of genotyped running number k in messages: its ID and running
// number in the pedigree list where there is one.
std::string animal_named(int32_t k) {
  const singlestep_t& ss = singlestep;
  int32_t a = 0;
  if (ss.jeqkk.allocated() && k <= ss.jeqkk.size()) {
    a = ss.jeqkk(k);
  } else if (ss.ieqkk.allocated() && ss.itvec.allocated()) {
    const int32_t n = std::min(ss.ieqkk.size(), ss.itvec.size());
    for (int32_t i = 1; i <= n && a == 0; ++i)
      if ((ss.itvec(i) == 2 || ss.itvec(i) == 3) && ss.ieqkk(i) == k) a = i;
  }
  const Vec<int32_t>& ids = pedigreelist.idvec;
  if (a >= 1 && ids.allocated() && a <= ids.size())
    return "animal ID " + std::to_string(ids(a)) + " (running no. " + std::to_string(a) + ", genotyped no. " +
           std::to_string(k) + ")";
  return "genotyped animal no. " + std::to_string(k);
}

// The approximation of the parts of name, written when asked.
void gapy_tilde(std::string_view name, std::string_view tag) {
  hhinverse_t& h = hhinverse;
  const char c = name.empty() ? ' ' : name[0];
  if (c != 'g' && c != 'a') stop_tag("gapy_tilde");
  const bool g = c == 'g';
  Mat<double> x;
  gapy_matrix(g ? h.g22 : h.a22, g ? h.g22core : h.a22core, g ? h.g22diag : h.a22diag, tag, x);
  const bool out = g ? h.g22_out : h.a22_out;
  if (out) write_x22(x, 3, g ? "q22" : "p22", h.binfile_g22, h.nnz1, h.ff_g22);
  const int64_t n = singlestep.nanim22, nc = singlestep.nanim33;
  double lo = 1e10, hi = -1e10;
  for (int64_t j = nc + 1; j <= n; ++j)
    for (int64_t i = j + 1; i <= n; ++i) {
      lo = std::min(lo, x(i, j));
      hi = std::max(hi, x(i, j));
    }
  if (out) {
    errl(1, "End: setting up & writing out " + dq(rtrim(h.ff_g22)));
    errl(2, ff("Range for off-diagonal elements for non-core block", lo, hi));
    write_errlines(1, 2, false);
  }
}

}  // namespace

void gapy_parts(Mat<double>& core, Vec<double>& diag, std::string_view tag, double* logdet, int64_t w_elements) {
  const int32_t n = singlestep.nanim22, nc = singlestep.nanim33;
  const int64_t nn = n - nc, ldc = nc;
  check_parts(core, diag, tag);
  double* k = core.data();
  core_factor(k, nc, tag);
  double ld = 0;
  for (int64_t i = 0; i < nc; ++i) ld += 2 * std::log(k[i + i * ldc]);
  potri_tiled(nc, k, nc);
  for (int64_t j = 0; j < nc; ++j)
    for (int64_t i = 0; i < j; ++i) k[i + j * ldc] = k[j + i * ldc];
  if (logdet) *logdet = ld;
  if (nn == 0) return;
  double* kcn = k + ldc * nc;
  // W = Gcc^-1 Gcn in blocks of non-core columns: the whole of W at most
  // sizes, at the largest the parts and one block in memory, the products
  // W Kcn' of the blocks summed apart and subtracted from Gcc^-1 at the end
  const int64_t wcols = std::min(nn, std::max<int64_t>(1, w_elements / std::max<int64_t>(ldc, 1)));
  const bool blocked = wcols < nn;
  std::vector<double> w, acc;
  alloc_or_stop("APY W", [&] {
    w.assign(static_cast<size_t>(nc * wcols), 0.0);
    if (blocked) acc.assign(static_cast<size_t>(nc * nc), 0.0);
  });
  for (int64_t b0 = 0; b0 < nn; b0 += wcols) {
    const int64_t bw = std::min(wcols, nn - b0);
    double* kb = kcn + b0 * ldc;
    gemm_tiled(false, false, nc, bw, nc, 1.0, k, ldc, kb, ldc, 0.0, w.data(), ldc);
    // m_j = d_j - g_jc Gcc^-1 g_cj, tested against d_j; a column each
    int64_t bad = -1;
#pragma omp parallel for schedule(static)
    for (int64_t jb = 0; jb < bw; ++jb) {
      const int64_t j = b0 + jb;
      const double* gc = kcn + j * ldc;
      double* wc = w.data() + jb * ldc;
      double s = 0;
      for (int64_t i = 0; i < nc; ++i) s += gc[i] * wc[i];
      const double dj = diag(nc + 1 + j), mj = dj - s;
      if (!(mj > numbers.zero * std::fabs(dj))) {
#pragma omp critical(apy_bad)
        if (bad < 0 || jb < bad) bad = jb;
        continue;
      }
      diag(nc + 1 + j) = 1.0 / mj;
      double* kc = kcn + j * ldc;
      for (int64_t i = 0; i < nc; ++i) kc[i] = -wc[i] / mj;
    }
    if (bad >= 0) {
      const auto j = static_cast<int32_t>(nc + 1 + b0 + bad);
      // recomputed for the message: the column was left as it was
      const double* gc = kb + bad * ldc;
      const double* wc = w.data() + bad * ldc;
      double s = 0;
      for (int64_t i = 0; i < nc; ++i) s += gc[i] * wc[i];
      errl(1, std::string(tag) + ": the conditional variance of a non-core animal given the core is not positive");
      errl(2, "... " + animal_named(j) + ": diagonal " + fmt_g(diag(j), 13, 6) + ", conditional variance " +
                  fmt_g(diag(j) - s, 13, 6));
      errl(3, "... its genotype may duplicate those of core animals; add epsilon to the diagonal of G");
      write_errlines(1, 3, true);
    }
    if (blocked) gemm_tiled(false, true, nc, nc, bw, 1.0, w.data(), ldc, kb, ldc, 1.0, acc.data(), ldc);
    else gemm_tiled(false, true, nc, nc, nn, -1.0, w.data(), ldc, kcn, ldc, 1.0, k, ldc);
  }
  // the log determinant of the matrix inverted: log det Gcc + sum ln m_j
  if (logdet)
    for (int64_t j = 0; j < nn; ++j) *logdet -= std::log(diag(nc + 1 + j));
  if (blocked)
    for (int64_t i = 0; i < nc * nc; ++i) k[i] -= acc[static_cast<size_t>(i)];
}

void gapy_matrix(const Mat<double>& full, const Mat<double>& core, const Vec<double>& diag,
                 std::string_view tag, Mat<double>& x) {
  const int64_t n = singlestep.nanim22, nc = singlestep.nanim33, nn = n - nc;
  const bool have_full = full.allocated() && full.extent(1) == n && full.extent(2) == n;
  if (!have_full) check_parts(core, diag, tag);
  alloc_named(x, "APY X", n, n);
  if (have_full) {
    std::copy(full.data(), full.data() + n * n, x.data());
  } else {
    for (int64_t j = 1; j <= n; ++j)
      for (int64_t i = 1; i <= nc; ++i) x(i, j) = core(i, j);
    for (int64_t j = 1; j <= nc; ++j)
      for (int64_t i = nc + 1; i <= n; ++i) x(i, j) = core(j, i);
  }
  if (nn == 0) return;
  // B = Gnc (L')^-1 for Gcc = L L', so that B B' = Gnc Gcc^-1 Gcn
  std::vector<double> l(static_cast<size_t>(nc * nc)), b(static_cast<size_t>(nn * nc));
  for (int64_t j = 0; j < nc; ++j)
    for (int64_t i = j; i < nc; ++i) l[static_cast<size_t>(i + j * nc)] = x(i + 1, j + 1);
  for (int64_t j = 0; j < nc; ++j)
    for (int64_t i = 0; i < nn; ++i) b[static_cast<size_t>(i + j * nn)] = x(nc + 1 + i, j + 1);
  const auto nci = static_cast<int32_t>(nc);
  core_factor(l.data(), nci, tag);
  trsm_rows_tiled(nn, nc, 1.0, l.data(), nc, b.data(), nn);
  double* xa = x.data();
  double* xnn = xa + nc + nc * n;
  std::vector<double> dg(static_cast<size_t>(nn));
  for (int64_t i = 0; i < nn; ++i) dg[static_cast<size_t>(i)] = have_full ? x(nc + 1 + i, nc + 1 + i) : diag(nc + 1 + i);
  syrk_tiled(false, nn, nc, 1.0, b.data(), nn, xnn, n);
  for (int64_t j = 0; j < nn; ++j) {
    xnn[j + j * n] = dg[static_cast<size_t>(j)];
    for (int64_t i = 0; i < j; ++i) xnn[i + j * n] = xnn[j + i * n];
  }
}

void invrt_g22apy(int namelen, std::string_view name, double& logdet) {
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  const std::string nm(name.substr(0, static_cast<size_t>(std::max(namelen, 0))));
  if (options.details) screen() << ff("Start building APY inverse ", nm, ss.nanim33) << '\n';
  if (ss.nanim33 < 1) {
    errl(1, ff("APY: No genotyped animals labeled as \"core\"", ss.nanim33));
    write_errlines(1, 1, true);
  }
  logdet = 0;
  ss.nanim44 = ss.nanim22 - ss.nanim33;
  const std::string tag = rtrim(("invAPY_G22: " + nm).substr(0, 20));
  const char c = nm.empty() ? ' ' : nm[0];
  if ((c == 'g' && h.g22_out) || (c == 'a' && h.a22_out) || h.check_h22) gapy_tilde(nm, tag);
  // the log determinant of H needs that of the matrix the APY inverse inverts
  if (c == 'g') gapy_parts(h.g22core, h.g22diag, tag, h.need_deth ? &logdet : nullptr);
  else if (c == 'a') gapy_parts(h.a22core, h.a22diag, tag);
}

void write_g22apy(const Mat<double>& core, const Vec<double>& diag, int namelen, std::string_view name,
                  bool binary, int64_t& nnz, std::string& fname) {
  (void)namelen;
  singlestep_t& ss = singlestep;
  const int32_t n = ss.nanim22, nc = ss.nanim33;
  check_parts(core, diag, "write_g22apy");
  const char c = name.empty() ? ' ' : name[0];
  fname = std::string(c == 'g' ? "GPY" : c == 'a' ? "APY" : "XPY") + "Inv" + (binary ? ".BIN" : ".dat");
  const Vec<int32_t>& jeq = ss.jeqkk;
  const bool ids = jeq.allocated() && jeq.size() >= n;
  // every entry in the file's order: the core block, the core by non-core
  // block, the non-core diagonal
  auto each = [&](auto&& put) {
    for (int32_t i = 1; i <= nc; ++i)
      for (int32_t j = i; j <= nc; ++j) put(i, j, core(j, i));
    for (int32_t col = nc + 1; col <= n; ++col)
      for (int32_t j = 1; j <= nc; ++j) put(j, col, core(j, col));
    for (int32_t i = nc + 1; i <= n; ++i) put(i, i, diag(i));
  };
  if (binary) {
    RecWriter w(fname, RecWriter::Mode::whole);
    each([&](int32_t i, int32_t j, double v) {
      if (v == 0) return;
      if (ids) w.put(i, j, v, jeq(i), jeq(j));
      else w.put(i, j, v);
    });
    w.close();
  } else {
    TextOut w(fname, OutMode::whole);
    std::ostream& o = w;
    each([&](int32_t i, int32_t j, double v) {
      if (v == 0) return;
      o << (ids ? ff(i, j, v, jeq(i), jeq(j)) : ff(i, j, v)) << '\n';
    });
    w.close();
  }
  ss.nanim44 = n - nc;
  const int64_t ncl = nc, nnl = n - nc;
  nnz = ncl * (ncl + 1) / 2 + ncl * nnl + nnl;
  errl(1, ff("File ", dq(fname), " written out:") + x22_count(nnz) + " non-zero elements (partstored)");
  write_errlines(1, 1, false);
}

}  // namespace tvn
