// The estimators of the metafounder Gamma from the genotypes: one metafounder
// (generalised least squares SNP by SNP, or EM with the SNP means random),
// several metafounders (GLS, or EM with a common covariance of the
// metafounders' expected allele counts), with the metafounders without
// genotype information set to unity or condensed out, and the check of the
// estimate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/mems.h"
#include "common/messages.h"
#include "common/metafounds.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

// Applied to two measures: the sum of squared changes of the covariances with several
// metafounders, and the absolute change of the variance with one.
constexpr double em_limit = 1e-6;
constexpr const char* exprq_file = "MF_exprQ.dat";       // developer listing of the proportions
constexpr const char* condense_file = "MF_condense.dat";  // listing of the condensing

// Whether the Gamma file of a continuation run may still be read.
bool lex = true;

// An expected allele count lies between 0 and 2, but its estimate need not: 2.1 becomes 2 and
// -0.05 becomes 0.
double clip2(double x) { return std::min(2.0, std::max(0.0, x)); }

// Column-major r x c work matrix.
struct Dm {
  int r = 0, c = 0;
  std::vector<double> v;
  Dm() = default;
  // The size is formed in size_t, because metafounders times SNPs or animals could exceed an int.
  Dm(int rr, int cc) : r(rr), c(cc), v(static_cast<size_t>(rr) * cc, 0.0) {}
  // Subscripts count from 1, as in the Mat arrays, and are not checked against the dimensions.
  double& operator()(int i, int j) { return v[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * r]; }
  double operator()(int i, int j) const { return v[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * r]; }
  double* data() { return v.data(); }
};

// The inverse of the positive definite x in both triangles; a failure is
// reported under the caller's name and ends the run.
void spd_invert(Dm& x, const char* caller) {
  int n = x.r, info = 0;
  dpotrf_("L", &n, x.data(), &n, &info, 1);
  if (info != 0) lapack_rank(info, static_cast<int>(std::string(caller).size()), caller, 6, "DPOTRF", false);
  dpotri_("L", &n, x.data(), &n, &info, 1);
  if (info != 0) lapack_rank(info, static_cast<int>(std::string(caller).size()), caller, 6, "DPOTRI", false);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) x(i, j) = x(j, i);
}

// A22-inverse as the set-up left it: hhinverse.a22inv, or hhinverse.a22
// holding the inverse.
Mat<double>& a22_inverse(const char* tag) {
  hhinverse_t& h = hhinverse;
  if (h.a22_content == "INV" && h.a22.allocated()) return h.a22;
  if (h.a22inv.allocated()) return h.a22inv;
  screen() << ff(" a22_content ", h.a22_content, "  a22 allocated", h.a22.allocated()) << '\n';
  stop_tag(tag);
}

std::string freq_name() { return rtrim(filenames.markfrqfile); }

void em_not_converged(int its) {
  errl(1, ff("Metafounder Gamma by EM: no convergence within", its, " iterates"));
  errl(2, ff("... the change of the estimate did not fall below", em_limit, " twice in a row"));
  errl(3, ff("... the estimate of the last iterate is used: raise the number of iterates (\"ITS\")"));
  write_errlines(1, 3, false);
}

// -------------------------------------------------------------- several

struct em_t {
  // m counts all metafounders, r those in the estimate (fewer than m only after condensing), ng
  // the genotyped animals.
  int m = 0, r = 0, ng = 0;
  // Q'A22^-1 is r x ng and Q'A22^-1 Q is r x r. Both start with m rows, and condense_qa22q cuts
  // them down when it drops metafounders.
  Dm qa22, qa22q;
};

Dm zig0_start(const em_t& e) {
  const int m = e.m, r = e.r;
  Dm z(r, r);
  for (int j = 1; j <= r; ++j)
    for (int i = 1; i <= r; ++i) z(i, j) = i == j ? 0.5 : 0.25;
  if (!options.continew || !lex) return z;
  const std::string file = rtrim(filenames.gammafile);
  Dm g(m, m);
  std::vector<double> tri;
  std::string fault = "the file does not exist";
  // A failure is remembered in lex, so a later call goes straight to the default start without
  // reading or reporting again.
  lex = std::filesystem::exists(file) && read_gamma_text(file, m, tri, fault);
  if (!lex) {
    errl(1, ff("Continuation run: the metafounder Gamma file ", dq(file), " is missing or cannot be read"));
    errl(2, " ... " + fault);
    errl(3, ff("... the EM estimate starts from 1 on the diagonal and 0.5 off it"));
    write_errlines(1, 3, false);
    return z;
  }
  // The file gives the upper triangle by rows; for three metafounders the order is (1,1), (1,2),
  // (1,3), (2,2), (2,3), (3,3).
  size_t at = 0;
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j) g(i, j) = g(j, i) = tri[at++];
  const bool cond = r < m;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) {
      // The file covers all m metafounders, while z has places for the kept ones only. icondmf
      // gives the place, and 0 passes over a dropped metafounder.
      const int ci = cond ? metafounds.icondmf(i) : i, cj = cond ? metafounds.icondmf(j) : j;
      if (ci > 0 && cj > 0) z(ci, cj) = g(i, j) / 2;
    }
  return z;
}

// Takes each element of the symmetric matrix once, so an off-diagonal change is not counted twice
// in the convergence test; three metafounders give 6 values.
std::vector<double> packed_lower(const Dm& z) {
  std::vector<double> p;
  for (int j = 1; j <= z.r; ++j)
    for (int i = j; i <= z.r; ++i) p.push_back(z(i, j));
  return p;
}

// One E-step over the SNPs used: the sums of the prediction-error
// covariances, of the predictions and of their products; the predictions
// kept per SNP (xlast, r x nsnp); the per-SNP variances updated.
void snploop_emalg(const em_t& e, const Dm& zinv, std::vector<double>& sigmi, Dm& tpec, std::vector<double>& xmubar,
                   Dm& smumu, Dm& xlast) {
  const int r = e.r, ng = e.ng;
  std::fill(tpec.v.begin(), tpec.v.end(), 0.0);
  std::fill(smumu.v.begin(), smumu.v.end(), 0.0);
  std::fill(xmubar.begin(), xmubar.end(), 0.0);
  Dm pec(r, r);
  std::vector<double> qrhs(static_cast<size_t>(r)), xmu(static_cast<size_t>(r));
  const int one = 1;
  const double zero = 0;
  for (int k = 1; k <= mems.nsnp; ++k) {
    if (hhinverse.lvec(k)) continue;
    // The floor keeps the weight finite. If all predictions of a SNP were clipped to 2, its
    // frequency would be 1 and its variance 2 * 1 * 0 = 0.
    const double sigma2 = std::max(sigmi[static_cast<size_t>(k - 1)], 1e-6);
    sigmi[static_cast<size_t>(k - 1)] = sigma2;
    const double w = 1 / sigma2;
    for (int j = 1; j <= r; ++j)
      for (int i = 1; i <= r; ++i) pec(i, j) = w * e.qa22q(i, j) + zinv(i, j);
    spd_invert(pec, "PEC");
    int rr = r, nn = ng;
    // Right-hand side w * Q'A22^-1 * x, where x is column k of the marker matrix, one count per
    // genotyped animal.
    dgemm_("N", "N", &rr, &one, &nn, &w, e.qa22.v.data(), &rr, &mems.xmm2(1, k), &nn, &zero, qrhs.data(), &rr, 1, 1);
    double sum = 0;
    for (int i = 1; i <= r; ++i) {
      double s = 0;
      for (int j = 1; j <= r; ++j) s += pec(i, j) * qrhs[static_cast<size_t>(j - 1)];
      xmu[static_cast<size_t>(i - 1)] = clip2(s);
      xlast(i, k) = xmu[static_cast<size_t>(i - 1)];
      sum += xmu[static_cast<size_t>(i - 1)];
    }
    // The variance for the next iterate follows from the mean frequency of the metafounders:
    // predictions 0.8 and 1.2 give a frequency of 0.5 and a variance of 2 * 0.5 * 0.5 = 0.5.
    const double pbar = 0.5 * sum / r;
    sigmi[static_cast<size_t>(k - 1)] = 2 * pbar * (1 - pbar);
    for (int j = 1; j <= r; ++j) {
      xmubar[static_cast<size_t>(j - 1)] += xmu[static_cast<size_t>(j - 1)];
      for (int i = 1; i <= r; ++i) {
        tpec(i, j) += pec(i, j);
        smumu(i, j) += xmu[static_cast<size_t>(i - 1)] * xmu[static_cast<size_t>(j - 1)];
      }
    }
  }
}

// The per-SNP lines of the frequency file: SNP number, then half the
// predictions of the kept metafounders.
void freq_lines(std::ostream& o, const Dm& x) {
  // SNPs skipped by the frequency limits get no line, so a line is identified by its SNP number
  // and not by its position in the file.
  for (int k = 1; k <= mems.nsnp; ++k) {
    if (hhinverse.lvec(k)) continue;
    std::string s = ff(k);
    for (int i = 1; i <= x.r; ++i) s += ff(0.5 * x(i, k));
    o << s << '\n';
  }
}

// Gamma (r x r) by EM.
Dm emalg_several(const em_t& e, std::ostream& freq) {
  // Each iterate inverts the current covariance matrix, runs the E-step over the SNPs and builds a
  // new matrix from its sums. The loop ends after two small changes in a row or at the iterate
  // limit; either way the last matrix is returned.
  const int r = e.r;
  Dm z = zig0_start(e);
  std::vector<double> sigmi(static_cast<size_t>(mems.nsnp), 1.0), xmubar(static_cast<size_t>(r));
  Dm tpec(r, r), smumu(r, r), xlast(r, mems.nsnp);
  const double n = hhinverse.mfnn;
  const int its = metafounds.mf_itsem;
  bool converged = false, ended = false;
  int t = 0;
  for (t = 1; t <= its; ++t) {
    const std::vector<double> zold = packed_lower(z);
    // The inversion works in place, so it gets a copy and z stays intact.
    Dm zinv = z;
    spd_invert(zinv, "ZIG0");
    snploop_emalg(e, zinv, sigmi, tpec, xmubar, smumu, xlast);
    for (int j = 1; j <= r; ++j)
      for (int i = 1; i <= r; ++i) {
        // The sum of products corrected for the means: products summing to 10 with sums 4 and 5
        // over 4 SNPs leave 10 - 20 / 4 = 5. The variance of the predictions is then 5 / 3, and
        // the mean prediction-error covariance is added to it, since predictions alone vary too
        // little.
        const double s = smumu(i, j) - xmubar[static_cast<size_t>(i - 1)] * xmubar[static_cast<size_t>(j - 1)] / n;
        z(i, j) = s / (n - 1) + tpec(i, j) / n;
      }
    const std::vector<double> znew = packed_lower(z);
    double change = 0;
    for (size_t i = 0; i < znew.size(); ++i) change += (zold[i] - znew[i]) * (zold[i] - znew[i]);
    screen() << ff("     MF emalg", t, "change", change) << '\n';
    if (mfgamma_em_done(converged, change)) {
      ended = true;
      break;
    }
  }
  // With no iterates allowed there are no predictions to list, and the starting matrix is returned
  // as the estimate.
  if (its > 0) {
    if (!ended) em_not_converged(its);
    freq_lines(freq, xlast);
  }
  // From the covariance of the allele counts to Gamma, the reverse of the halving in zig0_start.
  for (double& x : z.v) x *= 2;
  return z;
}

// Gamma (r x r) by generalised least squares SNP by SNP.
Dm glsqu_several(em_t& e, std::ostream& freq) {
  // The estimate for a SNP is (Q'A22^-1 Q)^-1 Q'A22^-1 x. The matrix in front of x is the same for
  // all SNPs, so it is built once and each SNP then costs one product.
  const int r = e.r, ng = e.ng;
  Dm inv = e.qa22q;
  spd_invert(inv, "QA22Q");
  Dm w(r, ng);
  for (int a = 1; a <= ng; ++a)
    for (int i = 1; i <= r; ++i) {
      double s = 0;
      for (int j = 1; j <= r; ++j) s += inv(i, j) * e.qa22(j, a);
      w(i, a) = s;
    }
  // From here on e.qa22 holds the full GLS operator and no longer Q'A22^-1.
  e.qa22 = std::move(w);
  Dm g(r, r), x(r, mems.nsnp);
  std::vector<double> xmu(static_cast<size_t>(r)), bar(static_cast<size_t>(r), 0.0);
  const int one = 1;
  const double alpha = 1, zero = 0;
  for (int k = 1; k <= mems.nsnp; ++k) {
    if (hhinverse.lvec(k)) continue;
    int rr = r, nn = ng;
    dgemm_("N", "N", &rr, &one, &nn, &alpha, e.qa22.v.data(), &rr, &mems.xmm2(1, k), &nn, &zero, xmu.data(), &rr, 1,
           1);
    for (int i = 1; i <= r; ++i) {
      // Clipped before the sums are formed, so Gamma and the frequency file rest on the same
      // values.
      xmu[static_cast<size_t>(i - 1)] = clip2(xmu[static_cast<size_t>(i - 1)]);
      x(i, k) = xmu[static_cast<size_t>(i - 1)];
      bar[static_cast<size_t>(i - 1)] += xmu[static_cast<size_t>(i - 1)];
    }
    for (int j = 1; j <= r; ++j)
      for (int i = 1; i <= r; ++i) g(i, j) += xmu[static_cast<size_t>(i - 1)] * xmu[static_cast<size_t>(j - 1)];
  }
  freq_lines(freq, x);
  const double n = hhinverse.mfnn;
  // Twice the covariance over the SNPs: estimates 0.5, 1.0 and 1.5 of one metafounder have squares
  // summing to 3.5, less 3 * 3 / 3 = 3, which leaves 0.5, and 2 / 2 * 0.5 = 0.5. Needs at least
  // two SNPs, which mygamma_setup sees to.
  for (int j = 1; j <= r; ++j)
    for (int i = 1; i <= r; ++i)
      g(i, j) = 2 / (n - 1) * (g(i, j) - bar[static_cast<size_t>(i - 1)] * bar[static_cast<size_t>(j - 1)] / n);
  return g;
}

// Metafounders without genotype information (a diagonal of Q'A22^-1 Q at or
// below the threshold): "SETUNITY" sets a diagonal near 0 to 1, "CONDENSE"
// drops them (metafounds.icondmf). Either makes the run estimate-only.
void condense_qa22q(em_t& e) {
  // Called only when at least one diagonal is not above the threshold. On return e.r, e.qa22 and
  // e.qa22q agree in size, which the estimators rely on.
  metafounds_t& mf = metafounds;
  const int m = e.m;
  if (options.details)
    screen() << ff("condense_qa22q: mfou_missinfo ", m, mf.nmfourd, mf.mfou_missinfo) << '\n';
  // A metafounder without genotyped descendants has a row of zeros, which would make the matrix
  // singular; the 1 lets it be inverted. The test uses 1e-6 and not the threshold, so a larger
  // diagonal stays as it is even if it is below the threshold.
  if (mf.mfou_missinfo == "SETUNITY") {
    int c = 0;
    for (int i = 1; i <= m; ++i)
      if (std::abs(e.qa22q(i, i)) < 1e-6) {
        e.qa22q(i, i) = 1.0;
        screen() << ff("setting diag of QA22Q to 1.0", i) << '\n';
        ++c;
      }
    errl(1, ff("Metafounders: Diag QA22Q set to 1.0 for", c, " MF out of", m));
    write_errlines(1, 1, false);
    mf.nmfourd = m;
  } else if (mf.mfou_missinfo == "CONDENSE") {
    alloc_or_stop("allicondmf", [&] {
      mf.icondmf.clear();
      mf.icondmf.alloc(m);
    });
    mf.icondmf.fill(0);
    int c = 0;
    {
      TextOut o(condense_file, OutMode::whole);
      for (int i = 1; i <= m; ++i) {
        // Kept metafounders are numbered without gaps: diagonals 5, 0 and 3 with a threshold of
        // 0.01 give 1, 0 and 2.
        if (e.qa22q(i, i) > mf.trunc_qa22q) mf.icondmf(i) = ++c;
        o << ff(i, e.qa22q(i, i), mf.icondmf(i), mf.trunc_qa22q) << '\n';
      }
      o.close();
    }
    mf.nmfourd = c;
    errl(1, ff("Metafounders: Diag QA22Q <=", mf.trunc_qa22q, " for ", m - c, " MF: dropped from the estimate"));
    errl(2, ff("Estimating Gamma for remaining ", mf.nmfourd));
    write_errlines(1, 2, false);
    Dm q(c, c), qa(c, e.ng);
    for (int i = 1; i <= m; ++i) {
      const int ci = mf.icondmf(i);
      if (ci < 1) continue;
      for (int j = 1; j <= m; ++j)
        if (mf.icondmf(j) > 0) q(ci, mf.icondmf(j)) = e.qa22q(i, j);
      for (int a = 1; a <= e.ng; ++a) qa(ci, a) = e.qa22(i, a);
    }
    e.qa22q = std::move(q);
    e.qa22 = std::move(qa);
  } else {
    errl(1, ff("Metafounders without genotype information: treatment ", dq(mf.mfou_missinfo), " not known"));
    errl(2, ff("... expect \"SETUNITY\" or \"CONDENSE\""));
    write_errlines(1, 2, true);
  }
  e.r = mf.nmfourd;
  // mygamma99 saved this flag before the estimate; finding it changed, it reports why no H-inverse
  // follows.
  hhinverse.metaest_only = true;
}

// Gamma of the kept metafounders back to all m: a dropped one has -9 on the
// diagonal and 0 elsewhere; the kept elements listed in
// "MFGamma_condensed.dat".
Dm expand_mfgamma(const Dm& g, int m) {
  // With places 1, 0, 2 the element (2,1) of the small matrix becomes (1,3) and (3,1) of the full
  // one, and metafounder 2 is left with its -9. The listing gives both triangles, with full and
  // condensed numbers.
  const Vec<int32_t>& ic = metafounds.icondmf;
  Dm full(m, m);
  TextOut o("MFGamma_condensed.dat", OutMode::whole);
  for (int i = 1; i <= m; ++i) {
    full(i, i) = -9;
    if (ic(i) < 1) continue;
    for (int j = i; j <= m; ++j) {
      if (ic(j) < 1) continue;
      const double v = g(ic(j), ic(i));
      full(i, j) = full(j, i) = v;
      o << ff(i, j, v, ic(i), ic(j)) << '\n';
      if (j != i) o << ff(j, i, v, ic(j), ic(i)) << '\n';
    }
  }
  o.close();
  return full;
}

// The diagonal of Gamma outside 0 to 2 (a -9 of a dropped metafounder
// aside) reported, at most 120 lines and the count of the rest.
void check_gamma_diagonal(const Mat<double>& g, int m) {
  std::vector<std::string> lines;
  int more = 0;
  for (int i = 1; i <= m; ++i) {
    const double d = g(i, i);
    // The valid range is tested positively, so a NaN is listed as well. The finding is reported
    // and the estimate stays unchanged.
    if (d == -9 || (d >= 0 && d <= 2)) continue;
    if (lines.size() < 120)
      lines.push_back(fformat("(1x,a,t52,'=',g13.6,f8.2)", {"Invalid estimate estimate for MFgamma", d, double(i)}));
    else
      ++more;
  }
  if (lines.empty()) return;
  int l = 1;
  for (const std::string& s : lines) errl(l++, s);
  if (more > 0) errl(l++, ff("... and", more, " further invalid diagonal elements"));
  errl(l++, f3("Method of estimation", dq(rtrim(hhinverse.how_mfgamma))));
  write_errlines(1, l - 1, false);
}

}  // namespace

bool mfgamma_em_done(bool& converged, double change) {
  // True only at the second small change in a row; a larger one starts the count again. Changes
  // 2e-6, 5e-7, 3e-6, 4e-7, 2e-7 end the iteration at the fifth. The negated comparison makes a
  // NaN count as not converged.
  if (!(change < em_limit)) {
    converged = false;
    return false;
  }
  if (converged) return true;
  converged = true;
  return false;
}

// Forms the two products that the estimators need, decides which metafounders take part, runs the
// chosen method and puts Gamma for all m into pedigreelist.mfgamma. Uses up its input: A22-inverse
// and mfqq are freed on the way.
void get_mfgamma23() {
  const blas_one_thread one_thread;  // products over the genotyped animals: their sums in one order
  hhinverse_t& h = hhinverse;
  metafounds_t& mf = metafounds;
  pedigreelist_t& pl = pedigreelist;
  em_t e;
  e.m = pl.nmfou;
  e.ng = singlestep.nanim22;
  const int m = e.m, ng = e.ng;
  // 1-2: Q'A22^-1 and Q'A22^-1 Q
  {
    Mat<double>& ainv = a22_inverse("noa22inv");
    alloc_or_stop("all QA22", [&] { e.qa22 = Dm(m, ng); });
    const double one = 1, zero = 0;
    int mm = m, nn = ng;
    // mfqq holds Q transposed, so the symmetric inverse stands on the right. Only its lower
    // triangle is read.
    dsymm_("R", "L", &mm, &nn, &one, ainv.data(), &nn, h.mfqq.data(), &mm, &zero, e.qa22.data(), &mm, 1, 1);
    // The inverse is as large as the genotyped animals squared, and both estimators work from the
    // products alone, so it is freed at once.
    ainv.clear();
  }
  // Rounding remnants become exact zeros, here and in Q'A22^-1 Q below.
  for (double& x : e.qa22.v)
    if (std::abs(x) < 1e-12) x = 0;
  alloc_or_stop("all QA22Q", [&] { e.qa22q = Dm(m, m); });
  {
    const double one = 1, zero = 0;
    int mm = m, nn = ng;
    dgemm_("N", "T", &mm, &mm, &nn, &one, e.qa22.data(), &mm, h.mfqq.data(), &mm, &zero, e.qa22q.data(), &mm, 1, 1);
  }
  for (double& x : e.qa22q.v)
    if (std::abs(x) < 1e-12) x = 0;
  // 3-4: the proportions summed per metafounder
  if (options.pexil || options.details) {
    std::string text = "# sum of genotype \"expressions\" for each MF\n";
    for (int i = 1; i <= m; ++i) {
      double s = 0;
      for (int a = 1; a <= ng; ++a) s += h.mfqq(i, a);
      text += ff(i, s, e.qa22q(i, i)) + "\n";
      if (options.details) screen() << ff("expr Q", i, s, e.qa22q(i, i)) << '\n';
    }
    if (options.pexil) {
      TextOut o(exprq_file, OutMode::whole);
      o << text;
      o.close();
    }
  }
  h.mfqq.clear();
  // 5: metafounders with genotype information
  int c = 0;
  // Must use the same strict comparison as the numbering in condense_qa22q, so that both agree on
  // which metafounders are kept.
  for (int i = 1; i <= m; ++i)
    if (e.qa22q(i, i) > mf.trunc_qa22q) ++c;
  mf.nmfourd = c;
  e.r = m;
  if (c < m) condense_qa22q(e);
  const int r = e.r;
  // 6: details file
  if (options.details) {
    TextOut o("MF_qa22q.dat", OutMode::whole);
    o << "# DETAILS: matrix qa22q from metafounders\n";
    // After condensing, i and j are places among the kept metafounders and not their original
    // numbers.
    for (int i = 1; i <= r; ++i)
      for (int j = i; j <= r; ++j) o << ff(i, j, e.qa22q(j, i)) << '\n';
    o.close();
  }
  // 8-10: the estimate and the frequency file
  TextOut freq(freq_name(), OutMode::whole);
  freq << "# Estimated frequencies for markers; method: " << h.how_mfgamma << '\n';
  // Any method name other than "emalg" leads to GLS.
  Dm g = h.how_mfgamma == "emalg" ? emalg_several(e, freq) : glsqu_several(e, freq);
  freq.close();
  // 11: all metafounders
  if (r < m) g = expand_mfgamma(g, m);
  alloc_or_stop("all mfgam", [&] {
    pl.mfgamma.clear();
    pl.mfgamma.alloc(m, m);
  });
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) pl.mfgamma(i, j) = g(i, j);
  // 12: the diagonal
  check_gamma_diagonal(pl.mfgamma, m);
}

// With one metafounder Q is a column of ones, so the matrices shrink to a vector v = A22^-1 1 and
// its sum s. Gamma is twice the variance of the expected allele count over the SNPs, from EM or
// from GLS.
void get_mfgamma1() {
  const blas_one_thread one_thread;  // products over the genotyped animals: their sums in one order
  hhinverse_t& h = hhinverse;
  pedigreelist_t& pl = pedigreelist;
  const int ng = singlestep.nanim22;
  if (options.details) screen() << " GET_MFGAMMA1\n";
  singlestep.itvec.clear();
  const Mat<double>& ainv = a22_inverse("aa222");
  // v = A22^-1 1 from the lower triangle
  std::vector<double> v(static_cast<size_t>(ng), 0.0);
  // An element below the diagonal stands for two of the full matrix and is added to both places.
  // An inverse with 2 on the diagonal and -1 off it gives v = (1, 1) and s = 2.
  for (int c = 1; c <= ng; ++c)
    for (int rr = c; rr <= ng; ++rr) {
      v[static_cast<size_t>(c - 1)] += ainv(rr, c);
      if (rr > c) v[static_cast<size_t>(rr - 1)] += ainv(rr, c);
    }
  double s = 0;
  for (const double x : v) s += x;
  if (options.details) screen() << ff("1 A22^-1 1", s) << '\n';
  TextOut freq(freq_name(), OutMode::whole);
  freq << "# Estimated frequencies for markers " << h.how_mfgamma << '\n';
  std::vector<int> used;
  for (int t = 1; t <= mems.nsnp; ++t)
    if (!h.lvec(t)) used.push_back(t);
  const int n = static_cast<int>(used.size());
  std::vector<double> xv(static_cast<size_t>(n));  // x_t' v per SNP used
  const int one = 1;
  // These products do not depend on the variances, so they are formed once and the EM iterates
  // never return to the animals.
  for (int k = 0; k < n; ++k) xv[static_cast<size_t>(k)] = ddot_(&ng, &mems.xmm2(1, used[static_cast<size_t>(k)]), &one, v.data(), &one);
  std::vector<double> mu(static_cast<size_t>(n));
  double var = 0;
  if (h.how_mfgamma == "emalg") {
    std::vector<double> w(static_cast<size_t>(n), 1.0);
    // Half of Gamma again, so the iteration starts from a Gamma of 1.
    double sigma = 0.5;
    const int its = metafounds.mf_itsem;
    bool ended = false;
    for (int it = 1;; ++it) {
      const double old = sigma;
      double dsum = 0, mean = 0;
      for (int k = 0; k < n; ++k) {
        // Prediction-error variance of the SNP mean: s = 2, w = 1 and a variance of 0.5 give 1 /
        // (2 + 2) = 0.25. With x'v = 2 the prediction is then 2 / 1 * 0.25 = 0.5.
        const double d = 1 / (s / w[static_cast<size_t>(k)] + 1 / old);
        dsum += d;
        mu[static_cast<size_t>(k)] = clip2(xv[static_cast<size_t>(k)] / w[static_cast<size_t>(k)] * d);
        // The SNP variance 2p(1 - p) with p = mu / 2: a prediction of 0.5 gives 0.5 * 0.75 =
        // 0.375. The floor keeps the next division by w finite.
        w[static_cast<size_t>(k)] = std::max(1e-6, mu[static_cast<size_t>(k)] * (1 - mu[static_cast<size_t>(k)] / 2));
        mean += mu[static_cast<size_t>(k)];
      }
      mean /= n;
      double cs = 0;
      for (const double x : mu) cs += (x - mean) * (x - mean);
      sigma = (dsum + cs) / n;
      screen() << ff("     MF emalg", it, "sigma_mu", sigma, sigma - old) << '\n';
      // One small change is enough here, unlike mfgamma_em_done, which asks for two.
      if (std::abs(sigma - old) < em_limit) {
        ended = true;
        break;
      }
      // Tested after the work of the iterate, so at least one is done whatever the limit, and mu
      // is filled for the frequency file.
      if (it >= its) break;
    }
    if (!ended) em_not_converged(its);
    var = sigma;
  } else {
    double s1 = 0, s2 = 0;
    for (int k = 0; k < n; ++k) {
      mu[static_cast<size_t>(k)] = clip2(xv[static_cast<size_t>(k)] / s);
      s1 += mu[static_cast<size_t>(k)];
      s2 += mu[static_cast<size_t>(k)] * mu[static_cast<size_t>(k)];
    }
    // The divisor n - 1 needs two SNPs; mygamma_setup ends the run before this point if GLS has
    // only one.
    var = (s2 - s1 * s1 / n) / (n - 1);
  }
  for (int k = 0; k < n; ++k) freq << ff(used[static_cast<size_t>(k)], mu[static_cast<size_t>(k)] / 2) << '\n';
  freq.close();
  h.mfnn = n;
  pl.mf_gamma1 = 2 * var;
  // Reported without ending the run, so an estimate-only run still gets its files. A run that goes
  // on to the H-inverse meets the stricter check_single_gamma, which refuses 0 as well.
  if (pl.mf_gamma1 < 0 || pl.mf_gamma1 > 2) {
    errl(1, f1a("Invalid estimate estimate for MFgamma", pl.mf_gamma1, ""));
    errl(2, f3("Method of estimation", dq(rtrim(h.how_mfgamma))));
    write_errlines(1, 2, false);
  }
  write_mfgamma_new();
}

}  // namespace tvn
