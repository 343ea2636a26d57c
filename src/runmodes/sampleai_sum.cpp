// Summary of the sampling run, "SumSampleAI.out": the AI matrices, the
// matrices sampled, and per parameter and component the estimate, the mean
// over the replicates, the AI sampling variance and the variance over the
// replicates. Lines of the tables go to the screen as well.
#include <cmath>
#include <string>

#include "common/estimates.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/ssimulation.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "runmodes/sampleai.h"

namespace tvn::sample_aimatrix_detail {

namespace {

constexpr int sum_unit = 3;

// Only usable between the unit_open and the write_tvnbottom of summary, so nine and wr_mm2 depend
// on that channel being open.
std::ostream& file() { return unit(sum_unit); }

// Values in 13 columns with 6 significant digits, nine to a line; further
// lines indented as the first (indent: the text before the first value).
void nine(const std::string& indent, const double* v, int64_t n) {
  std::string l = indent;
  for (int64_t i = 0; i < n; ++i) {
    // A full line goes out only when another value follows: 9 values make one line, 10 make two.
    // With n = 0 the indent alone is written as a line.
    if (i > 0 && i % 9 == 0) {
      file() << l << '\n';
      l = std::string(indent.size(), ' ');
    }
    l += fmt_g(v[i], 13, 6);
  }
  file() << l << '\n';
}

// A label, "=" in column 30 and an integer in the 10 columns after it.
std::string at30(const std::string& label, int64_t v) { return padto(label, 29) + "=" + fmt_i(v, 10); }

// Pivot orders in 3 columns, at most 40 to a line, continued under the first.
std::string pivots(int32_t k) {
  const std::string head = " Ordering of pivots:";
  std::string l = head;
  for (int64_t i = 1; i <= estimates.index.extent(1); ++i) {
    // The break comes before entry 41, 81 and so on, so an order of exactly 40 has no empty
    // continuation line. The result can hold newlines and still goes out as one string through
    // wr_mm2.
    if (i > 1 && (i - 1) % 40 == 0) l += "\n" + std::string(head.size(), ' ');
    l += fmt_i(estimates.index(i, k), 3);
  }
  return l;
}

}  // namespace

// Prints whatever sumline holds, without trailing blanks, and leaves it unchanged. Callers
// therefore set sumline anew before each call, or the previous line appears twice.
void SampleRun::wr_mm2() {
  const std::string l = rtrim(sumline);
  screen() << l << '\n';
  file() << l << '\n';
}

// Last step of the run: it reports results already held in the members and does not return to its
// caller, since tavrindone ends the program. Output through file() alone stays off the screen;
// lines set in sumline reach both.
void SampleRun::summary() {
  auto& e = estimates;
  const int32_t kr = numbers.krand;
  const bool pars = options.samplechols;
  const std::string name = rtrim(filenames.sumsampfile);
  unit_open(sum_unit, name, false);  // written whole
  write_tvnhead(sum_unit, "Summary sampling covariances using AI inverse");
  write_tvnfiles(sum_unit);

  file() << ff("Maximum of log likelihood found   =", e.xbest) << '\n';
  file() << ff("Total no. of parameters           =", e.nparm) << '\n';
  if (pars) {
    // a singular matrix has no finite condition number
    file() << (eigmin > 0 ? ff("Condition no. of AI matrix (pars) =", eigmax / eigmin)
                          : ff("Condition no. of AI matrix (pars) =", " n/a (singular)"))
           << '\n';
  }
  file() << ff("... largest eigenvalue            =", eigmax) << '\n';
  file() << ff("... smallest eigenvalue           =", eigmin) << '\n';
  file() << " Eigenvalues of average information matrix \n";
  nine("", evals.data(), evals.size());
  if (nnonzero < evals.size()) {
    file() << ff("Ignored eigenvalues of AI < than  =", numbers.eigzer, " (scaled to a unit diagonal)") << '\n';
    file() << ff("... no. of non-zero eigenvalues   =", nnonzero) << '\n';
  }
  file() << " Diagonal elements of inverse of AI matrix\n";
  file() << " Smallest  =" << fmt_g(diamin, 13, 6) << '\n';
  file() << " Largest   =" << fmt_g(diamax, 13, 6) << '\n';
  // ksingle is the number of the one matrix sampled, and negative when all are. Number 0 is a
  // valid matrix, hence the test with >= 0.
  if (ksingle >= 0) {
    file() << " Sampling covariance matrix for RE \"" << rtrim(model.krandom(ksingle)) << "\"\n";
    file() << at30(" Dimension of matrix", mxord) << '\n';
    if (krank < mxord) file() << at30(" ... estimated at rank", krank) << '\n';
    file() << " Eigenvalues of covariance matrix\n";
    // Passes a pointer to the first of krank consecutive values, which relies on the first index
    // of eig1 running fastest in memory. At reduced rank only krank eigenvalues are listed, not
    // mxord.
    nine("", &eig1(1, ksingle), krank);
    file() << ff("No. of parameters to be sampled   =", npars) << '\n';
    file() << " Eigenvalues of matrix of inverse of information matrix\n";
    nine("", eiginv.data(), eiginv.size());
  } else {
    file() << " Sampling covariance matrices for all REs\n";
    file() << " Eigenvalues \n";
    // With randreg set matrix 0 is left out here, though the loops over pivots and ntrunc further
    // down still start at 0.
    for (int32_t k = options.randreg ? 1 : 0; k <= kr; ++k)
      nine(padto(" \"" + rtrim(model.krandom(k)) + "\"", 24), &eig1(1, k), model.krfit(k));
  }

  // one table: rows with a non-zero estimate (or AI variance), E where C is not zero
  const std::string header = [] {
    std::string h(92, ' ');
    const char* letters_at = "ABCDE";
    // Places the letters at offsets 27, 43, 59, 75 and 91, the last just fitting the 92
    // characters. A row has 20 characters before its four 16-wide values, so A stands within
    // columns 21 to 36 and E within the percentage in 85 to 93. Change the widths in both places
    // together.
    for (int c = 0; c < 5; ++c) h[static_cast<size_t>(27 + 16 * c)] = letters_at[c];
    return h;
  }();
  // row_of fills in the name and the four values of row k, or returns false to drop the row.
  // Dropped rows keep their number, so the numbers printed can have gaps.
  auto table = [&](const char* title, int32_t rows, auto&& row_of) {
    sumline = ff(title);
    wr_mm2();
    sumline = header;
    wr_mm2();
    int32_t shown = 0, with_e = 0;
    double esum = 0;
    for (int32_t k = 1; k <= rows; ++k) {
      std::string nm;
      double a = 0, b = 0, c = 0, d = 0;
      if (!row_of(k, nm, a, b, c, d)) continue;
      ++shown;
      std::string l = " " + padto(nm, 14) + fmt_i(k, 5) + fmt_g(a, 16, 7) + fmt_g(b, 16, 7) + fmt_g(c, 16, 7) +
                      fmt_g(d, 16, 7);
      // Guards the division by c. For c = 2 and d = 2.3 the difference is 15.0 and gets one star;
      // for d = 2.5 it is 25.0 and gets two. The limits are strict: exactly 10 gets none.
      if (c != 0) {
        const double pct = 100 * std::abs(d - c) / c;
        l += fmt_f(pct, 9, 1) + (pct > 20 ? "**" : pct > 10 ? "* " : "  ");
        esum += pct;
        ++with_e;
      } else {
        l += "      n/a";
      }
      sumline = l;
      wr_mm2();
    }
    // Only rows that have a percentage count in the average; those marked n/a do not dilute it.
    // The 69 blanks bring the text to 84 characters, so the average lands under column E.
    sumline = " " + padto("Average (%)   ", 14) + std::string(69, ' ') +
              (with_e > 0 ? fmt_f(esum / with_e, 9, 1) : std::string("      n/a"));
    wr_mm2();
    if (shown < rows) {
      sumline = " Values set to zero have been omitted";
      wr_mm2();
    }
  };

  if (pars) {
    sumline = at30(" No. of parameters", npars);
    wr_mm2();
    // The distinct elements of a symmetric matrix: 10 parameters give 55. Widening comes before
    // the product, which would pass the 32-bit range from 46341 parameters on.
    sumline = at30(" No. of sampling covariances", static_cast<int64_t>(npars) * (npars + 1) / 2);
    wr_mm2();
    sumline = " *** Sampling elements of CHOLESKY factor from MVN";
    wr_mm2();
    // Runs over all matrices, or just once for a single one, whose name the file already has from
    // the heading above.
    for (int32_t k = ksingle < 0 ? 0 : ksingle; k <= (ksingle < 0 ? kr : ksingle); ++k) {
      if (ksingle < 0) {
        sumline = ff(rtrim(model.krandom(k)));
        wr_mm2();
      }
      sumline = pivots(k);
      wr_mm2();
      if (e.logdiagonals(k)) {
        sumline = " Using log transform. of diagonals";
        wr_mm2();
      }
    }
    screen() << '\n';
    table("\"Parameter\" scale: Means & variances over replicates", npars,
          [&](int32_t k, std::string& nm, double& a, double& b, double& c, double& d) {
            // Both must be zero to drop the row: on the log scale an estimate of 0 is a real
            // value, belonging to a diagonal of 1.
            if (estim(k) == 0 && aiinvp(k, k) == 0) return false;
            nm = sampnames(k);
            a = estim(k);
            b = psums(k);
            c = aiinvp(k, k);
            // psumsq is a packed triangle, so ihmii turns the diagonal position k into its single
            // index, while aiinvp takes both subscripts.
            d = psumsq(ihmii(k, npars));
            return true;
          });
  } else {
    sumline = " *** Sampling elements of COVARIANCE matrix from MVN";
    wr_mm2();
    if (ssimulation.truncate) {
      sumline = " Truncation of eigenvalues at 10**(-4) chosen";
      wr_mm2();
    }
  }
  // Written in both modes, so a run that samples Cholesky elements gets two tables.
  table("\"Covariance\" scale: Means & variances over replicates", ncomps,
        [&](int32_t i, std::string& nm, double& a, double& b, double& c, double& d) {
          // Here a zero estimate alone drops the row, whatever its variance. covvec is read from
          // ncomp0 on, while zbar, vsamp and zcov count from 1: with ncomp0 = 6, row 1 takes
          // covvec(7).
          if (e.covvec(ncomp0 + i) == 0) return false;
          nm = e.covnames(i);
          a = e.covvec(ncomp0 + i);
          b = zbar(i);
          c = vsamp(i, i);
          d = zcov(ihmii(i, ncomps));
          return true;
        });
  for (const char* legend :
       {"A: Estimate from \"BestPoint\"", "B: Mean sample over replicates", "C: Variance from average information matrix",
        "D: Variance over replicates", "E: Relative difference in variances: 100*|D-C|/C"}) {
    sumline = std::string(24, ' ') + legend;
    wr_mm2();
  }
  screen() << '\n';
  file() << '\n';
  sumline = ff("Output file: \"", sampfile, "\"");
  wr_mm2();
  sumline = ff("No. of samples written out     =", ssimulation.nrepsim);
  wr_mm2();
  if (ssimulation.truncate) {
    sumline = ff("Minimum eigenvalue allowed     =", numbers.small, " (relative to the phenotypic variances)");
    wr_mm2();
    if (ksingle >= 0) {
      sumline = ff("No. of samples modified        =", ntrunc(ksingle));
      wr_mm2();
    } else {
      for (int32_t k = 0; k <= kr; ++k) {
        sumline = ff("No. of samples modified         =", ntrunc(k), k);
        wr_mm2();
      }
    }
  }
  // Must follow the last wr_mm2, which still writes to this channel.
  write_tvnbottom(sum_unit);  // closes the channel: the file is put in place
  tavrindone();
}

}  // namespace tvn::sample_aimatrix_detail
