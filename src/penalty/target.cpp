// The shrinkage target of the penalties towards a covariance or correlation
// matrix ("COVARM", "CORREL"): read from "PenTargetMatrix", or built as the
// phenotypic covariance (correlation) matrix from the model's covariance
// matrices and written there; a run mode of its own builds it from the best
// point of a previous run.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "covariance/param.h"
#include "penalty/penalty.h"

namespace tvn {

namespace {

int32_t largest_order() {
  int32_t q = 0;
  for (int32_t r = 0; r <= numbers.krand; ++r) q = std::max(q, model.kkfit(r));
  return q;
}

void alloc_target(int32_t q) {
  auto& t = penalties.pentarget;
  // A target of the right order keeps its storage and its old values; expand_pentarget overwrites
  // every element afterwards.
  if (t.allocated() && t.extent(1) == q && t.extent(2) == q) return;
  alloc_or_stop("alloc pentarget", [&] { t.alloc(q, q); });
}


// Rows of a half-stored matrix for the screen: row i holds (1..i, i),
// eight fields of 13 columns from column 5 to a line.
void print_rows(const std::vector<double>& h, int32_t q) {
  auto& s = screen();
  for (int32_t i = 1; i <= q; ++i) {
    std::string l = fmt_i(i, 3) + " ";
    for (int32_t j = 1; j <= i; ++j) {
      // Starts a new line before the 9th, 17th and so on, so a row of 10 values takes one line of
      // eight and one of two.
      if (j > 1 && (j - 1) % 8 == 0) {
        s << l << '\n';
        l = "    ";
      }
      // j <= i, so row i of the printed lower triangle is read from the stored upper one; ihmssf
      // counts from 1, hence the -1.
      l += fmt_f(h[ihmssf(j, i, q) - 1], 13, 6);
    }
    s << l << '\n';
  }
}
void print_values(const std::vector<double>& v) {
  auto& s = screen();
  std::string l = "    ";
  for (size_t i = 0; i < v.size(); ++i) {
    l += fmt_f(v[i], 13, 6);
    // Flushing after eight values or at the last one, whichever comes first, avoids an empty line
    // when the count is a multiple of eight.
    if ((i + 1) % 8 == 0 || i + 1 == v.size()) {
      s << l << '\n';
      l = "    ";
    }
  }
}

// Eigenvalues of the half-stored h of order q, largest first.
std::vector<double> eigenvalues(const std::vector<double>& h, int32_t q) {
  // The eigenvectors in v, the sum es and the count ineg are there for the call to eigem only and
  // are dropped.
  std::vector<double> eig(static_cast<size_t>(q)), v(static_cast<size_t>(q) * q);
  double es = 0.0;
  int32_t ineg = 0;
  eigem(h.data(), eig.data(), numbers.zero, numbers.eigzer, es, q, v.data(), q, ineg);
  return eig;
}

}  // namespace

void expand_pentarget(const double* h, int32_t q) {
  // The positions from ihmssf run up to q(q + 1)/2. For q = 65535 that is 2147450880, which still
  // fits a 32-bit integer; for 65536 it is 2147516416, which does not.
  if (q >= 65536) {
    errl(1, ff("Routine ", "\"HALF2FULL\"", ": dimension too large for integer*4 adressing"));
    errl(2, ff("    n = ", q, " limit is", 65535));
    write_errlines(1, 2, true);
  }
  alloc_target(q);
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = i; j <= q; ++j)
      penalties.pentarget(i, j) = penalties.pentarget(j, i) = h[ihmssf(i, j, q) - 1];
}

// Works in place: reads the covariances from the lower triangle and writes the correlations to
// both.
void cov2cor_checked(double* a, int32_t n, int32_t ld) {
  auto at = [&](int32_t i, int32_t j) -> double& { return a[(i - 1) + static_cast<size_t>(j - 1) * ld]; };
  for (int32_t i = 1; i < n; ++i)
    for (int32_t j = i + 1; j <= n; ++j) {
      const double p = at(i, i) * at(j, j);
      if (p < numbers.zero) {
        errl(1, ff("\"COV2COR\"", ": Error calculating correlation matrix"));
        errl(2, ff("Variance zero or negative?", i, j, at(i, i), at(j, j)));
        write_errlines(1, 2, true);
      }
      at(i, j) = at(j, i) = at(j, i) / std::sqrt(p);
    }
  // Set only now, because the loop above needs the variances on the diagonal until the last pair
  // is done.
  for (int32_t i = 1; i <= n; ++i) at(i, i) = 1.0;
}

// Expands the stored form of matrix k to a full symmetric one in the leading n by n block of a.
// model.cov holds the upper triangle row by row, only the diagonal if diagonal(k) is set, or a
// single common variance if diagon1(k) is set. For n = 3 that is 6, 3 or 1 values.
void full_cov(int32_t k, int32_t n, double* a, int32_t ld) {
  const bool diag = model.diagonal.allocated() && model.diagonal(k);
  const bool diag1 = model.diagon1.allocated() && model.diagon1(k);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) a[(i - 1) + static_cast<size_t>(j - 1) * ld] = 0.0;
  int64_t pos = 0;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      // Skipped elements must not advance pos, since they have no place in model.cov; they keep
      // the 0 set above.
      if ((diag || diag1) && j != i) continue;
      const double v = model.cov(diag1 ? 1 : ++pos, k);
      a[(i - 1) + static_cast<size_t>(j - 1) * ld] = a[(j - 1) + static_cast<size_t>(i - 1) * ld] = v;
    }
}

// Checks a half-stored target of order mfit that was read from the file. A negative eigenvalue is
// an error, while one that is merely close to 0 is shown with a caution; make_starget is stricter
// with a target it builds itself.
void check_pentarget(const double* h) {
  const int32_t q = numbers.mfit;
  const std::vector<double> hv(h, h + static_cast<size_t>(q) * (q + 1) / 2);
  const std::vector<double> eig = eigenvalues(hv, q);
  for (int32_t i = 1; i <= q; ++i) {
    const double e = eig[i - 1];
    if (e < 0.0) {
      errl(1, ff("Error: Negative eigenvalue(s) in shrinkage ", "target matrix"));
      // The eigenvalues come largest first, so the last one is the smallest.
      errl(2, ff("last eigenvalue =", eig[q - 1]));
      errl(3, ff(" ... check that you have specified the UPPER ", "triangle  of the matrix"));
      write_errlines(1, 3, true);
    }
    if (e < 10.0 * numbers.eigzer) {
      screen() << ff("         eigenvalue no.", i, "  Value =", e) << '\n';
      tvn_caution();
    }
  }
  if (penalties.penchoice.substr(0, 6) == "CORREL")
    for (int32_t i = 1; i <= q; ++i) {
      // A CORREL target needs a unit diagonal, within eigzer, so a covariance matrix given by
      // mistake is reported here with its first offending element.
      const double d = h[ihmii(i, q) - 1];
      if (std::abs(d - 1.0) > numbers.eigzer) {
        errl(1, ff("Penalized estimation: CORREL specified but"));
        errl(2, ff("shrinkage target is not a correlation matrix"));
        errl(3, ff("Diagonal element", i, d));
        write_errlines(1, 3, true);
      }
    }
}

void make_starget() {
  auto& pn = penalties;
  // In the run mode of its own no analysis has filled the model's matrices, so the parameters are
  // set up and the best point is read before anything is summed.
  if (pn.best2phen) {
    set_nparms();
    options.bestonly = options.verbose = true;
    // At least one element, so that the buffer is not empty when nsigz is 0.
    std::vector<double> comps(static_cast<size_t>(std::max(estimates.nsigz, 1)));
    double xlike = 0.0;
    readbestpoint(1, comps.data(), xlike, true);
  }
  // Also resets numbers.mfit to the largest order, which other code reads as the order of the
  // target.
  const int32_t q = numbers.mfit = largest_order();
  alloc_target(q);
  std::vector<double> sum(static_cast<size_t>(q) * q, 0.0), a(sum.size());
  // With random regressions matrix 0 is left out of the sum.
  for (int32_t r = options.randreg ? 1 : 0; r <= numbers.krand; ++r) {
    const int32_t n = model.kkfit(r);
    // The matrices are added element by element, which makes sense only if all have the same
    // order; q is the largest, so a smaller one is the only mismatch possible.
    if (n < q) {
      errl(1, ff("Cannot calculate shrinkage target"));
      errl(2, ff("-> found unequal size of covariance matrices"));
      errl(3, ff("   largest size =", q));
      errl(4, ff("   size         =", n, "  for ", "\"" + rtrim(model.krandom(r)) + "\""));
      errl(5, ff("Calculate target matrix manually"));
      write_errlines(1, 5, true);
    }
    full_cov(r, q, a.data(), q);
    for (size_t e = 0; e < sum.size(); ++e) sum[e] += a[e];
  }
  // Scaled after the summation, as the correlation of a sum is not the sum of the correlations:
  // variances 1 + 3 and 4 + 5 with covariances 1 + 2 give 3 / sqrt(4 * 9) = 0.5.
  if (pn.penchoice.substr(0, 6) == "CORREL") cov2cor_checked(sum.data(), q, q);
  std::vector<double> h(static_cast<size_t>(q) * (q + 1) / 2);
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = i; j <= q; ++j) h[ihmssf(i, j, q) - 1] = sum[(i - 1) + static_cast<size_t>(j - 1) * q];
  expand_pentarget(h.data(), q);

  // a target that is not positive definite would leave tr(A^-1 T) without a
  // lower bound: it is refused whether shown or not
  const std::vector<double> eig = eigenvalues(h, q);
  if (options.verbose || pn.best2phen) {
    screen() << ff("Shrinkage target") << '\n';
    print_rows(h, q);
    screen() << ff("... with eigenvalues") << '\n';
    print_values(eig);
  }
  // Tested after the printout, so that the matrix and its eigenvalues are on the screen when it is
  // refused, and before the file is written.
  if (eig[q - 1] < numbers.eigzer) {
    errl(1, ff("Shrinkage target not positive definite!!!"));
    errl(2, ff("... no matrix written out"));
    write_errlines(1, 2, true);
  }

  std::string text;
  // One line per row of the upper triangle, from the diagonal on: q = 3 gives lines of 3, 2 and 1
  // values, the order in which read_pentarget_file takes them.
  for (int32_t i = 1; i <= q; ++i) {
    std::string l = " ";
    for (int32_t j = i; j <= q; ++j) l += ff_item(h[ihmssf(i, j, q) - 1]);
    text += l + '\n';
  }
  const std::string name = rtrim(filenames.ptargetfile);
  replace_text_file(name, text);
  if (options.verbose)
    screen() << ff(pn.penchoice.substr(0, 6) == "CORREL" ? "Phenotypic correlation matrix written to "
                                                         : "Phenotypic covariance matrix written to ",
                   "\"" + name + "\"")
             << '\n';
  if (pn.best2phen) tavrindone();
}

void get_pentarget() {
  auto& pn = penalties;
  const int32_t q = numbers.mfit;
  alloc_target(q);
  alloc_eig(q);
  const std::string name = "\"" + rtrim(filenames.ptargetfile) + "\"";
  // The target is built only if no file was asked for and no_unpen is off, which an unpenalised
  // analysis sees to in a series; otherwise the model's matrices are not the estimates wanted, and
  // the file is read.
  if (!pn.read_pentarget && !pn.no_unpen) {
    make_starget();
    errl(1, ff("Penalized estimation: shrinkage target built from the unpenalised estimates, written to ", name));
    write_errlines(1, 1, false);
    return;
  }
  read_pentarget_file();
  errl(1, ff("Penalized estimation: shrinkage target read from ", name));
  write_errlines(1, 1, false);
}

void read_pentarget_file() {
  const int32_t q = numbers.mfit;
  alloc_eig(q);
  const std::string name = rtrim(filenames.ptargetfile);
  require_regular_input(name, "Penalty target file");
  if (!std::filesystem::is_regular_file(name)) {
    errl(1, ff("Need file: ", "\"" + name + "\"", " for shrinkage target"));
    errl(2, ff("... file does not seem to exist !"));
    write_errlines(1, 2, true);
  }
  // Full count of the upper triangle, in 64 bits: q = 4 expects 10 values.
  const int64_t want = static_cast<int64_t>(q) * (q + 1) / 2;
  std::vector<double> h;
  bool bad = false;
  {
    std::ifstream in(name);
    std::string line;
    int64_t lineno = 0;
    // Values are collected in the order they appear, whatever the line breaks, so one long line
    // reads the same as one line per row.
    while (!bad && read_text_line(in, line, name, ++lineno)) {
      FreeReader r(line);
      double z = 0.0;
      ReadStatus st;
      while ((st = r.next(z)) == ReadStatus::ok) h.push_back(z);
      // Anything but a clean end of the line means that something in it could not be read as a
      // number.
      if (st != ReadStatus::end) bad = true;
    }
    // Leaving the loop without reaching the end of the file means that reading failed, so a
    // partial target is not accepted.
    if (!in.eof()) bad = true;
  }
  // the file states no order: a count other than that of this analysis is a
  // target of another model
  if (bad || static_cast<int64_t>(h.size()) != want) {
    errl(1, ff("Error trying to read shrinkage target from file ", "\"" + name + "\""));
    errl(2, ff("Expecting to read", static_cast<int32_t>(want), " elements"));
    errl(3, bad ? ff(" ... found a value that is not a number") : ff(" ... found", static_cast<int32_t>(h.size())));
    write_errlines(1, 3, true);
  }
  // Checked before it is expanded, so penalties.pentarget receives the values only after the
  // checks have run.
  check_pentarget(h.data());
  expand_pentarget(h.data(), q);
}

}  // namespace tvn
