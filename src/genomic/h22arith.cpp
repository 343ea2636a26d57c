// The genomic block of the H-inverse, Delta = tau G^-1 - omega A22^-1: A22
// where the modifications of G need it, the modifications of G (scaled to
// A22 or beta G + alpha J, epsilon I, the blend with A22), the inversions,
// omega and the subtraction; the all-genotyped shortcut and the check of
// H22.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/geneticgroups.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/pivots.h"
#include "common/numbers.h"
#include "common/pedigreelist.h"
#include "common/options.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

bool apy_parts(const Mat<double>& core) { return core.allocated(); }

void scale_all(Mat<double>& x, double f) {
  for (double& v : x) v *= f;
}
void scale_all(Vec<double>& x, double f) {
  for (double& v : x) v *= f;
}

[[noreturn]] void internal_stop(const std::string& what) {
  errl(1, ff("Internal error in the genomic block of the H-inverse: ", what));
  write_errlines(1, 1, true);
  throw tavrin_exit{1};  // not reached
}

// The APY inverse of parts core (nc x n) and diag (nc+1..n) expanded into
// the full x (n x n): the core rows, their mirror below the core, the
// non-core block diagonal.
void expand_apy(const Mat<double>& core, const Vec<double>& diag, Mat<double>& x) {
  const int64_t n = singlestep.nanim22, nc = singlestep.nanim33;
  x.fill(0.0);
  for (int64_t j = 1; j <= n; ++j)
    for (int64_t i = 1; i <= nc; ++i) x(i, j) = core(i, j);
  for (int64_t k = 1; k <= nc; ++k)
    for (int64_t i = nc + 1; i <= n; ++i) x(i, k) = core(k, i);
  for (int64_t k = nc + 1; k <= n; ++k) x(k, k) = diag(k);
}

// The APY parts of G (g) or A22 into their full matrix, the parts released.
void parts_to_full(bool g) {
  hhinverse_t& h = hhinverse;
  Mat<double>& core = g ? h.g22core : h.a22core;
  Vec<double>& diag = g ? h.g22diag : h.a22diag;
  Mat<double>& full = g ? h.g22 : h.a22;
  if (g) alloc_g22(true);
  else alloc_a22(true);
  expand_apy(core, diag, full);
  core.clear();
  diag.clear();
}

void scale_parts(Mat<double>& core, Vec<double>& diag, double f) {
  scale_all(core, f);
  scale_all(diag, f);
}

// The APY parts of the inverse of G ("g22inv") or A22 ("a22inv") to their
// file.
void apy_write(bool g) {
  hhinverse_t& h = hhinverse;
  if (g) write_g22apy(h.g22core, h.g22diag, 6, "g22inv", h.binfile_g22inv, h.nnz2, h.ff_g22inv);
  else write_g22apy(h.a22core, h.a22diag, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
}

// A22-inverse in hhinverse.a22inv for "INDIREC" when the driver left none
// (the Woodbury epsilon form, the encapsulated groups where A22 is needed).
void ensure_a22inv() {
  hhinverse_t& h = hhinverse;
  if (h.a22inv_set && h.a22inv.allocated()) return;
  aa22inv_indirect();
  if (h.a22inv_out) write_x22(h.a22inv, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
}

// Step 1 of h22_arithm: A22 from its inverse where the modifications need it.
void a22_from_inverse() {
  hhinverse_t& h = hhinverse;
  const long code = std::lround(h.halpha);
  const bool need = code == -9 || code == -19 || code == -29 || h.scalegtoa22 || h.hlambda < 1 || h.a22_out ||
                    geneticgroups.upg_a22;
  if (!need || (h.a22.allocated() && h.a22_content == "A22")) return;
  ensure_a22inv();
  alloc_a22(true);
  h.a22 = h.a22inv;
  invrt_x22(h.a22, 3, "a22", h.deta22);
  mirror_lower(h.a22);  // the APY blend reads the core rows across both triangles
  means_x22("a", h.a22bar, h.aa22bar, h.da22bar, h.a22min, h.a22max, h.da22min, h.da22max, h.a22);
  if (h.a22_out) write_x22(h.a22, 3, "a22", h.binfile_a22, h.nnz1, h.ff_a22);
  h.a22_content = "A22";
}

}  // namespace

// ------------------------------------------------------------ the modifications of G

void scale_gtoa22() {
  hhinverse_t& h = hhinverse;
  if (h.dgbar == h.gbar) {
    errl(1, ff("Scaling G to A22: the mean diagonal of G equals its overall mean", h.dgbar));
    errl(2, ff("... no scaling factor beta can match A22"));
    write_errlines(1, 2, true);
  }
  const double beta = (h.da22bar - h.a22bar) / (h.dgbar - h.gbar);
  const double alpha = h.da22bar - beta * h.dgbar;
  h.hbeta = beta;
  h.haa = alpha;
  auto f = [&](double& v) { v = beta * v + alpha; };
  if (apy_parts(h.g22core)) {
    std::for_each(h.g22core.begin(), h.g22core.end(), f);
    std::for_each(h.g22diag.begin(), h.g22diag.end(), f);
  } else {
    std::for_each(h.g22.begin(), h.g22.end(), f);
  }
}

void g22_add_lambda22() {
  hhinverse_t& h = hhinverse;
  const double lam = h.hlambda;
  if (lam == 1) return;
  const int64_t n = singlestep.nanim22, nc = singlestep.nanim33;
  const bool gparts = apy_parts(h.g22core), aparts = apy_parts(h.a22core);
  if (!aparts && !h.a22.allocated()) internal_stop("the blend of G with A22 needs A22, which is not held");
  if (!gparts && !h.g22.allocated()) internal_stop("the blend of G with A22 needs G, which is not held");
  if (!aparts && (h.a22.extent(1) != n || h.a22.extent(2) != n)) internal_stop("A22 of another order");
  const double w = 1 - lam;
  if (gparts && aparts) {
    if (lam == 0) {
      h.g22core = h.a22core;
      h.g22diag = h.a22diag;
      return;
    }
    for (int64_t j = 1; j <= n; ++j)
      for (int64_t i = 1; i <= nc; ++i) h.g22core(i, j) = lam * h.g22core(i, j) + w * h.a22core(i, j);
    for (int64_t k = nc + 1; k <= n; ++k) h.g22diag(k) = lam * h.g22diag(k) + w * h.a22diag(k);
    return;
  }
  if (gparts) {
    if (lam == 0) mirror_lower(h.a22);
    for (int64_t j = 1; j <= n; ++j)
      for (int64_t i = 1; i <= nc; ++i)
        h.g22core(i, j) = lam == 0 ? h.a22(i, j) : lam * h.g22core(i, j) + w * h.a22(i, j);
    for (int64_t k = nc + 1; k <= n; ++k) h.g22diag(k) = lam == 0 ? h.a22(k, k) : lam * h.g22diag(k) + w * h.a22(k, k);
    return;
  }
  if (lam == 0) {
    h.g22 = h.a22;
    return;
  }
  double* g = h.g22.data();
  const double* a = h.a22.data();
  // the lower triangle by columns, each column on one thread
#pragma omp parallel for schedule(static)
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = j; i < n; ++i) {
      const double x = a[i + j * n];
      g[i + j * n] = x != 0 ? lam * g[i + j * n] + w * x : lam * g[i + j * n];
    }
}

void g22_plusj() {
  hhinverse_t& h = hhinverse;
  if (h.halpha < 0) calc_halpha();
  const double alpha = h.halpha, beta = h.hbeta;
  if (apy_parts(h.g22core)) {
    if (beta != 1) scale_parts(h.g22core, h.g22diag, beta);
    if (alpha == 0) return;
    for (double& v : h.g22core) v += alpha;
    for (double& v : h.g22diag) v += alpha;
  } else {
    if (beta != 1) scale_all(h.g22, beta);
    if (alpha == 0) return;
    for (double& v : h.g22) v += alpha;
    if (options.details) {
      const int64_t k = std::min<int64_t>(h.g22.extent(1), 15);
      for (int64_t i = 1; i <= k; ++i) {
        std::string l = ff("g22", static_cast<int32_t>(i));
        for (int64_t j = 1; j <= k; ++j) l += fmt_g(h.g22(i, j), 10, 3);
        screen() << l << '\n';
      }
    }
  }
  if (options.details) screen() << ff("added alpha J to G22 for alpha =", alpha, " beta =", beta) << '\n';
}

void modify_g22raw() {
  hhinverse_t& h = hhinverse;
  const int64_t n = singlestep.nanim22, nc = singlestep.nanim33;
  const bool parts = apy_parts(h.g22core);
  bool modified = false;
  // 1: scaling before the blend
  if (h.scalegtoa22) {
    if (geneticgroups.gengroups && options.pexil) {
      screen() << "NO align_gtoa22 - insert below & recompile" << '\n';
      stoptavrin();
    }
    scale_gtoa22();
    modified = true;
  } else if (h.halpha == -19 || (h.halpha != 0 && h.prelambda) || (h.halpha == 0 && h.hbeta != 1)) {
    g22_plusj();
    modified = true;
  }
  // 2: epsilon on the diagonal
  if (h.hepsil != 0) {
    if (parts) {
      for (int64_t i = 1; i <= nc; ++i) h.g22core(i, i) += h.hepsil;
      for (double& v : h.g22diag) v += h.hepsil;
    } else {
      for (int64_t i = 1; i <= n; ++i) h.g22(i, i) += h.hepsil;
    }
    modified = true;
  }
  // 3: the blend
  if (h.hlambda < 1) {
    g22_add_lambda22();
    modified = true;
  }
  // 4: alpha after the blend is not built
  if (h.halpha != 0 && !h.prelambda) {
    g22_plusj();
    refuse_postlambda_alpha();
  }
  // 5-6: the modified G and its eigenvalues (full G only: refused in APY forms)
  if (h.g22_out) {
    if (modified) {
      write_xx22(h.g22, 6, "GRMmod", h.binfile_g22, h.nnz1, h.ff_g22);
    } else {
      errl(1, ff("no modification(s) of \"raw\" GRM - GRMmod not written to file"));
      write_errlines(1, 1, false);
    }
  }
  if (h.g22eig_out) {
    alloc_or_stop("allh22", [&] {
      h.h22.clear();
      h.h22.alloc(n, n);
    });
    h.h22 = h.g22;
    double logdet = 0, emax = 0, emin = 0;
    eigdec_x22(h.h22, 3, "g22", h.nrank, logdet, emax, emin);
    h.eigtop_g22 = emax;
    h.eigbot_g22 = emin;
    h.condno_g22 = emin > 0 ? emax / emin : 0;
    screen() << ff("GRM: cond no.", h.condno_g22, h.eigtop_g22, h.eigbot_g22) << '\n';
    h.h22.clear();
  }
  // 7: the diagonal of H from the modified G
  if (h.need_hdiag && h.how_hdiag == "AFTER") get_hdiag_leg();
  // 8: the inversion
  if (parts) {
    invrt_g22apy(3, "g22", h.detg22);
    if (h.g22inv_out) apy_write(true);
    if (h.htau != 1) scale_parts(h.g22core, h.g22diag, h.htau);
    if (h.apy_form == "MISZTAL" || h.apy_form == "MISZTA4") parts_to_full(true);
  } else {
    invrt_x22(h.g22, 3, "g22", h.detg22);
    if (h.g22inv_out) write_x22(h.g22, 6, "g22inv", h.binfile_g22inv, h.nnz2, h.ff_g22inv);
    if (h.htau != 1) scale_all(h.g22, h.htau);
  }
}

// ------------------------------------------------------------ Delta

void refuse_postlambda_alpha() {
  const hhinverse_t& h = hhinverse;
  errl(1, ff("HINV: alpha added after the blend of G with A22 (\"POSTLAMBDA\" in \"HinvOverride\") is not available"));
  errl(2, ff("... alpha =", h.halpha, "  lambda =", h.hlambda));
  errl(3, ff("... remove the \"POSTLAMBDA\" line of \"HinvOverride\" (alpha is then added before the blend),"));
  errl(4, ff("    or set alpha to 0"));
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

void h22_arithm() {
  hhinverse_t& h = hhinverse;
  const int64_t n = singlestep.nanim22;
  const bool wood = h.apy_form == "WOODBUR";
  // 1: A22 from A22-inverse
  const bool left = a22inv_left_to_reader(h.how_a22, h.apy_form, h.how_houtput);
  if (h.how_a22 == "INDIREC" && !wood && !left) a22_from_inverse();
  // 2: the G-inverse scaled by tau
  if (wood) {
    g22inv_wood(3, "g22", h.detg22);
    // the diagonal of H from the G-inverse, before tau scales it
    if (h.need_hdiag && h.how_hdiag == "AFTER") get_hdiag_leg();
    write_x22(h.g22, 6, "g22inv", h.binfile_g22inv, h.nnz2, h.ff_g22inv);
    if (h.htau != 1) scale_all(h.g22, h.htau);
  } else {
    modify_g22raw();
  }
  // 3: A22-inverse, omega and the subtraction
  if (h.how_a22 == "COLLEAU") {
    if (h.a22_content == "A22") {
      if (apy_parts(h.a22core)) {
        invrt_g22apy(3, "a22", h.deta22);
        if (h.a22inv_out) apy_write(false);
        if (h.apy_form != "MISZTA4") {
          if (geneticgroups.ggphantoms && geneticgroups.upg_a22) {
            screen() << "-Q2 A22^{-1} with MISTA3" << '\n';
            tvn_notyet();
          }
          if (geneticgroups.ggphantoms) internal_stop("phantom groups with Delta in APY parts");
          if (!apy_parts(h.g22core)) internal_stop("A22 in APY parts, G-inverse full");
          if (h.homega != 1) scale_parts(h.a22core, h.a22diag, h.homega);
          for (int64_t j = 1; j <= n; ++j)
            for (int64_t i = 1; i <= h.g22core.extent(1); ++i) h.g22core(i, j) -= h.a22core(i, j);
          for (int64_t k = h.g22diag.lbound(); k <= h.g22diag.ubound(); ++k) h.g22diag(k) -= h.a22diag(k);
          h.a22core.clear();
          h.a22diag.clear();
          return;
        }
        parts_to_full(false);
      } else {
        invrt_x22(h.a22, 3, "a22", h.deta22);
        if (h.a22inv_out) write_x22(h.a22, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
      }
      h.a22_content = "INV";
    } else if (h.a22_content != "INV") {
      internal_stop("\"COLLEAU\" without A22 or its inverse (a22_content " + h.a22_content + ")");
    }
    deth_g22term(h.a22);
    if (h.homega != 1) scale_all(h.a22, h.homega);
    g22minusa22(h.a22);
    h.a22.clear();
    h.a22_content = "XXX";
  } else if (h.how_a22 == "INDIREC") {
    // tau G^-1 in its parts: omega A22^-1 is the reader's
    if (left) return;
    if (apy_parts(h.g22core)) internal_stop("\"INDIREC\" with the G-inverse in APY parts");
    h.a22.clear();
    h.a22_content = "XXX";
    if (geneticgroups.ggphantoms && geneticgroups.upg_caps) {
      // the encapsulated form fills it
      if (!h.a22inv.allocated() || h.a22inv.extent(1) != n)
        alloc_reported("A22INV", n, n, [&] {
          h.a22inv.clear();
          h.a22inv.alloc(n, n);
        });
    } else {
      ensure_a22inv();
    }
    deth_g22term(h.a22inv);
    if (h.homega != 1) scale_all(h.a22inv, h.homega);
    g22minusa22(h.a22inv);
    h.a22inv.clear();
    h.a22inv_set = false;
  } else {
    internal_stop("how_a22 " + h.how_a22);
  }
}

// ------------------------------------------------------------ the shortcut and the check

void g22_arithm() {
  hhinverse_t& h = hhinverse;
  const char* fail = h.hepsil <= 0            ? "g22_arithm: epsilon must be > 0.d0"
                     : h.halpha != 0          ? "g22_arithm: alpha must be == 0.d0"
                     : h.hbeta != 1           ? "g22_arithm: beta must be == 1.d0"
                     : h.htau != 1            ? "g22_arithm: tau must be == 1.d0"
                     : h.homega != 1          ? "g22_arithm: omega must be == 1.d0"
                     : h.apy_form == "WOODBUR" ? "g22_arithm: wodbury inverse not implemented"
                     : is_apy_form(h.apy_form) ? "g22_arithm: APY forms not implemented (the shortcut needs G in full)"
                                               : nullptr;
  if (fail) {
    errl(1, ff(fail));
    write_errlines(1, 1, true);
  }
  const int32_t n = singlestep.nanim22;
  if (!h.g22.allocated() || h.g22.extent(1) != n) internal_stop("the shortcut needs G in full");
  for (int32_t i = 1; i <= n; ++i) h.g22(i, i) += h.hepsil;
  invrt_x22(h.g22, 3, "g22", h.detg22);
  mirror_lower(h.g22);
  // record 1 ends with the fingerprint of the animals by row, as the codes
  // file of the run lists them (a later run uses the file only for them),
  // and the digest of the rows, which the readers check
  const pedigreelist_t& pl = pedigreelist;
  std::vector<int32_t> ids(static_cast<size_t>(std::max(numbers.nanim, 0)));
  for (int32_t k = 1; k <= numbers.nanim; ++k) ids[static_cast<size_t>(k - 1)] = pl.idwec(k, 1);
  const uint64_t fp = codes_fingerprint(ids.data(), static_cast<int64_t>(ids.size()));
  RecWriter w(fullgrminv_file, RecWriter::Mode::whole);
  w.put_digested_first(h.detg22, n, h.hepsil, static_cast<int64_t>(fp));
  for (int32_t i = 1; i <= n; ++i) w.write(&h.g22(i, i), sizeof(double) * static_cast<size_t>(n - i + 1));
  w.close();
}

void check_delta22() {
  const hhinverse_t& h = hhinverse;
  const int32_t n = singlestep.nanim22;
  Mat<double> x;
  alloc_reported("H22", n, n, [&] { x.alloc(n, n); });
  if (h.g22.allocated()) {
    x = h.g22;
  } else {
    expand_apy(h.g22core, h.g22diag, x);
  }
  if (h.h22eig) {
    int32_t r = 0;
    double logdet = 0, emax = 0, emin = 0;
    eigdec_x22(x, 3, "h22", r, logdet, emax, emin);
    if (r == n) {
      errl(1, f1("Submatrix H^22 is p.d.", emin, emax));
      write_errlines(1, 1, false);
    } else {
      errl(1, f0("Matrix H^22 is not safely positive definite", ""));
      errl(2, fformat("(1x,a,t52,'=',(t53,5i13))", {"No of eigenvalues > \"zero\"", r, n}));
      errl(3, f1("Minimum and maximum eigenvalues", emin, emax));
      errl(4, f0("-> this is likely to cause problems in a SS-GBLUP analysis", ""));
      write_errlines(1, 4, false);
      programmed_pause();
    }
    return;
  }
  int info = 0;
  std::vector<double> d(static_cast<size_t>(std::max(n, 0)));
  for (int32_t i = 1; i <= n; ++i) d[static_cast<size_t>(i - 1)] = x(i, i);
  {
    blas_one_thread one;
    dpotrf_("L", &n, x.data(), &n, &info, 1);
  }
  // a pivot at rounding level of its diagonal element counts as a failure
  const double tol = pivot_tolerance(n);
  int32_t tiny = 0;
  for (int32_t i = 1; info == 0 && tiny == 0 && i <= n; ++i)
    if (!pivot_safe(x(i, i), d[static_cast<size_t>(i - 1)], tol)) tiny = i;
  if (info == 0 && tiny == 0) {
    errl(1, fformat("(1x,a,t52,'=')", {"Submatrix H^22 is p.d."}));
    write_errlines(1, 1, false);
  } else {
    errl(1, ff("Matrix H^22 is not safely positive definite"));
    errl(2, info != 0 ? ff("Cholesky factorisation failed at row ", info, " of", n)
                      : ff("Cholesky factorisation: the pivot of row ", tiny, " of", n, " is at rounding level"));
    write_errlines(1, 2, false);
  }
}

}  // namespace tvn
