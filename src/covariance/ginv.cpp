// Inverses and log determinants of the random-effect covariance matrices.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/eigen.h"
#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/randomvars.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "covariance/outsize.h"
#include "covariance/param.h"

namespace tvn {

// Forms the na by nb product of a (na by nk) and b (nk by nb), all stored by column with their own
// leading dimensions. p must hold ldp * ldp elements with na and nb within ldp, and must not
// overlap a or b, because it is cleared before they are read.
void acc_matmul(const double* a, const double* b, double* p, int32_t na, int32_t nb, int32_t nk,
                int32_t lda, int32_t ldb, int32_t ldp) {
  if (na > lda || nk > lda) {
    screen() << ff("acc_matmul", na, nb, nk, lda, ldb, ldp) << '\n';
    stop_tag("accmul na");
  }
  if (nb > ldb || nk > ldb) stop_tag("accmul nb");
  std::fill(p, p + static_cast<size_t>(ldp) * ldp, 0.0);
  for (int32_t j = 0; j < nb; ++j) {
    for (int32_t i = 0; i < na; ++i) {
      double s = 0;
      for (int32_t l = 0; l < nk; ++l) {
        const double x = a[i + static_cast<size_t>(l) * lda];
        const double y = b[l + static_cast<size_t>(j) * ldb];
        // A zero factor adds nothing, so its term is left out even when the other factor is
        // infinite or not a number.
        if (x == 0.0 || y == 0.0) continue;
        if (x == 1.0) s += y;
        else if (y == 1.0) s += x;
        else s += x * y;
      }
      // A sum of 1e-14 or less in size stays at the zero filled in above, so rounding residue does
      // not later look like a real element.
      if (std::abs(s) > 1e-14) p[i + static_cast<size_t>(j) * ldp] = s;
    }
  }
}

// The derivative of lambda with respect to its transformed parameter: for a logarithm it is lambda
// itself, for a logistic lambda * (1 - lambda), so 0.2 gives 0.16. Any other form counts as
// untransformed and gives 1.
double canon_scale(const std::string& form, double lambda) {
  const std::string f = rtrim(form);
  if (f == "LOGARITH") return lambda;
  if (f == "LOGISTIC") return lambda * (1.0 - lambda);
  return 1.0;
}

// Maps factor row j to the row it was pivoted from. Residual steps lie one after another in the
// index, so with kkfit(0) = 3, row 1 of step 2 is read at position 4; s has no effect for k > 0.
int32_t cholrow(int32_t j, int32_t k, int32_t s) {
  const int32_t o = k == 0 ? model.kkfit(0) * (s - 1) : 0;
  return estimates.index(o + j, k);
}

namespace {

// Lower triangle of the leading n x n block of a (leading dimension ld) to
// half storage, and back as a full symmetric matrix with the rest cleared.
void full2half(const double* a, int32_t n, int32_t ld, double* h) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) h[ihmssf(j, i, n) - 1] = a[(i - 1) + static_cast<size_t>(j - 1) * ld];
}
void half2full(const double* h, int32_t n, int32_t ld, double* a) {
  // Clearing the full ld by ld square leaves the rows and columns beyond n at zero, whatever they
  // held before.
  std::fill(a, a + static_cast<size_t>(ld) * ld, 0.0);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      const double v = h[ihmssf(i, j, n) - 1];
      a[(i - 1) + static_cast<size_t>(j - 1) * ld] = v;
      a[(j - 1) + static_cast<size_t>(i - 1) * ld] = v;
    }
}

// Warning for a random-effect matrix of lower rank than fitted; the list of
// ignored eigenvalues is cut to what the message buffer holds.
void rank_warning(int32_t k, int32_t rfit, int32_t rank, const double* eig) {
  errl(1, ff("Potential numerical problem for covariance for RE", k));
  errl(2, ff("Rank: fitted ", rfit, " found", rank));
  errl(3, ff("Ignored eigenvalue(s) in calculating log determinant of"));
  errl(4, ff("covariance matrix - this may lead to a big jump in log L"));
  errl(5, ff("which is spurious & may hinder convergence"));
  int32_t last = 5;
  const int32_t room = errorlines_t::nlines - 5;
  const int32_t nign = rfit - rank;
  // When the ignored eigenvalues do not fit, one line is kept back for the count of the rest: with
  // room for 5 lines and 7 ignored values, 4 are listed and the fifth line reports 3 more.
  const int32_t nlist = nign <= room ? nign : room - 1;
  for (int32_t i = rank + 1; i <= rank + nlist; ++i) errl(++last, ff("eig", i, eig[i - 1]));
  if (nlist < nign) errl(++last, ff("eig", nign - nlist, " further eigenvalue(s) not listed"));
  write_errlines(1, last, false);
}

}  // namespace

// Works on a packed copy of the leading n by n block, then writes the result over a with both
// triangles filled. Only the lower triangle of a is read. Given scales select the scaled routine,
// and iprint then has no effect.
void fdjvxhf(double* a, double& logdet, double tol, int32_t& rank, int32_t n, int32_t ld,
             bool iprint, const double* scale) {
  std::vector<double> h(static_cast<size_t>(ld) * (ld + 1) / 2);
  full2half(a, n, ld, h.data());
  if (scale) scaled_djvxhf(h.data(), logdet, tol, rank, n, scale);
  else djvxhf(h.data(), logdet, tol, rank, n, iprint);
  half2full(h.data(), n, ld, a);
}

namespace g_inverse_detail {

namespace {

// The output arrays at the extents of the current parameterisation.
void size_outputs(randomvars_t& rv, int32_t lder) {
  const int64_t m = numbers.mfit, kr = numbers.krand;
  covsize::ensure(rv.sigs, "alloc sigs", Bounds{1, m}, Bounds{1, m}, Bounds{1, kr});
  covsize::ensure(rv.detran, "alloc detran", Bounds{1, kr});
  // Without derivatives only the matrices and log determinants are needed. The derivative arrays
  // below are indexed by parameter number, not from 1: with ngdstrt = 3 and ngdend = 9 their
  // slices run from 4 to 9.
  if (lder <= 0) return;
  const Bounds p{estimates.ngdstrt + 1, estimates.ngdend};
  covsize::ensure(rv.td0, "alloc td0", Bounds{1, m}, Bounds{1, m}, p);
  covsize::ensure(rv.td, "alloc td", Bounds{1, m}, Bounds{1, m}, p);
  covsize::ensure(rv.trran1, "alloc trran1", p);
  covsize::ensure(rv.lltd, "alloc lltd", Bounds{1, m}, Bounds{1, m}, p);
  if (options.randreg && kr >= 2 && estimates.para_form(2) == "CanonDec") {
    covsize::ensure(rv.td0cc, "alloc td0cc", Bounds{1, m}, Bounds{1, m}, p);
    covsize::ensure(rv.tdcc, "alloc tdcc", Bounds{1, m}, Bounds{1, m}, p);
    covsize::ensure(rv.trran1cc, "alloc trran1cc", p);
  }
  covsize::ensure_penalty_slices();
}

// Matrix k (mfit x mfit, column-major) into rv.sigs.
void put_sigs(randomvars_t& rv, int32_t k, const std::vector<double>& m) {
  const int32_t mfit = numbers.mfit;
  for (int32_t j = 1; j <= mfit; ++j)
    for (int32_t i = 1; i <= mfit; ++i) rv.sigs(i, j, k) = m[(i - 1) + static_cast<size_t>(j - 1) * mfit];
}

// Builds each random-effect matrix through covs, puts its inverse in rv.sigs and its log
// determinant in rv.detran, and with lder > 0 adds the derivative matrices. On failure it returns
// at once with kcurr naming the effect, and the effects after it keep zeros.
void ginv_muv(randomvars_t& rv, double* x, int32_t lder, int32_t& kcurr, bool& fail,
              const covsource_t& covs) {
  const int32_t mfit = numbers.mfit;
  const int32_t krand = numbers.krand;
  std::vector<double> eig(std::max(mfit, 1)), half(static_cast<size_t>(mfit) * (mfit + 1) / 2 + 1),
      ret(static_cast<size_t>(mfit) * mfit), inv(static_cast<size_t>(mfit) * mfit);
  fail = false;
  size_outputs(rv, lder);
  // size_outputs keeps an array that is large enough, so values of an earlier call are still in
  // it. Clearing matters because some effects below write no determinant or no matrix at all.
  if (rv.sigs.allocated()) rv.sigs.fill(0.0);
  if (rv.detran.allocated()) rv.detran.fill(0.0);
  estimates.mestep = 1;
  if (lder > 0) {
    if (rv.lltd.allocated()) rv.lltd.fill(false);
    if (rv.td.allocated()) rv.td.fill(0.0);
    if (rv.td0.allocated()) rv.td0.fill(0.0);
    if (rv.td0cc.allocated()) rv.td0cc.fill(0.0);
  }
  // Both counters start behind the parameters they skip. nrparm already includes those of the
  // "PEQ" effect, so passing over that effect in the loop does not shift the positions of the
  // others.
  int32_t ipos = estimates.nrparm;
  int32_t npar = estimates.ngdstrt;
  const auto at = [mfit](std::vector<double>& m, int32_t i, int32_t j) -> double& {
    return m[(i - 1) + static_cast<size_t>(j - 1) * mfit];
  };
  for (int32_t k = 1; k <= krand; ++k) {
    if (model.kovrnd(k) == "PEQ") continue;
    kcurr = k;
    std::fill(ret.begin(), ret.end(), 0.0);
    covs(x, k, ipos, mfit, ret.data(), fail);
    if (fail) return;
    const int32_t n = model.kkfit(k);
    const int32_t r = model.krfit(k);
    const std::string& form = estimates.para_form(k);
    bool lchol = false;
    std::fill(inv.begin(), inv.end(), 0.0);
    // In this form rv.sigs receives the matrix from covs as it stands, not an inverse, and
    // rv.detran stays zero. Code that reads sigs has to know the form of the effect.
    if (form == "Cholesky") {
      put_sigs(rv, k, ret);
      lchol = true;
    } else {
      // For this form covs returns a factor, so the covariance matrix is first multiplied out as
      // ret * ret'. A factor with rows (2, 0) and (1, 3) gives variances 4 and 10 and covariance
      // 2.
      if (form == "Variance") {
        for (int32_t j = 1; j <= mfit; ++j)
          for (int32_t i = 1; i <= mfit; ++i) {
            double s = 0;
            for (int32_t l = 1; l <= mfit; ++l) s += at(ret, i, l) * at(ret, j, l);
            at(inv, i, j) = s;
          }
      } else {
        inv = ret;
      }
      double logdet = 0;
      // A diagonal matrix is inverted element by element and needs variances above zero for the
      // logarithm. Variances 4 and 0.5 give a log determinant of log 2 and inverse elements 0.25
      // and 2.
      if (model.diagonal(k)) {
        for (int32_t i = 1; i <= n; ++i) {
          logdet += std::log(at(inv, i, i));
          at(inv, i, i) = 1.0 / at(inv, i, i);
        }
      } else {
        full2half(inv.data(), n, mfit, half.data());
        int32_t rank = 0;
        const std::vector<double> scale = row_scales(k, n);
        scaled_ginverse(half.data(), eig.data(), logdet, matrix_zero(k), rank, n, scale.data());
        // A rank below n is expected when the effect is fitted at reduced rank, so the warning
        // compares with r. The result is still used afterwards.
        if (rank < r) rank_warning(k, r, rank, eig.data());
        half2full(half.data(), n, mfit, inv.data());
      }
      rv.detran(k) = logdet;
      put_sigs(rv, k, inv);
    }
    if (lder > 0) {
      // td_matrix_muv moves npar on past the parameters it handled, so first has to be saved
      // before the call. lltd then marks the elements of td above 1e-14 in size for just those
      // parameters.
      const int32_t first = npar + 1;
      td_matrix_muv(rv, k, npar, n, r, ret.data(), inv.data(), lchol, x);
      for (int32_t p = first; p <= npar; ++p)
        for (int32_t j = 1; j <= mfit; ++j)
          for (int32_t i = 1; i <= mfit; ++i)
            if (std::abs(rv.td(i, j, p)) > 1e-14) rv.lltd(i, j, p) = true;
    }
  }
}

}  // namespace

// Entry point with the source of the matrices as an argument; g_inverse passes parvec2covs.
// Analysis types outside 1 to 4 stop the run before any output array is touched.
void g_inverse_with(randomvars_t& re, double* x, int32_t nparm, int32_t lder, int32_t& kcurr,
                    bool& fail, const covsource_t& covs) {
  (void)nparm;
  fail = false;
  const int32_t t = model.anal_type;
  if (t < 1 || t > 4) stop_tag("ginverse");
  ginv_muv(re, x, lder, kcurr, fail, covs);
}

}  // namespace g_inverse_detail

}  // namespace tvn
