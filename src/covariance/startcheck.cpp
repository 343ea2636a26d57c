// Check of the starting covariance matrices before any set-up work: each
// must be positive definite, or positive semi-definite with no more zero
// eigenvalues than its order less its fitted rank.
#include <algorithm>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "covariance/covariance.h"
#include "covariance/covinv.h"
#include "covariance/param.h"

namespace tvn {

namespace {

// An unallocated vector, or one that ends before k, counts as false. The tests run left to right,
// so f(k) is read only once both have passed.
bool flag(const Vec<logical>& f, int32_t k) { return f.allocated() && k <= f.ubound() && f(k); }

// Stops when matrix k (residual step t) is not a valid matrix of starting
// values; a, its upper triangle by rows (order q).
void check_one(int32_t k, int32_t t, int32_t q, const std::vector<double>& a) {
  // The fitted rank is capped at the order, so q - r, the number of zero eigenvalues allowed,
  // cannot go below 0.
  const int32_t r = std::min(model.krfit(k), q);
  std::vector<double> e(q), v(static_cast<size_t>(q) * q);
  double es = 0;
  int32_t ineg = 0;
  eigem(a.data(), e.data(), numbers.zero, numbers.eigzer, es, q, v.data(), q, ineg);
  // the eigenvalues of the matrix in the units of its own variances (its
  // correlation matrix), so that the test does not depend on the unit of a
  // trait; a variance that is not positive fails as it stands
  std::vector<double> scale(static_cast<size_t>(q)), rel(static_cast<size_t>(q));
  // One variance that is not positive switches the whole test below to the unscaled eigenvalues.
  bool nonpositive = false;
  for (int32_t i = 1; i <= q; ++i) {
    // Diagonal elements of the packed triangle: for q = 3 they stand at positions 1, 4 and 6,
    // counted from 1, hence the - 1.
    const double d = a[ihmii(i, q) - 1];
    // Written as !(d > 0) rather than d <= 0 so that a NaN variance is caught too.
    nonpositive = nonpositive || !(d > 0);
    scale[i - 1] = d > 0 ? d : 1.0;
  }
  count_scaled_below(a.data(), scale.data(), q, numbers.eigzer, rel.data());
  const double tol = numbers.zero;
  int32_t nzero = 0;
  bool negative = false;
  for (int32_t i = 0; i < q; ++i) {
    const double x = nonpositive ? e[i] : rel[i];
    // A negative eigenvalue is counted here as well; values within tol of zero count as zero but
    // not as negative.
    if (x < tol) ++nzero;
    if (x < -tol) negative = true;
  }
  // With q = 4 and r = 2, two eigenvalues near zero pass and three stop the run; with r = q not
  // even one passes.
  if (nzero <= q - r && !negative) return;
  std::string which = k == 0 ? "residual" : "random effect " + std::to_string(k);
  if (k == 0 && model.rr_resteps >= 2) which += ", step " + std::to_string(t);
  const std::string name = model.krandom.allocated() ? rtrim(model.krandom(k)) : which;
  int32_t l = 0;
  errl(++l, std::string(r < q ? " Starting covariance matrix not positive semi-definite: \""
                              : " Starting covariance matrix not positive definite: \"") +
               name + "\" (" + which + ")");
  errl(++l, ff("   order of fit =", q, "  rank of fit =", r));
  errl(++l, "   eigenvalues :");
  // Six eigenvalues to a line. A matrix too large for the message buffer has its list cut short,
  // which leaves space for the closing advice.
  const int32_t per = 6, room = errorlines_t::nlines - 4;
  for (int32_t i = 0; i < q && l < room; i += per) {
    std::string line = "  ";
    for (int32_t j = i; j < std::min(q, i + per); ++j) line += edit_g(e[j], 16, 8);
    errl(++l, line);
  }
  errl(++l, r < q ? " -> a matrix of reduced rank may have " + std::to_string(q - r) + " zero eigenvalue(s), none negative"
                  : ff(" -> give a positive definite matrix of starting values (upper triangle by rows)"));
  write_errlines(1, l, true);
}

}  // namespace

// Tries the inversion on the parameter vector itself. Only when that fails is the matrix of the
// effect reported in k rebuilt from model.cov, to show its eigenvalues in the message.
void check_startparams() {
  bool fail = false;
  int32_t k = 0;
  g_inverse(estimates.parvec.data(), estimates.nparm, 0, k, fail);
  if (!fail) return;
  const bool one = flag(model.diagon1, k);
  const bool diag = one || flag(model.diagonal, k);
  const int32_t q = one ? 1 : model.kkfit(k);
  std::vector<double> a(static_cast<size_t>(q) * (q + 1) / 2, 0.0), ev(static_cast<size_t>(q));
  // Diagonal matrices are stored as their variances alone, so element i is read directly and the
  // off-diagonals keep the 0 they were filled with.
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = i; j <= q; ++j)
      if (!diag || i == j) a[ihmssf(i, j, q) - 1] = model.cov(diag ? i : ihmssf(i, j, q), k);
  const std::vector<double> scale = row_scales(k, q);
  // Called for the eigenvalues it leaves in ev; its return value is not needed, as the failure is
  // already known.
  count_scaled_below(a.data(), scale.data(), q, numbers.eigzer, ev.data());
  const std::string name = model.krandom.allocated() ? rtrim(model.krandom(k)) : std::string();
  int32_t l = 0;
  errl(++l, " Starting covariance matrix not safely positive definite: \"" + name + "\" (random effect " +
                std::to_string(k) + ")");
  errl(++l, rows_of_coefficients(k)
                ? "   eigenvalues relative to the scales of its rows, the \"raw\" variances of their traits over the"
                  " largest squares of their basis functions :"
                : "   eigenvalues relative to the \"raw\" variances of its traits :");
  // Keeps lines free for the limit, the two lines of advice and the one start_source_line may add.
  const int32_t per = 6, room = errorlines_t::nlines - 6;
  for (int32_t i = 0; i < q && l < room; i += per) {
    std::string line = "  ";
    for (int32_t j = i; j < std::min(q, i + per); ++j) line += edit_g(ev[static_cast<size_t>(j)], 16, 8);
    errl(++l, line);
  }
  errl(++l, ff("   limit =", numbers.eigzer));
  errl(++l, ff(" -> give starting variances that are not tiny against the \"raw\" variances"));
  errl(++l, ff("    and correlations that are not close to +1 or -1"));
  write_errlines(1, start_source_line(l), true);
}

// Takes the number of the last message line filled and returns the new last one, unchanged unless
// this is a continuation run.
int32_t start_source_line(int32_t l) {
  if (!options.continew) return l;
  errl(++l, ff(" -> these starting values were read from \"", rtrim(filenames.bestfile), "\" (continuation run)"));
  return l;
}

void check_startcovs() {
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    if (k > 0 && model.kovrnd.allocated() && k <= model.kovrnd.ubound() && model.kovrnd(k) == "PEQ")
      continue;  // its elements between traits without repeated records are no parameters
    const bool rr = k == 0 && options.randreg;
    if (rr && (model.rr_resvar == "FUN" || model.rr_resvar == "IND")) continue;
    const bool one = flag(model.diagon1, k);
    const bool diag = one || flag(model.diagonal, k);
    const int32_t q = one ? 1 : model.kkfit(k);
    if (q < 1) continue;
    // At least one pass, so a step count of 0 still has its single matrix checked.
    const int32_t steps = rr ? std::max(1, model.rr_resteps) : 1;
    const int32_t nh = q * (q + 1) / 2;
    for (int32_t t = 1; t <= steps; ++t) {
      std::vector<double> a(nh, 0.0);
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) {
          if (diag && j != i) continue;
          // Matrices of successive steps follow one another, each taking q elements if diagonal
          // and nh if full. For q = 3 and t = 2 the first element is at 4 or at 7. The 64-bit
          // product keeps the offset from overflowing.
          const int64_t p = diag ? static_cast<int64_t>(t - 1) * q + i
                                 : static_cast<int64_t>(t - 1) * nh + ihmssf(i, j, q);
          // Whatever the storage, a is filled as a full packed triangle, the layout check_one
          // reads.
          a[ihmssf(i, j, q) - 1] = model.cov(p, k);
        }
      check_one(k, t, q, a);
    }
  }
}

}  // namespace tvn
