// The run that pools the covariance matrices of part analyses by iterative
// summation: per matrix the part estimates, the start matrix, the
// iterates and the pooled matrix in "PDMatrix.dat" and "PDBestPoint",
// both written whole at the end of the run.
#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/eigen.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/itsum.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/parameters.h"
#include "common/recfile.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

// Pools one covariance matrix after another, from 0 to numbers.krand, with a single itsumwork_t
// carrying the state between the steps. The part estimates go into a scratch file that is read
// once by get_startmatrix and then again from the top in every iterate of iter_sumpart. The order
// of calls matters: get_startmatrix sets neff, keeppos, zeropair and the start values in poolmat,
// iter_sumpart replaces poolmat by the pooled matrix, and write_pdmatrix turns that into text. The
// text of all matrices gathers in two strings, which reach the disk after the last matrix.
constexpr int32_t max_iterates = 100000;
// the mean squared change of an iterate on the scale of the variances: the
// pooled matrices then lie within about 1e-8 of their fixed point relative
// to their variances, also where the iterates close in slowly
constexpr double converge_limit = 1e-16;

// Without an allocated list of diagonal flags, no matrix counts as diagonal.
bool diag_of(int32_t k) { return model.diagonal.allocated() && model.diagonal(k); }
std::string name_of(int32_t k) { return rtrim(model.krandom(k)); }
std::string trait_name(int32_t a) {
  return model.trait.allocated() && a <= model.trait.ubound() ? model.trait(a) : std::string();
}

// The part scratch file of one matrix: written, then read; removed at the
// end of the matrix and when the run stops meanwhile.
class ScratchFile {
 public:
  // A file left behind by a run that ended without the destructor is cleared before a new one is
  // written.
  ScratchFile() { remove(); }
  // The reader is closed first, because some platforms refuse to remove a file that is still open.
  ~ScratchFile() {
    reader_.close();
    remove();
  }
  // A copy would remove the file on its own destruction while the other object still reads it.
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  RecReader& reader() { return reader_; }
  void open_reader() { reader_.open(itsum_scratch); }

 private:
  static void remove() {
    // With an error code, remove does not throw: a file that is not there is no error, and the
    // destructor cannot end the program through an exception.
    std::error_code ec;
    std::filesystem::remove(itsum_scratch, ec);
  }
  RecReader reader_;
};

// The table of all matrices of "itsum.tex", one row per pair of traits.
void tex_table(const itsumwork_t& w) {
  const int32_t nq = numbers.nq, kr = numbers.krand;
  // The repeat count of the format is two values for each matrix from 0 to kr, so kr = 2 gives 6.
  // It must agree with the pairs of values appended in the loop over k below.
  const std::string per = fmt_i(2 * kr + 2, 2);
  const FFormat diag("(i4,'&',i4,'&',i6," + per + "(' &',g14.6))");
  const FFormat off("(i4,'&',i4,'&',i6," + per + "(' &',3x,f8.3,3x))");
  int32_t e = 0;
  for (int32_t i = 1; i <= nq; ++i)
    for (int32_t j = i; j <= nq; ++j) {
      ++e;
      std::vector<FArg> a{i, j, w.nests(i, j)};
      for (int32_t k = 0; k <= kr; ++k) {
        a.emplace_back(w.texvals(e, 1, k));
        a.emplace_back(w.texvals(e, 2, k));
      }
      // the row ends without a blank before its mark
      unit(itsumtex_unit) << (i == j ? diag : off).line(std::span<const FArg>(a)) << "\\\\\n";
    }
}

}  // namespace

// Reads one record in the fixed order count, trait numbers, upper triangle, weight; the writer of
// the scratch file must keep the same order. The end of the file or a count outside 1 to nq stops
// the run, and the count is tested before it sizes the vectors.
itsum_part_t next_part(RecReader& scratch, int32_t nq) {
  itsum_part_t p;
  if (!scratch.next()) stop_tag("itsum scratch record");
  const int32_t t = scratch.get<int32_t>();
  if (t < 1 || t > nq) stop_tag("itsum scratch record");
  p.traits = scratch.get_vec<int32_t>(static_cast<size_t>(t));
  // The upper triangle with its diagonal: 3 traits have 3 * 4 / 2 = 6 elements.
  p.upper = scratch.get_vec<double>(static_cast<size_t>(t) * (t + 1) / 2);
  p.weight = scratch.get<double>();
  return p;
}

namespace itsumcovmat_detail {

// Everything is sized for the full nq traits, so the same arrays serve all matrices, whichever
// traits are kept; a reduced matrix fills the leading corner and keeps nq as its column length.
void alloc_work(itsumwork_t& w) {
  const int32_t nq = numbers.nq, kr = numbers.krand;
  alloc_or_stop("alloc itsumwork", [&] {
    w.partitr.alloc(nq);
    w.partcov.alloc(nq, nq);
    w.avgcov.alloc(nq, nq);
    w.avgcorr.alloc(nq, nq);
    w.nests.alloc(nq, nq);
    w.zeropair.alloc(nq, nq);
    w.varmin.alloc(nq);
    w.varmax.alloc(nq);
    w.keepitr.alloc(nq);
    w.keeppos.alloc(nq);
    w.poolmat.alloc(nq, nq);
    w.corrwork.alloc(nq, nq);
    w.eigvecs.alloc(nq, nq);
    w.eigvals.alloc(nq);
    // One row per pair of traits (4 traits give 10), two values per row, and a layer per matrix,
    // as the table is printed after all matrices are done.
    w.texvals.alloc_b(Bounds{1, static_cast<int64_t>(nq) * (nq + 1) / 2}, Bounds{1, 2}, Bounds{0, kr});
  });
  w.texvals.fill(0.0);
  w.zero = numbers.zero;
  w.eigzer = 100.0 * numbers.zero;
}

// Builds the start matrix in one pass over the records: sums and counts per element, averages,
// removal of traits without a variance, bending of the mean correlations if needed, and scaling
// back by the mean variances.
void get_startmatrix(itsumwork_t& w, RecReader& scratch) {
  const int32_t n = numbers.nq, k = w.irand;
  w.avgcov.fill(0.0);
  w.avgcorr.fill(0.0);
  w.nests.fill(0);
  // Stays false for random effects; for the residual matrix (k = 0) it marks elements that
  // iter_sumpart sets to zero in each iterate.
  w.zeropair.fill(false);
  // The limits start at opposite extremes, so that the first variance found sets both. A trait
  // without a positive variance keeps them, and they appear in the printed ranges.
  w.varmin.fill(1e14);
  w.varmax.fill(-1e14);
  // whether some part gives the element a covariance other than zero
  Mat<logical> informed(n, n);
  informed.fill(false);
  scratch.rewind();
  if (options.verbose) screen() << ff("Covariance matrix for ", name_of(k)) << '\n';

  for (int32_t rec = 1; rec <= itsum.nsubsets; ++rec) {
    const itsum_part_t part = next_part(scratch, n);
    const std::vector<int32_t>& p = part.traits;
    const std::vector<double>& s = part.upper;
    const int32_t t = static_cast<int32_t>(p.size());
    const double weight = part.weight;
    auto S = [&](int32_t i, int32_t j) { return s[static_cast<size_t>(ihmssf(i, j, t) - 1)]; };
    auto P = [&](int32_t i) { return p[static_cast<size_t>(i - 1)]; };
    // an element informs its pair unless it is zero (a covariance: to the
    // operational zero relative to its variances)
    for (int32_t i = 1; i <= t; ++i) {
      const double v = S(i, i);
      const int32_t a = P(i);
      // A negative variance informs the element, but it is left out of the mean, the range and the
      // count below.
      if (v != 0.0) informed(a, a) = true;
      if (v > 0) {
        w.avgcov(a, a) += v;
        w.avgcorr(a, a) += 1.0;
        w.nests(a, a) += 1;
        if (v < w.varmin(a)) w.varmin(a) = v;
        if (v > w.varmax(a)) w.varmax(a) = v;
      }
      for (int32_t j = i + 1; j <= t; ++j) {
        const double c = S(i, j);
        const int32_t b = P(j);
        w.avgcov(a, b) += c;
        w.avgcov(b, a) += c;
        // Written as a negated comparison so that a covariance that is not a number counts as
        // informing. The absolute value keeps the root real when one of the variances is negative.
        if (!(std::abs(c) <= numbers.zero * std::sqrt(std::abs(v * S(j, j)))))
          informed(a, b) = informed(b, a) = true;
        if (v > 0 && S(j, j) > 0) {
          // A covariance of 2 with variances 4 and 9 adds 2 / 6 = 0.333 to the sum of
          // correlations.
          const double r = c / std::sqrt(v * S(j, j));
          w.avgcorr(a, b) += r;
          w.avgcorr(b, a) += r;
          w.nests(a, b) += 1;
          w.nests(b, a) += 1;
        }
      }
    }
    if (options.verbose) {
      std::string l = "Input: Analysis No." + fmt_i(rec, 5) + "  Weight" + fmt_g(weight, 13, 5) + "    Traits";
      for (int32_t i = 1; i <= t; ++i) l += fmt_i(P(i), 4);
      screen() << l << '\n';
    }
  }

  // residual elements that no part informs are held at zero (a sum of
  // estimates that cancel is an estimate of zero, not a missing one)
  if (k == 0)
    for (int32_t b = 1; b <= n; ++b)
      for (int32_t a = 1; a <= n; ++a) w.zeropair(a, b) = !informed(a, b);
  // Sums over one part are already means, and pairs without a count are skipped, which avoids a
  // division by zero.
  for (int32_t b = 1; b <= n; ++b)
    for (int32_t a = 1; a <= n; ++a)
      if (w.nests(a, b) >= 2) {
        w.avgcov(a, b) /= w.nests(a, b);
        w.avgcorr(a, b) /= w.nests(a, b);
      }

  screen() << '\n' << " Average variances & ranges \n";
  const bool tex = options.pexil && unit_isopen(itsumtex_unit);
  if (tex) unit(itsumtex_unit) << "Average input variances and ranges: " << name_of(k) << '\n';
  // Printed before the matrices are reduced, while row numbers are still trait numbers.
  for (int32_t a = 1; a <= n; ++a) {
    const std::string vals = fmt_g(w.avgcov(a, a), 16, 6) + fmt_g(w.varmin(a), 16, 6) + fmt_g(w.varmax(a), 16, 6);
    screen() << ' ' << padto(trait_name(a), 20) << fmt_i(w.nests(a, a), 4) << vals << '\n';
    if (tex)
      unit(itsumtex_unit) << padto(trait_name(a), 20) << '&' << fmt_i(w.nests(a, a), 4) << '&'
                          << fmt_g(w.avgcov(a, a), 16, 6) << '&' << fmt_g(w.varmin(a), 16, 6) << '&'
                          << fmt_g(w.varmax(a), 16, 6) << " \\\\\n";
  }

  // the traits with an estimate, in increasing number
  w.keeppos.fill(0);
  // The two index lists are inverse to each other. If traits 1, 2 and 4 of 4 have a variance,
  // keepitr is 1, 2, 4 and keeppos is 1, 2, 0, 3, where 0 marks a trait that was dropped.
  w.neff = 0;
  for (int32_t a = 1; a <= n; ++a)
    if (w.nests(a, a) >= 1) {
      w.keepitr(++w.neff) = a;
      w.keeppos(a) = w.neff;
    }
  // Moves the kept rows and columns together; with trait 3 of 4 dropped, element (3, 1) takes the
  // value of traits 4 and 1. Separate matrices of full order are filled, so the column length
  // stays nq and the rest is zero.
  if (w.neff < n) {
    Mat<double> cov(n, n), corr(n, n);
    Mat<int32_t> ne(n, n);
    Mat<logical> zp(n, n);
    cov.fill(0.0);
    corr.fill(0.0);
    ne.fill(0);
    zp.fill(false);
    for (int32_t y = 1; y <= w.neff; ++y)
      for (int32_t x = 1; x <= w.neff; ++x) {
        const int32_t a = w.keepitr(x), b = w.keepitr(y);
        cov(x, y) = w.avgcov(a, b);
        corr(x, y) = w.avgcorr(a, b);
        ne(x, y) = w.nests(a, b);
        zp(x, y) = w.zeropair(a, b);
      }
    w.avgcov = cov;
    w.avgcorr = corr;
    w.nests = ne;
    w.zeropair = zp;
  }
  // a pooled matrix of another order than the model's cannot stand for it
  if (w.neff != model.kkfit(k)) {
    errl(1, ff("ITSUMCOV: matrix", k, " \"", name_of(k), "\" is fitted for", model.kkfit(k),
               " traits, the parts give variances for", w.neff));
    int l = 1;
    std::string missing;
    for (int32_t a = 1; a <= n; ++a)
      if (w.keeppos(a) == 0) missing += " " + std::to_string(a) + " \"" + rtrim(trait_name(a)) + "\"";
    if (!missing.empty()) errl(++l, " ... no part analysis gives a variance of trait(s)" + missing);
    errl(++l, ff("... list part analyses of these traits in ", dq(rtrim(filenames.subsetfile)),
                 ", or check that the name of each matrix"));
    errl(++l, ff("    in the header lines of the part files is that of the parameter file"));
    write_errlines(1, l, true);
  }
  const int32_t m = w.neff;

  for (int32_t x = 1; x <= m; ++x)
    for (int32_t y = x + 1; y <= m; ++y)
      if (w.nests(x, x) >= 1 && w.nests(y, y) >= 1 && w.nests(x, y) < 1)
        screen() << " No estimate for covariance between traits" << fmt_i(x, 3) << " and" << fmt_i(y, 3)
                 << " available !\n"
                 << "    WARNING : treating covariance as zero\n";

  std::vector<double> half(static_cast<size_t>(m) * (m + 1) / 2);
  for (int32_t x = 1; x <= m; ++x)
    for (int32_t y = x; y <= m; ++y) half[static_cast<size_t>(ihmssf(x, y, m) - 1)] = w.avgcorr(x, y);
  double es = 0.0;
  int32_t ineg = 0;
  eigem(half.data(), w.eigvals.data(), w.zero, w.eigzer, es, n, w.eigvecs.data(), m, ineg);
  w.corrwork.fill(0.0);
  if (ineg == 0) {
    for (int32_t y = 1; y <= m; ++y)
      for (int32_t x = 1; x <= m; ++x) w.corrwork(x, y) = w.avgcorr(x, y);
  } else {
    // bend towards the mean eigenvalue: the smallest becomes 10 x the limit
    const double mean = es / m, lmin = w.eigvals(m);
    // The line through the mean that takes lmin to the wanted value. With mean 1, lmin -0.2 and a
    // wanted 0.001, b = -0.999 / -1.2 = 0.8325; an eigenvalue of 2 then becomes 1.8325. Deviations
    // from the mean are all shrunk by the same factor, so the sum of the eigenvalues is kept.
    const double b = (10.0 * w.eigzer - mean) / (lmin - mean);
    screen() << '\n'
             << " Minimum eigenvalue           =" << fmt_g(lmin, 16, 6) << '\n'
             << " Mean eigenvalue              =" << fmt_g(mean, 16, 6) << '\n'
             << " Regression coeff. required   =" << fmt_g(b, 16, 6) << '\n';
    // Rebuilds the matrix as the sum of eigenvalue times vector times transposed vector, added
    // onto the zeros set above.
    for (int32_t i = 1; i <= m; ++i) {
      const double l = mean + b * (w.eigvals(i) - mean);
      for (int32_t y = 1; y <= m; ++y)
        for (int32_t x = 1; x <= m; ++x) w.corrwork(x, y) += l * w.eigvecs(x, i) * w.eigvecs(y, i);
    }
  }
  // Setting elements to zero can make an eigenvalue small or negative again, so this has to come
  // before tweak_matrix, which leaves zero elements at zero.
  for (int32_t y = 1; y <= m; ++y)
    for (int32_t x = 1; x <= m; ++x)
      if (w.zeropair(x, y)) w.corrwork(x, y) = 0.0;
  int32_t count = 0;
  // The diagonal is brought back to 1 after a raise: with a shift of 0.1, a correlation of 0.55
  // becomes 0.55 / 1.1 = 0.5. The scaling below therefore gives back the mean variances exactly on
  // the diagonal, up to rounding.
  tweak_matrix(w.corrwork.data(), 0.005, m, n, count, true);
  w.poolmat.fill(0.0);
  for (int32_t x = 1; x <= m; ++x)
    for (int32_t y = x; y <= m; ++y)
      w.poolmat(x, y) = w.poolmat(y, x) = std::sqrt(w.avgcov(x, x) * w.avgcov(y, y)) * w.corrwork(x, y);
}

// Appends the matrix to both texts, row by row over the upper triangle: one value per line in
// pdmatrix, one row per line in pdbest.
void write_pdmatrix(itsumwork_t& w, std::string& pdmatrix, std::string& pdbest) {
  const int32_t k = w.irand, m = model.kkfit(k);
  for (int64_t e = 1; e <= w.texvals.extent(1); ++e)
    for (int32_t c = 1; c <= 2; ++c) w.texvals(e, c, k) = 0.0;
  pdmatrix += "VAR  " + padto(model.krandom(k), 20) + fmt_i(m, 4) + fmt_i(model.krfit(k), 4) + '\n';
  // A diagonal matrix contributes just its m variances, and its layer of the table stays at the
  // zeros set above.
  if (diag_of(k)) {
    std::string line = " ";
    for (int32_t i = 1; i <= m; ++i) {
      pdmatrix += ff(w.poolmat(i, i)) + '\n';
      line += ff_item(w.poolmat(i, i));
    }
    pdbest += line + '\n';
    return;
  }
  int32_t count = 0;
  // Works on the leading neff rows of an array with column length nq. It changes poolmat itself
  // before anything is written, so both texts start from the same matrix.
  tweak_matrix(w.poolmat.data(), 1e-4, w.neff, numbers.nq, count, false);
  const double fac = itsum.itsum_diafact;
  int32_t e = 0;
  for (int32_t i = 1; i <= m; ++i) {
    std::string line = " ";
    for (int32_t j = i; j <= m; ++j) {
      ++e;
      const double v = w.poolmat(i, j);
      // The factor applies to variances of random effects, not to covariances or the residual
      // matrix, and pdbest takes the value without it. With a factor of 1.05, a variance of 2 is
      // 2.1 in pdmatrix and 2 in pdbest.
      pdmatrix += ff(k >= 1 && j == i && fac > 1.0 ? v * fac : v) + '\n';
      line += ff_item(v);
      if (options.pexil) {
        w.texvals(e, 1, k) = j == i ? w.avgcov(i, i) : w.avgcorr(i, j);
        w.texvals(e, 2, k) = j == i ? v : v / std::sqrt(w.poolmat(i, i) * w.poolmat(j, j));
      }
    }
    pdbest += line + '\n';
  }
}

}  // namespace itsumcovmat_detail

void itsumcovmat() {
  using namespace itsumcovmat_detail;
  if (options.details) screen() << ff("Start of \"ItSumCov\" ") << '\n';
  refuse_pool_models("ItSumCov");
  itsumwork_t w;
  alloc_work(w);
  // both result files are written whole at the end: a run that stops
  // leaves none (or the earlier ones) behind
  std::string pdmatrix, pdbest = ff(0.0, int32_t{0}) + '\n';
  // Opened ahead of the loop, as get_startmatrix adds its averages to the table file when it finds
  // the unit open.
  if (options.pexil) unit_open_whole(itsumtex_unit, "itsum.tex", false);
  get_filenames();

  // The loop runs on the member irand itself, from which the called functions learn which matrix
  // is current.
  for (w.irand = 0; w.irand <= numbers.krand; ++w.irand) {
    ScratchFile scratch;
    {
      // The inner block ends the writer before the reader opens the same file.
      RecWriter out(itsum_scratch);
      screen() << '\n' << ff("Begin: Random effect no. ", w.irand) << '\n';
      collect_estimates(w, out);
      out.close();
    }
    scratch.open_reader();
    get_startmatrix(w, scratch.reader());
    // A matrix that reaches max_iterates draws a warning and is still written out, with its last
    // iterate.
    iter_sumpart(w.neff, numbers.nq, scratch.reader(), itsum.nsubsets, max_iterates, w.keeppos, converge_limit,
                 w.poolmat, w.zeropair, name_of(w.irand));
    write_pdmatrix(w, pdmatrix, pdbest);
  }
  if (itsum.itsum_diafact > 1.0)
    pdmatrix += rtrim(parameters.cmtsymbol).substr(0, 1) + " Random effects variances have been multiplied by " +
                fmt_f(itsum.itsum_diafact, 8, 4) + '\n';
  const std::string mname = rtrim(filenames.pdmatrixfile), bname = rtrim(filenames.pdbestfile);
  replace_text_file(mname, pdmatrix);
  replace_text_file(bname, pdbest);

  errl(1, ff("End of \"ItSumCov\" "));
  errl(2, ff("Output files are \"", mname, "\" and  \"", bname, "\" "));
  errl(3, ff("Copy/rename \"", bname, "\" to \"BestPoint\" and use run option "));
  errl(4, ff("--best to generate summary file for genetic parameters "));
  write_errlines(1, 6, false);
  if (options.pexil) {
    // Has to follow the loop, since write_pdmatrix fills one layer of texvals per matrix.
    tex_table(w);
    unit_close(itsumtex_unit);
  }
  tavrindone();
}

}  // namespace tvn
