// SNP effects back-solved from the breeding values of the genotyped animals
// after an analysis whose animal effect has a genomic inverse: h = f z' Gamma
// u-hat per SNP and trait, its variance from the genetic variance and the
// block of the inverse coefficient matrix of the genotyped animals, the
// test and the "EMMAX" value, into "BackSoln_SNPeffects.dat".
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/levels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/named_alloc.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/s1stepbacksol.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/times.h"
#include "common/wholefile.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"
#include "snp/backsolve.h"
#include "snp/snp.h"
#include "snp/snpstat.h"

namespace tvn {

namespace {

// SNP columns per product: a panel is one BLAS call in one thread, so that
// every column's result is the same for any thread count.
constexpr int64_t panel = 128;
constexpr int64_t progress_block = 8192;  // SNPs between progress checks

// fn(first column, columns, scratch) for the panels of columns a0..a1 on the
// threads of the run.
template <class F>
void on_panels(int64_t a0, int64_t a1, F&& fn) {
  // Rounds up to whole panels: columns 1 to 300 give (299 + 128) / 128 = 3 panels of 128, 128 and
  // 44 columns.
  const int64_t np = (a1 - a0 + panel) / panel;
#pragma omp parallel if (np > 1)
  {
    // Declared inside the parallel region so that it covers the BLAS calls of every thread in the
    // team. The scratch vector is likewise private to a thread and reused from panel to panel, so
    // fn has to set its contents itself.
    const blas_one_thread one;
    std::vector<double> scratch;
#pragma omp for schedule(dynamic, 1)
    for (int64_t p = 0; p < np; ++p) {
      const int64_t p0 = a0 + p * panel;
      fn(p0, std::min(panel, a1 - p0 + 1), scratch);
    }
  }
}
constexpr const char* fmt14 = "(i10,i6,2g14.6,3f14.8,g15.6)";

// The back-solving was asked for and gives no result: the reason, then
// the stop (the solution files of the analysis are written before).
[[noreturn]] void refuse(std::string_view a, std::string_view b) {
  errl(1, a);
  errl(2, b);
  write_errlines(1, 2, true);
  // Keeps the promise of [[noreturn]] to the compiler, since write_errlines is an ordinary call
  // that could return as far as the language knows.
  throw tavrin_exit{1};  // not reached
}

void say(std::string_view a, std::string_view b = {}) {
  errl(1, a);
  if (b.empty()) {
    write_errlines(1, 1, false);
  } else {
    errl(2, b);
    write_errlines(1, 2, false);
  }
}

struct clock_t0 {
  // Taken when the object is created and not reset by line(), so the printed times are cumulative
  // and not per stage.
  int64_t c0 = clock_count();
  void line(std::string_view text) const {
    const double secs = static_cast<double>(clock_count() - c0) / static_cast<double>(times.rate);
    errl(1, ff(padto(text, text.size() <= 11 ? 11 : 27), "  sys-time", fmt_f(secs, 18, 1)));
    write_errlines(1, 1, false);
  }
};

// "at SNP" after each multiple of the progress interval within a block.
void progress(int64_t b0, int64_t nb) {
  const int64_t every = s1stepbacksol.prnsnp, done = b0 + nb - 1;
  // Starts at the first multiple not below b0. With an interval of 5000 and the block 8193 to
  // 16384, k starts at 8192 / 5000 + 1 = 2, which prints 10000 and 15000. The interval must be
  // positive because it is a divisor.
  for (int64_t k = (b0 - 1) / every + 1; k * every <= done; ++k) screen() << ff("at SNP", fmt_i(k * every, 15)) << '\n';
}

bool yang() { return hhinverse.how_grm == "YANG   " || rtrim(hhinverse.how_grm) == "YANG"; }

// Header of the file: the eight words at their columns.
std::string header_line() {
  static constexpr std::pair<int, const char*> words[] = {{5, "SNPNo."}, {12, "Trait"},    {20, "Solution"},
                                                          {34, "S.Error"}, {52, "Ratio"},  {65, "p-value"},
                                                          {77, "-log10(p)"}, {92, "EMMAX"}};
  std::string s;
  for (const auto& [col, w] : words) {
    // Pads to the column before the word, so col counts from 1. Since resize can also shorten the
    // string, the words must stay in ascending column order and must not overlap.
    s.resize(static_cast<size_t>(col - 1), ' ');
    s += w;
  }
  return s;
}

// Replaces the lower triangle of g by its Cholesky factor and leaves the strict upper triangle as
// it was, so afterwards g is no full matrix. A matrix of order 0 is passed over. An empty tag
// reports the LAPACK code through lapack_rank; otherwise the tag names the stop.
void cholesky_or_stop(Mat<double>& g, std::string_view tag) {
  const int n = static_cast<int>(g.extent(1));
  int info = 0;
  const blas_one_thread one;
  if (n > 0) dpotrf_("L", &n, g.data(), &n, &info, 1);
  if (info != 0) {
    if (tag.empty()) lapack_rank(info, 6, "SSGWAS", 6, "DPOTRF", false);
    stop_tag(tag);
  }
}

// Expects the factor left by cholesky_or_stop, not the matrix itself. Just the lower triangle of
// the inverse is filled; a caller that needs the full matrix has to mirror it.
void inverse_from_cholesky(Mat<double>& g) {
  const int n = static_cast<int>(g.extent(1));
  int info = 0;
  const blas_one_thread one;
  if (n > 0) dpotri_("L", &n, g.data(), &n, &info, 1);
  if (info != 0) lapack_rank(info, 6, "SSGWAS", 6, "DPOTRI", false);
}

// G <- G + Q2 Q2' on the lower triangle.
void add_qq(Mat<double>& g) {
  const int32_t n = singlestep.nanim22, ng = geneticgroups.nggroups;
  // qqq is stored groups by animals, so element (i,j) gains the sum over groups of the two
  // animals' columns. The upper triangle is not updated, which suffices for the factorisation that
  // follows.
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) {
      double s = 0;
      for (int32_t k = 1; k <= ng; ++k) s += s1stepbacksol.qqq(k, i) * s1stepbacksol.qqq(k, j);
      g(i, j) += s;
    }
}

int32_t equation(int32_t k, int32_t level, int32_t t) {
  // Traits run fastest within a level: with a start of 100 and 2 coefficients per level, trait 1
  // of level 3 is at 100 + 2 * 2 + 1 = 105, which ieqnew maps to its place in the reordered
  // equations.
  return orders.ieqnew(mudmap.rn_start(k) + (level - 1) * model.krfit(k) + t);
}

double genetic_variance(int32_t k, int32_t t) {
  const int64_t q = numbers.nq;
  // Position of diagonal element t in an upper triangle stored by rows. For q = 3 the traits 1, 2
  // and 3 give 1, 1 + 3 = 4 and 0 + 6 = 6. It is computed in double and rounded, and t * (3 - t)
  // is always even, so the halves come out whole.
  const double pos = static_cast<double>(t) * (3.0 - t) / 2.0 + static_cast<double>(t - 1) * static_cast<double>(q);
  const int64_t ip = std::llround(pos);
  if (ip < 1) stop_tag("ihmii overflow");
  return model.cov(ip, k);
}

[[noreturn]] void meta_misfit(std::string_view what, std::string_view detail) {
  errl(1, ff("BSOLVE-SNP: file ", dq(hinvmeta_file), " does not fit this run: ", what));
  errl(2, ff(detail));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The settings of G of the H-inverse run restored from "HinvMeta" (an
// unreadable file stops there), checked against this run: the genotyped
// animals among the levels of the back-solved effect, and the phantom groups
// fitted. The genetic groups of this run stay as they are. Returns 1/d as
// the file holds it (six digits).
double restore_hinvmeta() {
  geneticgroups_t& gg = geneticgroups;
  // Saved because reading the file overwrites them. The file's group count is kept aside for the
  // check below, then this run's values are put back.
  const int32_t ng = gg.nggroups, kz = gg.kggzer0;
  hinv_meta('R');
  const int32_t ng_meta = gg.nggroups;
  gg.nggroups = ng;
  gg.kggzer0 = kz;
  const double d = hhinverse.ss_denom;
  if (mems.nsnp < 1) meta_misfit("no. of markers", ff(" ... no. of markers in the file =", mems.nsnp));
  // Written as a negation so that a NaN is refused along with zero and negative values. d holds
  // the reciprocal, so the message inverts it again.
  if (!(d > 0)) meta_misfit("denominator of G", ff(" ... denominator of G in the file =", d != 0 ? 1 / d : 0.0));
  const int32_t k = s1stepbacksol.krndback;
  const int32_t nlev = k >= 1 && levels.rn_nlev.allocated() && k <= levels.rn_nlev.ubound() ? levels.rn_nlev(k) : 0;
  const Vec<int32_t>& type = singlestep.itvec;
  if (nlev > 0 && type.allocated() && type.size() >= nlev) {
    int32_t n22 = 0;
    // Types 2 and 3 both count as genotyped. The comparison is skipped when the effect has no
    // levels or the type vector is too short to cover them.
    for (int32_t i = 1; i <= nlev; ++i) n22 += type(i) == 2 || type(i) == 3;
    if (n22 != singlestep.nanim22)
      meta_misfit("no. of genotypes", ff(" ... genotypes in the file =", singlestep.nanim22,
                                         "   genotyped animals in the pedigree file =", n22));
  }
  if (gg.gengroups && gg.ggphantoms && ng_meta != ng)
    meta_misfit("no. of genetic groups",
                ff(" ... groups in the file =", ng_meta, "   \"phantom\" groups fitted in this run =", ng));
  return d;
}

// 1/d for the SNP solutions: the exact value known to this run (built here,
// or from the marker counts as centred) where it agrees with the six digits
// of "HinvMeta" (a disagreement stops), else the file's.
double exact_denominator(double meta, double exact) {
  if (!(exact > 0)) return meta;
  // Compares the denominators with a relative tolerance of 1e-5, twice the largest error that
  // rounding to six digits can cause. Against an exact 1234.567 the limit is about 0.0123, so
  // 1234.57 agrees and 1234.60 stops the run.
  if (std::abs(1 / exact - 1 / meta) > 1e-5 * (1 / exact))
    meta_misfit("denominator of G", ff(" ... in the file =", 1 / meta, "   from the marker counts =", 1 / exact));
  return exact;
}

}  // namespace

void write_sumgwas() {
  hhinverse_t& h = hhinverse;
  // The value -9 marks lambda as not given.
  if (h.hlambda == -9.0) {
    errl(1, ff("BSOLVE-SNP: the weight of G (\"lambda\") has not been set"));
    errl(2, ff("            --> give it in the *.par file: the scale of the SNP effects depends on it"));
    write_errlines(1, 2, true);
  }
  // ss_denom is 1/d. The "YANG" method takes its square root here, and backsol_line applies the
  // other root to the solutions. With lambda * beta = 0.95 and 1/d = 0.0004 the factor is 0.95 *
  // 0.02 = 0.019 for "YANG" and 0.00038 otherwise.
  const double f = yang() ? h.hlambda * h.hbeta * std::sqrt(h.ss_denom) : h.hlambda * h.hbeta * h.ss_denom;
  s1stepbacksol.ff_scale = f;
  const auto real = [](std::string_view label, double v) {
    return fformat("(1x,a,t52,'=',3g13.6)", {label, v});
  };
  errl(1, real("BSOLVE-SNP: value for \"beta\" set to", h.hbeta));
  errl(2, real("            value for \"lambda\" set to", h.hlambda));
  errl(3, real("            denominator used in calculating G", h.ss_denom != 0 ? 1.0 / h.ss_denom : 0.0));
  errl(4, fformat("(1x,a,t52,'= ',5a)", {"            method used to calculate G set to", h.how_grm}));
  errl(5, real("            --> resulting scale factor used", f));
  errl(6, fformat("(1x,a,t52,'= ',5a)", {"            form of G inverse assumed to be", h.apy_form}));
  errl(7, fformat("(1x,a,t52,'=',(t53,5i13))", {"            number of markers used", mems.nsnp}));
  write_errlines(1, 7, false);
}

// Overwrites columns a0..a1 of x, the marker columns z, by f G^{-1} z and sets q to f^2 z' G^{-1}
// z. With inverse set, g must be the full symmetric inverse because dgemm reads both triangles;
// otherwise it is the lower Cholesky factor and the system is solved. For one animal with inverse
// 2, f = 0.5 and z = 3, x becomes 3 and q becomes 0.5 * 3 * 3 = 4.5.
void calc_ginvz(const Mat<double>& g, bool inverse, double f, int64_t a0, int64_t a1, Mat<double>& x,
                Vec<double>& q) {
  const int64_t n = x.extent(1);
  if (n < 1 || a1 < a0) return;
  const int nn = static_cast<int>(n);
  // One slot per panel, so threads do not share an element. Failures are looked at after the loop
  // because an exception must not leave an OpenMP region.
  std::vector<int> info(static_cast<size_t>((a1 - a0) / panel + 1), 0);
  on_panels(a0, a1, [&](int64_t p0, int64_t np, std::vector<double>& z) {
    double* out = x.data() + (p0 - 1) * n;
    // The original columns are copied first: out receives the result, and the quadratic form below
    // needs both.
    z.assign(out, out + n * np);
    const int nr = static_cast<int>(np);
    if (inverse) {
      const double zero = 0.0;
      dgemm_("N", "N", &nn, &nr, &nn, &f, g.data(), &nn, z.data(), &nn, &zero, out, &nn, 1, 1);
    } else {
      dpotrs_("L", &nn, &nr, g.data(), &nn, out, &nn, &info[static_cast<size_t>((p0 - a0) / panel)], 1);
      for (int64_t k = 0; k < n * np; ++k) out[k] *= f;
    }
    for (int64_t c = 0; c < np; ++c) {
      double s = 0;
      for (int64_t i = 0; i < n; ++i) s += out[c * n + i] * z[static_cast<size_t>(c * n + i)];
      q(p0 + c) = f * s;
    }
  });
  for (int i : info)
    if (i != 0) lapack_rank(i, 6, "SSGWAS", 6, "DPOTRS", false);
}

// Computes v(a) = sig2 q(a) - w' C w for each SNP column w. C must be full and symmetric, as the
// product reads both triangles. With sig2 = 2, q = 4.5 and w' C w = 1.5 the variance is 7.5.
// Without animals the second term vanishes.
void snp_variances(const Mat<double>& c, const Mat<double>& w, const Vec<double>& q, double sig2, Vec<double>& v) {
  const int64_t n = w.extent(1), m = w.extent(2);
  const int nn = static_cast<int>(n);
  if (n < 1) {
    for (int64_t a = 1; a <= m; ++a) v(a) = sig2 * q(a);
    return;
  }
  // The work is cut into blocks so that progress is printed between parallel regions, by one
  // thread and in SNP order.
  for (int64_t b0 = 1; b0 <= m; b0 += progress_block) {
    const int64_t b1 = std::min(m, b0 + progress_block - 1);
    on_panels(b0, b1, [&](int64_t p0, int64_t np, std::vector<double>& t) {
      const double* wb = w.data() + (p0 - 1) * n;
      t.assign(static_cast<size_t>(n * np), 0.0);
      const int nr = static_cast<int>(np);
      const double one = 1.0, zero = 0.0;
      dgemm_("N", "N", &nn, &nr, &nn, &one, c.data(), &nn, wb, &nn, &zero, t.data(), &nn, 1, 1);
      // Takes just the diagonal of W' C W, column by column, so no matrix of SNPs by SNPs is
      // formed.
      for (int64_t a = 0; a < np; ++a) {
        double s = 0;
        for (int64_t i = 0; i < n; ++i) s += wb[a * n + i] * t[static_cast<size_t>(a * n + i)];
        v(p0 + a) = sig2 * q(p0 + a) - s;
      }
    });
    progress(b0, b1 - b0 + 1);
  }
}

std::string backsol_line(int32_t snp, int32_t trait, double h, double v, double sig2, double f, bool is_yang,
                         double p, double ss_denom, bool& tested) {
  // False for a NaN as well as for zero or a negative variance. Such a line keeps the solution and
  // has zeros in the other columns; the caller counts it through tested.
  tested = v > 0.0;
  if (!tested) return fformat(fmt14, {snp, trait, h, 0.0, 0.0, 0.0, 0.0, 0.0});
  // Has to come before the rescaling below, as it uses h and v on the scale of f. For "YANG" h is
  // then multiplied by the root of 1/d and v by 1/d, so h over its standard error, and with it the
  // test, does not change.
  double e = f * sig2 * h / v;
  if (is_yang) {
    e /= std::sqrt(2.0 * p * (1.0 - p));
    h *= std::sqrt(ss_denom);
    v *= ss_denom;
  }
  const snp_test_t s = snp_test(h, v);
  return fformat(fmt14, {snp, trait, h, s.se, s.ratio, s.p, s.mlog10p, e});
}

// Checks the solutions by regressing the breeding values y on x = Z h, trait by trait. z must hold
// the marker counts as they were before calc_ginvz overwrote them. For x = 1, 2, 3 and y = 2, 4, 6
// the corrected sums are 2, 8 and 4, which gives correlation 1, regression 2 and intercept 4 - 2 *
// 2 = 0. A constant x or y gives correlation 0 instead of a division by zero.
void reconstruct_u2hat(const Mat<double>& z, const Mat<double>& ww, const Mat<double>& tt) {
  const int64_t n = z.extent(1), m = z.extent(2);
  for (int64_t t = 1; t <= tt.extent(2); ++t) {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int64_t i = 1; i <= n; ++i) {
      double x = 0;
      for (int64_t a = 1; a <= m; ++a) x += z(i, a) * ww(a, t);
      const double y = tt(i, t);
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
    }
    const double dn = static_cast<double>(n);
    const double cxx = sxx - sx * sx / dn, cyy = syy - sy * sy / dn, cxy = sxy - sx * sy / dn;
    const double cor = cxx > 0 && cyy > 0 ? cxy / std::sqrt(cxx * cyy) : 0.0;
    const double reg = cxx > 0 ? cxy / cxx : 0.0;
    const double icp = sy / dn - reg * sx / dn;
    screen() << ff(" Re-construct u2-hat", fmt_i(t, 4), "  cor", fmt_f(cor, 8, 3), "  reg", fmt_f(reg, 8, 3),
                   "  int", fmt_f(icp, 8, 3))
             << '\n';
  }
}

// Does nothing unless the back-solving was asked for. It first settles the settings of G, then
// loads G, the breeding values and the marker counts, and overwrites the counts by f Gamma Z.
// Solutions and variances both come from that product, so the steps cannot be exchanged. Large
// matrices are reused in place, which ties several steps to the content left by the one before.
void s1sgwas() {
  if (!options.s1step_gwas) return;
  hhinverse_t& h = hhinverse;
  singlestep_t& ss = singlestep;
  if (!solutions.solserrors) {
    refuse(ff("Backsolving for SNP effects: inverse of coefficient matrix of"),
           ff("ME has npot ben calculated -> no SNP effects"));
  }
  if (model.anal_type > 2) {
    refuse(ff("Backsolving for SNP effects: only for standard analyses"), ff(" -> no SNP effects"));
  }
  // settings of G: those of the H-inverse run, or those in memory
  const bool meta = std::filesystem::exists(hinvmeta_file);
  // Saved before restore_hinvmeta, which replaces ss_denom by the rounded value of the file.
  const double run_denom = h.ss_denom;  // 1/d, when G was built in this run
  double meta_denom = 0;
  if (meta) {
    meta_denom = restore_hinvmeta();
    if (h.meta_scale != 1.0) {
      say(ff("Backsolving for SNP effects: H-inverse with metafounders in ", dq(hinvmeta_file),
             " (MF scale factor", h.meta_scale, ")"),
          ff(" -> not available: no SNP effects"));
      tvn_notyet();
    }
  } else if (h.ss_denom < 0) {
    say(ff("BSOLVE-SNP: No file \"HinvMeta\" with details for GRM/H^{-1} found!"),
        ff(" --> make sure any settings different from default values have been given"));
    int nl = 0;
    if (mems.nsnp < 1) errl(++nl, ff(" No. of markers not specified - must be given in *.par file"));
    // A method name starting with 'x' counts as not specified. Both complaints are collected
    // first, so that they appear together before the stop.
    if (!h.how_grm.empty() && h.how_grm[0] == 'x')
      errl(++nl, ff(" Method used to calculate GRM not specified - must be given in *.par file"));
    if (nl > 0) write_errlines(1, nl, true);
    h.ss_denom = -1;
    count_genos();
  }
  if (h.apy_form != "FULLINV") {
    refuse(ff("Backsolving for SNP effects: G assumed to be a full inverse, not the form ", dq(rtrim(h.apy_form))),
           ff(" -> no SNP effects"));
  }
  if (!std::filesystem::exists(filenames.hmmarkerfile)) {
    refuse(ff("Backsolving for SNP effects: marker counts not found ", dq(rtrim(filenames.hmmarkerfile))),
           ff(" -> no SNP effects"));
  }
  // Called early for its stop alone; the summary with the final scale factor follows once the
  // denominator is settled.
  if (h.hlambda == -9.0) write_sumgwas();  // stops: the scale needs lambda

  // genotyped animals and G
  const int32_t k = s1stepbacksol.krndback;
  const int32_t q = numbers.nq;
  numbers.nanim = levels.rn_nlev(k);
  renumber_genos(0);
  const int32_t n = ss.nanim22;
  if (n < 1)
    refuse(ff("Backsolving for SNP effects: no genotyped animals among the levels of ", dq(rtrim(model.krandom(k)))),
           ff(" -> the codes file of the effect gives the animal types (2: genotyped) in its third column"));
  // Starts as an error, so get_ginv has to clear it for the run to go on.
  bool ierr = true;
  get_ginv(ierr);
  if (ierr) refuse(ff("Backsolving for SNP effects: no G or G-inverse of the genotyped animals"), ff(" -> no SNP effects"));
  mirror_lower(h.g22);
  // True when the back-solved effect carries explicit genetic groups. The breeding values then get
  // the group part added and Gamma becomes the inverse of G + Q2 Q2'.
  const bool compound = s1stepbacksol.compound_ebv && geneticgroups.gengroups && k == geneticgroups.gkrand &&
                        !geneticgroups.ggphantoms;
  // These adjustments apply to G itself, so they are skipped when an inverse was read. Scaling to
  // A22 takes precedence over the halpha adjustment.
  if (s1stepbacksol.which_grm == "MAT") {
    if (h.hepsil > 0)
      for (int32_t i = 1; i <= n; ++i) h.g22(i, i) += h.hepsil;
    if (h.scalegtoa22) scale_gtoa22();
    else if (h.halpha != 0) g22_plusj();
  }
  make_jeqkk();

  // breeding values of the genotyped animals
  Mat<double> tt;
  alloc_or_stop("alloc ttmat", [&] { tt.alloc(n, q); });
  for (int32_t t = 1; t <= q; ++t)
    for (int32_t i = 1; i <= n; ++i) tt(i, t) = solutions.solns(equation(k, ss.jeqkk(i), t));
  const int32_t ng = geneticgroups.nggroups;
  if (compound) {
    const int32_t kg = geneticgroups.krndggrp;
    alloc_or_stop("allqqq", [&] { s1stepbacksol.qqq.alloc(ng, n); });
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t g = 1; g <= ng; ++g) s1stepbacksol.qqq(g, i) = geneticgroups.gprops_all(g, ss.jeqkk(i));
    for (int32_t t = 1; t <= q; ++t)
      for (int32_t g = 1; g <= ng; ++g) {
        const double hg = solutions.solns(equation(kg, g, t));
        // Adds each group solution weighted by the animal's share: shares of 0.5 and 0.5 in groups
        // with solutions 2 and 4 add 3 to its value.
        for (int32_t i = 1; i <= n; ++i) tt(i, t) += s1stepbacksol.qqq(g, i) * hg;
      }
  }

  // marker counts
  options.mrk_incore = true;
  // with "HinvMeta" the exact 1/d: this run's, or from the counts as centred
  if (meta) h.ss_denom = run_denom > 0 ? run_denom : -1.0;
  if (!mems.xmm2.allocated()) {
    if (numbers.nanim < 1) mems.use_hashtab = false;
    get_markmatrix();
  }
  if (meta) h.ss_denom = exact_denominator(meta_denom, h.ss_denom);
  const int64_t m = mems.xmm2.extent(2);
  if (mems.xmm2.extent(1) != n) {
    errl(1, ff("Backsolving for SNP effects: marker counts of", mems.xmm2.extent(1), " animals for", n,
               " genotyped animals"));
    write_errlines(1, 1, true);
  }
  write_sumgwas();
  Mat<double> zcopy;
  // The copy must be taken here, since calc_ginvz overwrites xmm2. It doubles the memory for the
  // counts and is made on request only.
  if (s1stepbacksol.reconst_uhat) alloc_or_stop("alloc hh", [&] { zcopy = mems.xmm2; });

  // Gamma: G-inverse as read, or the factor of G; with groups (G + Q2 Q2')
  if (compound) {
    // With an inverse on hand G is recovered first, because the group term is added to G and not
    // to its inverse. For one animal with inverse 0.5, G is 2; a group term of 0.5 makes it 2.5
    // and Gamma 0.4. The result is mirrored for the dgemm in calc_ginvz, whereas "MAT" leaves the
    // factor for dpotrs.
    if (s1stepbacksol.which_grm == "INV") {
      cholesky_or_stop(h.g22, "dpotrfgrm");
      inverse_from_cholesky(h.g22);
    }
    add_qq(h.g22);
    cholesky_or_stop(h.g22, "dpotrfgqq");
    if (s1stepbacksol.which_grm == "INV") {
      inverse_from_cholesky(h.g22);
      mirror_lower(h.g22);
    }
  } else if (s1stepbacksol.which_grm == "MAT") {
    cholesky_or_stop(h.g22, "");
  }
  const clock_t0 clk;
  if (options.verbose) clk.line("Start calculating G^{-1} Z ");
  Vec<double> qv;
  alloc_or_stop("alloc qvec", [&] { qv.alloc(std::max<int64_t>(m, 1)); });
  calc_ginvz(h.g22, s1stepbacksol.which_grm == "INV", s1stepbacksol.ff_scale, 1, m, mems.xmm2, qv);
  if (options.verbose) clk.line("End calculating G^{-1} Z   ");

  // SNP solutions of all traits in one product
  Mat<double> ww;
  alloc_or_stop("alloc snphat", [&] { ww.alloc(std::max<int64_t>(m, 1), q); });
  ww.fill(0.0);
  // xmm2 now holds f Gamma Z, so its transpose times the breeding values gives the solutions of
  // the SNPs, one column per trait.
  if (m > 0 && n > 0)
    gemm_tiled(true, false, m, q, n, 1.0, mems.xmm2.data(), n, tt.data(), n, 0.0, ww.data(), m);
  if (options.verbose) clk.line("End calculating u2-hat     ");
  if (s1stepbacksol.reconst_uhat) {
    reconstruct_u2hat(zcopy, ww, tt);
    zcopy.clear();
  }

  // variances and the lines, trait by trait
  std::string text;
  if (options.rnsol_head) text += header_line() + '\n';
  Vec<double> wv;
  alloc_or_stop("allocwvec", [&] { wv.alloc(std::max<int64_t>(m, 1)); });
  int64_t untested = 0;
  const bool is_yang = yang();
  for (int32_t t = 1; t <= q; ++t) {
    const double sig2 = genetic_variance(k, t);
    s1stepbacksol.ssigu = sig2;
    // g22 is reused: snp_variances takes it as the matrix C of this trait, so Gamma must have been
    // used up by calc_ginvz before the loop. The group part is picked out after it and before the
    // variances.
    pickout_cuu(t);
    if (compound) pickout_cqq(t);
    snp_variances(h.g22, mems.xmm2, qv, sig2, wv);
    if (options.verbose) clk.line("End calculating var(a-hat) ");
    for (int64_t a = 1; a <= m; ++a) {
      bool tested = true;
      const double p = h.fvec.allocated() && h.fvec.size() >= a ? h.fvec(a) : 0.0;
      text += backsol_line(static_cast<int32_t>(a), t, ww(a, t), wv(a), sig2, s1stepbacksol.ff_scale, is_yang, p, h.ss_denom,
                           tested);
      text += '\n';
      if (!tested) ++untested;
    }
  }
  filenames.fname = std::string("BackSoln_") + "SNPeffects" + ".dat";
  // The lines of all traits are collected in memory and written in one go, ordered by trait and by
  // SNP within trait.
  replace_text_file(filenames.fname, text);
  if (untested > 0) {
    say(ff("Backsolving for SNP effects:", untested, " SNP solutions with a variance that is not positive"),
        ff(" ... written with 0 for S.Error, ratio, p-value, -log10(p) and EMMAX"));
  }
  mems.xmm2.clear();
  h.g22.clear();
  drop_backsolve_factor();
  clk.line("End ssGWAS ");
}

}  // namespace tvn
