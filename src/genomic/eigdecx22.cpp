// All eigenvalues of a dense genotyped-block matrix (G or H22): rank, log
// determinant, extremes and condition number, the counts of leading
// eigenvalues explaining 95, 98 and 99 per cent of the trace, the eigenvalue
// table, the eigenvectors and the (generalised) inverse from them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "common/eigendec_lapack.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

// Fortran's g15.6: fixed form for magnitudes in [0.1, 10^6), else exponent.
std::string g15(double v) { return fmt_g(v, 15, 6); }

void write_evecs(const Mat<double>& v, int32_t n, bool binary) {
  // from the eigenvector of the largest eigenvalue down
  if (binary) {
    RecWriter w("GRMEVecs.BIN", RecWriter::Mode::whole);
    for (int32_t j = n; j >= 1; --j)
      w.put(std::span<const double>(v.data() + static_cast<int64_t>(j - 1) * n, static_cast<size_t>(n)));
    w.close();
    return;
  }
  TextOut out("GRMEVecs.dat", OutMode::whole);
  std::ostream& o = out;
  for (int32_t j = n; j >= 1; --j) {
    std::string line;
    for (int32_t i = 1; i <= n; ++i) line += ff(v(i, j));
    o << line << '\n';
  }
  out.close();
}

}  // namespace

void eigdec_x22(Mat<double>& x, int namelen, std::string_view name, int32_t& rank, double& logdet,
                double& emax, double& emin) {
  hhinverse_t& h = hhinverse;
  const int32_t n = singlestep.nanim22;
  const std::string nm(name.substr(0, static_cast<size_t>(std::max(namelen, 0))));
  logdet = 0;
  h.nnz2 = 0;
  rank = 0;
  if (n < 1) return;
  if (x.extent(1) != n || x.extent(2) != n) stop_tag("eigdec_x22: matrix of another order");
  // the eigenvectors and the inverse from them are those of G: the check of
  // H22 asks for its eigenvalues alone
  const bool vectors = nm == "g22" && !(h.how_eigs == "EIGONLY" && !h.g22inv_out);
  const int32_t ldv = vectors ? n : 1;
  if (!h.eigz2.allocated() || h.eigz2.size() != n) alloc_named(h.eigz2, "EIGZ", n);
  if (!h.v22.allocated() || h.v22.extent(1) != ldv || h.v22.extent(2) != n) alloc_named(h.v22, "V22", ldv, n);
  Vec<double>& e = h.eigz2;
  Mat<double>& v = h.v22;
  syevr_checked("eigdec_x22 " + nm, vectors, n, x.data(), n, 1e-12, e.data(), v.data(), ldv);
  emax = e(n);
  emin = e(1);
  errorlines.errmsg = "end eigendecomp. " + nm;
  timing(true);
  if (h.apy_form.substr(0, 4) == "MISZ") {
    for (int32_t k = 1; k <= n; ++k)
      if (e(k) > numbers.zero) ++rank;
    return;
  }
  std::string table;
  if (nm == "g22") table = "GRMEig.dat";
  else if (nm == "h22") table = "H^22Eig.dat";
  else stop_tag("eigdec_x22 " + nm);
  double trace = 0;
  for (int32_t k = 1; k <= n; ++k) trace += e(k);
  h.n95 = h.n98 = h.n99 = 0;
  {
    TextOut out(table, OutMode::whole);
    std::ostream& o = out;
    double cum = 0;
    for (int32_t k = n, count = 1; k >= 1; --k, ++count) {
      cum += e(k);
      const double pc = 100.0 / trace * cum;
      o << fmt_i(count, 6) << g15(e(k)) << g15(cum) << fmt_f(pc, 8, 2) << '\n';
      if (h.n95 == 0 && pc >= 95) h.n95 = count;
      if (h.n98 == 0 && pc >= 98) h.n98 = count;
      if (h.n99 == 0 && pc >= 99) h.n99 = count;
      if (e(k) > 1e-12) {
        ++rank;
        logdet += std::log(e(k));
      }
    }
    out.close();
  }
  h.eigtop_g22 = e(n);
  h.eigbot_g22 = e(1);
  if (rank < n) {
    errl(1, ff(nm == "g22" ? "GRM" : "H^22", " is not safely positive definite: no. of eigenvalues > 10^{-12} is", rank));
    write_errlines(1, 1, false);
    h.condno_g22 = 0;
  } else {
    h.condno_g22 = h.eigtop_g22 / h.eigbot_g22;
  }
  if (!vectors) return;
  if (h.how_eigs == "EIGVECS") write_evecs(v, n, h.binfile_evecs);
  if (h.g22inv_out) {
    const int64_t nn = n;
    for (int32_t k = n; k >= 1; --k) {
      double* col = v.data() + (k - 1) * nn;
      if (e(k) >= 1e-12) {
        const double s = 1.0 / std::sqrt(e(k));
        for (int64_t i = 0; i < nn; ++i) col[i] *= s;
      } else {
        std::fill(col, col + nn, 0.0);
      }
    }
    syrk_tiled(false, n, n, 1.0, v.data(), n, x.data(), n);
    write_x22(x, 6, "g22inv", h.binfile_g22inv, h.nnz2, h.ff_g22inv);
    errorlines.errmsg = "end inverting " + nm;
    timing(true);
  }
  h.v22.clear();
}

}  // namespace tvn
