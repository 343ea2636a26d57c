// The diagonal of H for every animal (method 3 of Legarra & Aguilar): G22(j,j)
// for a genotyped animal j, 1 + F_i + a_i' K a_i for a non-genotyped animal
// i, K = A22^-1 (G22 - A22) A22^-1, without forming A or K: per genotyped
// animal the column of A by pedigree passes and the column of K, spread
// back over the pedigree. In "AFTER" the columns of K come from the dense
// matrices of the H-inverse run, in "TLIKE" from the indirect operators.
// The passes of the columns of a block run side by side on the threads and
// their contributions are added in the order of the columns: the sums of
// one column after another on one thread.
// With metafounders the column of A takes Gamma between the passes; where
// Delta is tau G^-1 - omega A22^-1 (tau, omega not 1) or G is held only as
// its Woodbury inverse, G22 is the block of H itself, (tau G^-1 + (1 -
// omega) A22^-1)^-1; an H-inverse scaled for metafounders scales H back.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/a22indirect.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/hdiagonals.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

bool geno(int32_t t) { return t == 2 || t == 3; }

// The mode of the columns of K, kept between calls.
std::string how_mmatrix = "PART1";

// Columns of K formed together: by the indirect products in "INDIR" (at
// most kblock_indir within 256 MB of their work vectors, a multiple of
// kblock, so that the solves take the same panels of columns); at most,
// within 256 MB, by one matrix product in "PART1" (wide enough for tiles on
// every thread).
constexpr int64_t kblock = 64, kblock_indir = 2048, kblock_dense = 2048;
constexpr int64_t block_bytes = int64_t{1} << 28;

// The work data of one call.
struct HdiagWork {
  double fac2 = 0.5;              // share of the second parent (0.25 in a sire model)
  std::vector<double> hdia;       // (nanim) the result
  // per thread: the column of A of the current genotyped animal and a column
  // over the pedigree (0..nanim each; 0 an unknown parent)
  std::vector<std::vector<double>> acol, vcol;
  int32_t round = 1;              // columns side by side
  std::vector<double> prod;       // (nanim11 x round) their contributions
  std::vector<double> corr;       // (nanim11) a_i' K a_i
  Mat<double> xmmm;               // A22^-1 G22 - I ("PART1")
  Mat<double> gt;                 // G22 of H where it is not hhinverse.g22 ("AFTER")
  int32_t nmfou = 0;              // metafounders 1..nmfou, their relationships in gamma
  std::vector<double> gamma;      // (nmfou x nmfou, column-major)
  // plain copies of what every pass reads: the parents (0 unknown), the
  // inverse Mendelian-sampling variances, the types and running numbers
  std::vector<int32_t> sire, dam, type, eq;
  std::vector<double> nd;
};

// Parallel loops only over enough animals to pay for the threads (the same
// result either way: every iteration writes its own element).
constexpr int32_t par_min = 500000;

}  // namespace

void hdiag_checkopts() {
  const hhinverse_t& h = hhinverse;
  hhinverse.use_pardiso = true;
  mems.z13secnd = true;
  const bool tlike = h.how_hdiag == "TLIKE";
  bool refused = false;
  auto refuse = [&](bool cond, const std::string& msg) {
    if (!cond) return;
    errl(1, msg);
    write_errlines(1, 1, false);
    refused = true;
  };
  refuse(tlike && h.how_grm == "YANG", "Calculation of HDIAG not yet available for Yang form of GRM");
  refuse(tlike && h.halpha < -8, "Calculation of HDIAG needs \"alpha\" to be specified or zero");
  refuse(tlike && h.scalegtoa22 && h.haa == 0 && h.hbeta == 1,
         "Calculation of HDIAG needs \"alpha\" & \"beta\" (Christensen) to be specified ");
  refuse(tlike && (options.metafounder || pedigreelist.nmfou > 0), "Calculation of HDIAG: not tested for metafounders");
  refuse(is_apy_form(h.apy_form), "Calculation of HDIAG not available for APY form of G inverse");
  refuse(geneticgroups.ggphantoms, "Calculation of HDIAG not available for phantom parents in H inverse");
  // the indirect products give G, not the block (tau G^-1 + (1 - omega) A22^-1)^-1 of H
  refuse(tlike && (h.htau != 1 || h.homega != 1), "Calculation of HDIAG (TLIKE) not available for tau or omega other than 1");
  if (refused) tvn_notyet();
}

namespace {

// "AFTER": a full A22-inverse, both triangles, and G22 in both triangles.
Mat<double>& ensure_a22inv_leg() {
  hhinverse_t& h = hhinverse;
  Mat<double>* ai = nullptr;
  if (h.a22inv.allocated()) {
    mirror_lower(h.a22inv);
    ai = &h.a22inv;
  } else if (h.a22.allocated()) {
    if (h.a22_content != "INV") {
      invrt_x22(h.a22, 3, "a22", h.deta22);
      if (h.a22inv_out) write_x22(h.a22, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
      h.a22_content = "INV";
    }
    mirror_lower(h.a22);
    ai = &h.a22;
  } else if (h.how_a22 == "INDIREC" && h.apy_form == "WOODBUR") {
    // the epsilon form of the Woodbury inverse leaves it to Delta: made here, kept for Delta
    aa22inv_indirect();
    if (h.a22inv_out) write_x22(h.a22inv, 6, "a22inv", h.binfile_a22inv, h.nnz2, h.ff_a22inv);
    ai = &h.a22inv;
  } else {
    errl(1, ff("Routine \"HDIAG\" : no A22 or A22-Inverse"));
    errl(2, ff("this is not meant to happen - please report"));
    write_errlines(1, 2, true);
  }
  mirror_lower(h.g22);
  return *ai;
}

// "AFTER": the genotyped block of H, both triangles. hhinverse.g22 holds G22
// as the H-inverse uses it, in the Woodbury form its inverse; with tau or
// omega not 1 the block is (tau G^-1 + (1 - omega) A22^-1)^-1.
const Mat<double>& g22_of_h(HdiagWork& w, const Mat<double>& ainv) {
  const hhinverse_t& h = hhinverse;
  const bool wood = h.apy_form == "WOODBUR";
  if (!wood && h.htau == 1 && h.homega == 1) return h.g22;
  const int64_t n = singlestep.nanim22;
  alloc_or_stop("alloc XMMM", [&] {
    w.gt.clear();
    w.gt.alloc(n, n);
  });
  w.gt = h.g22;
  double logdet = 0;
  if (!wood) invrt_x22(w.gt, 3, "g22", logdet);
  double* g = w.gt.data();
  const double* a = ainv.data();
  const double tau = h.htau, c = 1 - h.homega;
#pragma omp parallel for schedule(static)
  for (int64_t j = 0; j < n; ++j)
    for (int64_t i = j; i < n; ++i) g[i + j * n] = tau * g[i + j * n] + c * a[i + j * n];
  invrt_x22(w.gt, 3, "g22", logdet);
  mirror_lower(w.gt);
  return w.gt;
}

// xmmm = Ainv G22 - I.
void build_mmatrix(HdiagWork& w, const Mat<double>& ainv, const Mat<double>& g22) {
  if (how_mmatrix != "PART1") return;
  const int64_t n = singlestep.nanim22;
  alloc_or_stop("alloc XMMM", [&] {
    w.xmmm.clear();
    w.xmmm.alloc(n, n);
  });
  gemm_tiled(false, false, n, n, n, 1.0, ainv.data(), n, g22.data(), n, 0.0, w.xmmm.data(), n);
  double* x = w.xmmm.data();
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) x[i + i * n] -= 1.0;
}

// The D of A = T D T' on v over the animals lo..hi: the Mendelian-sampling
// variances (1 over the stored inverses), Gamma on the block of the
// metafounders.
void apply_d(const HdiagWork& w, double* v, int32_t lo, int32_t hi) {
  const double* nd = w.nd.data();
  const int32_t m = w.nmfou, first = std::max(lo, m + 1);
  for (int32_t k = first; k <= hi; ++k)
    if (nd[k] != 1 && v[k] != 0) v[k] /= nd[k];
  if (m < 1) return;
  std::vector<double> t(static_cast<size_t>(m), 0.0);
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= m; ++i) t[static_cast<size_t>(i - 1)] += w.gamma[static_cast<size_t>((i - 1) + (j - 1) * m)] * v[j];
  for (int32_t i = 1; i <= m; ++i) v[i] = t[static_cast<size_t>(i - 1)];
}

// v (0..n) <- A v by the passes over all animals: upward (T'), the
// Mendelian-sampling variances (D), downward (T); zeros skipped.
void pedigree_passes(const HdiagWork& w, double* v, int32_t n) {
  const int32_t *s = w.sire.data(), *d = w.dam.data();
  for (int32_t k = n; k >= 1; --k) {
    if (v[k] == 0) continue;
    if (s[k] > 0) v[s[k]] += 0.5 * v[k];
    if (d[k] > 0) v[d[k]] += w.fac2 * v[k];
  }
  apply_d(w, v, 1, n);
  for (int32_t k = 1; k <= n; ++k) {
    if (v[s[k]] != 0) v[k] += 0.5 * v[s[k]];
    if (v[d[k]] != 0) v[k] += w.fac2 * v[d[k]];
  }
}

// The contribution of the genotyped animal e with the column mcol of K, on
// one thread with its work vectors a and v (0..n each): out (one per
// non-genotyped animal) = (A_{i,2} K)(j) A(i, e), 0 where the first is 0.
void hdiag_legarra(const HdiagWork& w, std::vector<double>& a, std::vector<double>& v, int32_t e, int32_t n,
                   const double* mcol, double* out) {
  const singlestep_t& ss = singlestep;
  const int32_t *s = w.sire.data(), *d = w.dam.data(), *type = w.type.data(), *eq = w.eq.data();
  double* x = a.data();
  std::fill(a.begin(), a.end(), 0.0);
  x[e] = 1;
  // a selfed animal's parent takes both shares
  if (s[e] > 0) x[s[e]] += 0.5;
  if (d[e] > 0) x[d[e]] += w.fac2;
  // the column of e: the upward pass from the older parent, the scaling
  // and the downward pass from the oldest ancestor reached
  int32_t lo = e;
  for (int32_t k = std::max(s[e], d[e]); k >= 1; --k) {
    if (x[k] == 0) continue;
    if (s[k] > 0) x[s[k]] += 0.5 * x[k];
    if (d[k] > 0) x[d[k]] += w.fac2 * x[k];
    lo = std::min({lo, s[k], d[k]});
  }
  // Gamma reaches every metafounder from the ones the upward pass reached
  lo = w.nmfou > 0 ? 1 : std::max(lo, 1);
  apply_d(w, x, lo, e);
  for (int32_t k = lo; k <= n; ++k) {
    if (x[s[k]] != 0) x[k] += 0.5 * x[s[k]];
    if (x[d[k]] != 0) x[k] += w.fac2 * x[d[k]];
  }
  // column j of K spread over the pedigree: (A_{i,2} K)(j) for every i
  double* y = v.data();
  std::fill(v.begin(), v.end(), 0.0);
  const int32_t n22 = ss.nanim22;
  for (int32_t k = 1; k <= n22; ++k) y[ss.jeqkk(k)] = mcol[k - 1];
  pedigree_passes(w, y, n);
  for (int32_t i = 1; i <= n; ++i)
    if (type[i] == 1) out[eq[i] - 1] = y[i] != 0 ? y[i] * x[i] : 0.0;
}

// The contributions of the genotyped running numbers j0 .. j0 + nb - 1, the
// columns of K at kcols (nanim22 apart): the columns side by side on the
// threads, added to corr column after column in the order of j, so that
// every sum is that of one column after another on one thread.
void hdiag_columns(HdiagWork& w, int32_t j0, int32_t nb, const double* kcols) {
  const singlestep_t& ss = singlestep;
  const int32_t n = numbers.nanim, n22 = ss.nanim22;
  const int64_t n11 = static_cast<int64_t>(w.corr.size());
  const int32_t r = w.round;
  for (int32_t b0 = 0; b0 < nb; b0 += r) {
    const int32_t m = std::min(r, nb - b0);
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t b = 0; b < m; ++b) {
      const auto t = static_cast<size_t>(omp_get_thread_num());
      const int32_t j = j0 + b0 + b;
      hdiag_legarra(w, w.acol[t], w.vcol[t], ss.jeqkk(j), n, kcols + static_cast<int64_t>(b0 + b) * n22,
                    w.prod.data() + static_cast<int64_t>(b) * n11);
    }
    double* c = w.corr.data();
    const double* p = w.prod.data();
#pragma omp parallel for schedule(static) if (n11 >= par_min / 8)
    for (int64_t i = 0; i < n11; ++i) {
      double x = c[i];
      for (int32_t b = 0; b < m; ++b) x += p[i + static_cast<int64_t>(b) * n11];
      c[i] = x;
    }
  }
}

void write_hdiags(const HdiagWork& w) {
  const singlestep_t& ss = singlestep;
  const pedigreelist_t& pl = pedigreelist;
  const std::string name = hdiags_filename(filenames.hinvfile2);
  filenames.fname22 = name;
  TextOut out(name);
  std::ostream& o = out;
  const FFormat line("(i7,i15,g18.8,i3,1x,l2)");
  const int32_t n = numbers.nanim;
  for (int32_t i = 1; i <= n; ++i)
    o << line.line({i, pl.idwec(i, 1), w.hdia[static_cast<size_t>(i - 1)], ss.itvec(i), bool(hdiagonals.mm(i))})
      << '\n';
  out.close();
  errl(1, f3("Output file with diagonal elements of H", dq(name)));
  errl(2, f3("Elements for non-genotyped ancestors calculated", "ALL"));
  errl(3, f3("Method 3 of Legarra & Aguilar: how_mmatrix", how_mmatrix));
  write_errlines(1, 3, false);
}

}  // namespace

void count_relatives(int32_t iped) {
  const singlestep_t& ss = singlestep;
  const pedigreelist_t& pl = pedigreelist;
  const int32_t n = numbers.nanim;
  Vec<logical>& mm = hdiagonals.mm;
  alloc_or_stop("allmmhd", [&] {
    mm.clear();
    mm.alloc_b(Bounds{0, n});
  });
  mm.fill(false);
  for (int32_t k = 1; k <= n; ++k)
    if (geno(ss.itvec(k))) mm(k) = true;
  for (int32_t k = n; k >= 1; --k) {
    if (!mm(k)) continue;
    const int32_t s = pl.jdwec(k, iped), d = pl.kdwec(k, iped);
    if (s > 0) mm(s) = true;
    if (d > 0) mm(d) = true;
  }
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t s = pl.jdwec(k, iped), d = pl.kdwec(k, iped);
    if ((s > 0 && mm(s)) || (d > 0 && mm(d))) mm(k) = true;
  }
  int32_t m = 0;
  for (int32_t k = 1; k <= n; ++k) m += mm(k) ? 1 : 0;
  mm(0) = false;
  hhinverse.nrelated = m;
  errl(1, f2("HDIAG: No. of animals in total", n));
  errl(2, f2("       No. of unrelated + ungenotyped animals", n - m));
  errl(3, f2("       No. of ungenotyped relatives", m - ss.nanim22));
  errl(4, f2("       No. genotyped animals ", ss.nanim22));
  write_errlines(1, 4, false);
  screen() << ff("end count_relatives", n - m, m) << '\n';
}

void get_g22dia(int32_t nmfou, std::span<double> d) {
  const hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  const Mat<double>& m = mems.xmm2;
  const int32_t n22 = ss.nanim22, p = mems.nsnp;
  const double f = h.hbeta * h.ss_denom;
  for (int32_t j = 1; j <= n22; ++j) {
    double s = 0;
    for (int32_t k = 1; k <= p; ++k) s += m(j, k) * m(j, k);
    d[static_cast<size_t>(j - 1)] = f * s;
  }
  // the rule of the G22 operator: epsilon whenever it is not 0, alpha when positive
  const double c = h.hepsil + (h.halpha > 0 ? h.halpha : 0.0);
  if (c != 0)
    for (double& x : d) x += c;
  if (h.hlambda < 1) {
    // the diagonal of A22, kept for the run: the column pass of each genotyped animal
    a22indirect_t& ai = a22indirect;
    if (!ai.a22dia_set || ai.a22dia.size() != n22) {
      alloc_or_stop("alla22dia", [&] {
        ai.a22dia.clear();
        ai.a22dia.alloc(n22);
      });
      calc_a22diag(nmfou, std::span<double>(ai.a22dia.data(), static_cast<size_t>(n22)));
      ai.a22dia_set = true;
    }
    for (int32_t j = 1; j <= n22; ++j)
      d[static_cast<size_t>(j - 1)] = h.hlambda * d[static_cast<size_t>(j - 1)] + (1 - h.hlambda) * ai.a22dia(j);
  }
}

void get_hdiag_leg() {
  hhinverse_t& h = hhinverse;
  const singlestep_t& ss = singlestep;
  nnrminverse_t& nr = nnrminverse;
  HdiagWork w;
  if (options.siremodel) w.fac2 = 0.25;
  h.nhdiag = -9;
  hdiag_checkopts();
  const int32_t n = numbers.nanim, n11 = std::max(ss.nanim11, 0), n22 = std::max(ss.nanim22, 0);
  alloc_or_stop("all mmhdia", [&] {
    w.hdia.assign(static_cast<size_t>(n), 0.0);
  });
  count_relatives(1);
  const bool tlike = h.how_hdiag == "TLIKE";
  // the dense mode is the one of "AFTER"
  how_mmatrix = tlike ? "INDIR" : "PART1";
  // the inbreeding coefficients of pedigree 1, computed here when the NRM
  // inverse was taken from its file; then the diagonal of the NRM inverse
  if (!nr.inbrset.allocated() || !nr.inbrset(1) || nr.inbreed.extent(1) < n) {
    bool done = false;
    alloc_or_stop("all nrmhdia", [&] {
      if (!nr.inbreed.allocated() || nr.inbreed.extent(1) < n) {
        nr.inbreed.clear();
        nr.inbreed.alloc(n, 1);
      }
      if (!nr.inbrset.allocated()) nr.inbrset.alloc(1);
      nr.nrmdiag.clear();
      nr.nrmdiag.alloc(n);
    });
    // with metafounders the diagonal of A takes Gamma
    if (options.metafounder && pedigreelist.nmfou > 0) inbreed_legarra(1, n, done);
    else inbreed_meuwissen(1, n, done);
    if (!done || !nr.inbrset(1)) {
      errl(1, ff("hdiag inbrd: the inbreeding coefficients of the pedigree are not available"));
      write_errlines(1, 1, true);
    }
  }
  load_nrmdiag();
  alloc_or_stop("all corr1", [&] {
    w.sire.assign(static_cast<size_t>(n) + 1, 0);
    w.dam.assign(static_cast<size_t>(n) + 1, 0);
    w.type.assign(static_cast<size_t>(n) + 1, 0);
    w.eq.assign(static_cast<size_t>(n) + 1, 0);
    w.nd.assign(static_cast<size_t>(n) + 1, 1.0);
  });
  if (options.metafounder && pedigreelist.nmfou > 0) {
    const pedigreelist_t& pl = pedigreelist;
    const int32_t m = pl.nmfou;
    w.nmfou = m;
    w.gamma.assign(static_cast<size_t>(m) * static_cast<size_t>(m), 0.0);
    if (m == 1 && !pl.mfgamma.allocated()) {
      w.gamma[0] = pl.mf_gamma1;
    } else {
      if (pl.mfgamma.extent(1) != m || pl.mfgamma.extent(2) != m) stop_tag("hdiag: Gamma");
      for (int32_t j = 1; j <= m; ++j)
        for (int32_t i = 1; i <= m; ++i) w.gamma[static_cast<size_t>((i - 1) + (j - 1) * m)] = pl.mfgamma(i, j);
    }
  }
  for (int32_t i = 1; i <= n; ++i) {
    w.sire[static_cast<size_t>(i)] = std::max(pedigreelist.jdwec(i, 1), 0);
    w.dam[static_cast<size_t>(i)] = std::max(pedigreelist.kdwec(i, 1), 0);
    w.type[static_cast<size_t>(i)] = ss.itvec(i);
    w.eq[static_cast<size_t>(i)] = ss.ieqkk(i);
    w.nd[static_cast<size_t>(i)] = nr.nrmdiag(i);
  }
  alloc_or_stop("all corr1", [&] {
    const int nt = std::max(omp_get_max_threads(), 1);
    w.acol.assign(static_cast<size_t>(nt), std::vector<double>(static_cast<size_t>(n) + 1, 0.0));
    w.vcol.assign(static_cast<size_t>(nt), std::vector<double>(static_cast<size_t>(n) + 1, 0.0));
    // as many columns as a block of K, within 256 MB of contributions
    const int64_t fit = block_bytes / 8 / std::max<int64_t>(n11, 1);
    w.round = static_cast<int32_t>(std::clamp<int64_t>(fit, std::min<int64_t>(2 * nt, kblock), kblock_dense));
    w.prod.assign(static_cast<size_t>(n11) * static_cast<size_t>(w.round), 0.0);
    w.corr.assign(static_cast<size_t>(n11), 0.0);
  });
  Mat<double>* ainv = nullptr;
  const Mat<double>* g22 = &h.g22;
  if (h.how_hdiag == "AFTER") {
    ainv = &ensure_a22inv_leg();
    g22 = &g22_of_h(w, *ainv);
    build_mmatrix(w, *ainv, *g22);
  } else if (tlike) {
    center_marks();
    h.ss_denom = 1 / h.ss_denom;
    setup_a22indirect();
  } else {
    screen() << ff("hdiag: unknown option ", padto(h.how_hdiag, 5)) << '\n';
    stoptavrin();
  }
  if (tlike) {
    Vec<double>& g = hdiagonals.g22dia;
    alloc_or_stop("allg22dia", [&] {
      g.clear();
      g.alloc(n22);
    });
    get_g22dia(pedigreelist.nmfou, std::span<double>(g.data(), static_cast<size_t>(n22)));
    // the columns of K in blocks, each by the indirect products: their work
    // vectors of the non-genotyped, the genotyped animals and the markers
    const int64_t per_column = 8 * (std::max<int64_t>(h.nanim11r, 0) + 4 * int64_t{n22} + mems.nsnp);
    const auto wide = static_cast<int32_t>(
        std::clamp<int64_t>(block_bytes / std::max<int64_t>(per_column, 1) / kblock * kblock, kblock, kblock_indir));
    std::vector<double> kb;
    alloc_or_stop("all corr1", [&] { kb.assign(static_cast<size_t>(n22) * static_cast<size_t>(std::min<int64_t>(wide, n22)), 0.0); });
    for (int32_t j0 = 1; j0 <= n22; j0 += wide) {
      const int32_t nb = std::min<int32_t>(wide, n22 - j0 + 1);
      std::fill(kb.begin(), kb.end(), 0.0);
      const auto at = [&](int32_t b) -> double& { return kb[static_cast<size_t>((j0 + b - 1) + static_cast<int64_t>(b) * n22)]; };
      for (int32_t b = 0; b < nb; ++b) {
        w.hdia[static_cast<size_t>(ss.jeqkk(j0 + b) - 1)] = g(j0 + b);
        at(b) = 1;
      }
      proc_a22x_block(true, j0, nb, kb.data());
      proc_g22x_block(nb, kb.data());
      for (int32_t b = 0; b < nb; ++b) at(b) -= 1;
      proc_a22x_block(false, j0, nb, kb.data());
      hdiag_columns(w, j0, nb, kb.data());
    }
    g.clear();
  } else {
    // the columns of K in blocks: K(:, block) = xmmm A22^-1(:, block)
    std::vector<double> kb;
    const auto wide = static_cast<int32_t>(std::clamp<int64_t>(block_bytes / 8 / std::max<int64_t>(n22, 1), kblock, kblock_dense));
    alloc_or_stop("alloc XMMM", [&] { kb.assign(static_cast<size_t>(n22) * static_cast<size_t>(std::min<int64_t>(wide, n22)), 0.0); });
    for (int32_t j0 = 1; j0 <= n22; j0 += wide) {
      const int32_t nb = std::min<int32_t>(wide, n22 - j0 + 1);
      gemm_tiled(false, false, n22, nb, n22, 1.0, w.xmmm.data(), n22, &(*ainv)(1, j0), n22, 0.0, kb.data(), n22);
      for (int32_t b = 0; b < nb; ++b) w.hdia[static_cast<size_t>(ss.jeqkk(j0 + b) - 1)] = (*g22)(j0 + b, j0 + b);
      hdiag_columns(w, j0, nb, kb.data());
    }
  }
  double* hd = w.hdia.data();
  const double* c = w.corr.data();
#pragma omp parallel for schedule(static)
  for (int32_t i = 1; i <= n; ++i)
    if (ss.itvec(i) == 1) hd[i - 1] = nr.inbreed(i, 1) + 1 + c[ss.ieqkk(i) - 1];
  // the H-inverse written is multiplied by the metafounder scale factor
  if (h.scale_agamma && h.meta_scale != 1.0) {
    const double f = 1 / h.meta_scale;
    for (double& x : w.hdia) x *= f;
  }
  w.gt.clear();
  write_hdiags(w);
  if (tlike) {
    // the run ends here: the pedigree summary gets its closing lines, as at
    // the end of every other H-inverse run
    constexpr int sumped_unit = 9;
    unit_open(sumped_unit, filenames.sumpedfile, true);
    write_tvnbottom(sumped_unit);
    tavrindone();
  }
  hdiagonals.mm.clear();
}

}  // namespace tvn
