// Parameter vector back to covariance matrices, one matrix per call, with
// the parameters kept in range and invalid matrices flagged (never a stop).
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/ssimulation.h"
#include "common/units.h"
#include "covariance/param.h"

namespace tvn {

namespace {
// Eigenvalues below lim of a half-stored matrix taken relative to the scale
// of its rows.
int32_t count_below(const std::vector<double>& packed, const std::vector<double>& scale, int32_t q, double lim,
                    std::vector<double>* ev = nullptr, std::vector<double>* vv = nullptr) {
  // The buffers get their full size before their raw pointers are handed on; a null ev or vv stays
  // null and that output is skipped.
  if (ev) ev->assign(static_cast<size_t>(q), 0.0);
  if (vv) vv->assign(static_cast<size_t>(q) * q, 0.0);
  return count_scaled_below(packed.data(), scale.data(), q, lim, ev ? ev->data() : nullptr,
                            vv ? vv->data() : nullptr);
}
}  // namespace

// For "Variance" and "Cholesky" cov comes back holding the factor, its rows in the matrix's own
// order and its columns in pivot order; the other forms return the matrix itself. Parameters
// outside their bounds are moved to them in x too, so the caller's vector can change. When invalid
// is set, ipos keeps its value and cov may be partly filled.
void parvec2covs(double* x, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid) {
  auto& e = estimates;
  // The bounds on the canonical eigenvalues are set on each call, whatever the form, and lie
  // symmetrically about one half, so that lambda and 1 - lambda are kept off zero alike.
  const double s = (options.aisample_only && !ssimulation.truncate) ? 1e-8 : numbers.small;
  penalties.ceig_min = s;
  penalties.ceig_max = 1 - s;
  e.change2logs(k) = false;
  invalid = false;
  for (int64_t z = 0; z < static_cast<int64_t>(n) * n; ++z) cov[z] = 0.0;
  const std::string form = e.para_form(k);
  if (options.details) {
    std::string l = ff("par2cov", k, " ", form);
    for (int32_t p = 0; p < e.nparm; ++p) l += ff(x[p]);
    screen() << l << ff(ipos) << '\n';
  }
  auto C = [&](int32_t i, int32_t j) -> double& { return cov[(j - 1) * static_cast<int64_t>(n) + (i - 1)]; };
  const bool d1 = model.diagon1.allocated() && model.diagon1(k);
  const bool diag = d1 || (model.diagonal.allocated() && model.diagonal(k));
  const int32_t q = d1 ? 1 : model.kkfit(k);
  const int32_t r = model.krfit(k);
  // Each residual step has its own block of q entries in the pivot order: with q = 3 and step 2, o
  // is 3 and ix(1) reads entry 4.
  const int32_t o = k == 0 ? q * (e.mestep - 1) : 0;
  auto ix = [&](int32_t j) -> int32_t& { return e.index(o + j, k); };
  auto rep = [&](int32_t i) { return numbers.mxobs.allocated() && numbers.mxobs(i) >= 2; };
  const bool nocov = k == 0 && options.randreg && combinations.rrmecovs0;
  const bool peq = residualvars.peq_model && k == residualvars.krndpeq;
  int32_t p = ipos;

  if (form == "Variance" || form == "Cholesky") {
    // The factor is read column by column from its diagonal down. With q = 3 and r = 2 a full
    // matrix takes five parameters: 11, 21, 31, 22, 32. Under the pivot order 2, 3, 1 the first
    // three go to rows 2, 3 and 1 of column 1.
    for (int32_t i = 1; i <= r && i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) {
        if (diag && j != i) break;
        // Elements left out have no place in the parameter vector, so these skips must come before
        // p is advanced; otherwise each later element would read its neighbour's value.
        if (peq && !rep(i) && !rep(j)) continue;
        if (nocov && j != i) continue;
        ++p;
        double v = x[p - 1];
        if (j != i) {
          C(ix(j), i) = v;
        } else if (e.logdiagonals(k)) {
          // the bounds of the log of a factor diagonal, relative to the
          // standard deviation of its trait
          const diag_floors f = edge_floor(k, ix(i));
          // The bounded value is stored in x as well, which keeps the parameter vector in step
          // with the factor built from it.
          if (v < f.logmin) {
            v = f.logmin;
            x[p - 1] = v;
          } else if (v > f.logmax) {
            // In truncated sampling a value above the upper bound rejects the whole vector;
            // elsewhere it is pulled back to the bound.
            if (options.aisample_only && ssimulation.truncate) {
              invalid = true;
              return;
            }
            v = f.logmax;
            x[p - 1] = v;
          }
          e.parlogs(p) = true;
          C(ix(i), i) = std::exp(v);
        } else {
          const diag_floors f = edge_floor(k, ix(i));
          // The sign of a plain diagonal survives the floor: with a floor of 0.001, -0.0002
          // becomes -0.001, while exactly 0 becomes +0.001.
          if (std::abs(v) < f.plain) {
            v = v < 0 ? -f.plain : f.plain;
            x[p - 1] = v;
          }
          if (std::abs(v) < f.tolog) e.change2logs(k) = true;
          C(ix(i), i) = v;
        }
      }
    // The product of the factor with its transpose is formed only to test its eigenvalues; cov
    // keeps the factor.
    if (!peq) {
      std::vector<double> sp(q * (q + 1) / 2);
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) {
          double z = 0;
          for (int32_t l = 1; l <= n; ++l) z += C(i, l) * C(j, l);
          sp[ihmssf(i, j, q) - 1] = z;
        }
      // a reduced-rank matrix has q - r zero eigenvalues of its own
      if (count_below(sp, row_scales(k, q), q, matrix_zero(k)) > q - r) {
        invalid = true;
        return;
      }
      if (options.details) {
        screen() << ff("Cholesky decomposition: Random effect", k)
                 << (k == 0 && options.randreg ? ff(" level", e.mestep) : std::string()) << '\n';
        for (int32_t i = 1; i <= q; ++i) {
          std::string l = ff("qq  ", i);
          for (int32_t j = 1; j <= q; ++j) l += ff(C(i, j));
          screen() << l << '\n';
        }
      }
    }
    ipos = p;
    return;
  }

  if (form == "Original") {
    std::vector<double> pk(q * (q + 1) / 2, 0.0);
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) {
        if (diag && j > i) continue;
        if (nocov && j != i) continue;
        ++p;
        // Both triangles are filled, while the packed copy keeps 0 for the elements that have no
        // parameter.
        C(i, j) = C(j, i) = x[p - 1];
        pk[ihmssf(i, j, q) - 1] = x[p - 1];
      }
    // validity is judged on the matrix returned, not on the repaired copy
    const std::vector<double> given = pk;
    const std::vector<double> scale = row_scales(k, q);
    if (k == 0 && q == model.kkfit(0)) {
      // in the units of the traits' scales
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) pk[ihmssf(i, j, q) - 1] /= std::sqrt(scale[i - 1] * scale[j - 1]);
      const std::vector<double> ones(static_cast<size_t>(q), 1.0);
      // Repair of a copy keeping the covariances held at zero: whether a
      // positive definite matrix of this pattern is near, for the message.
      std::vector<double> ev, vv;
      count_below(pk, ones, q, numbers.small, &ev, &vv);
      bool ok = false;
      // Each round raises the small eigenvalues and rebuilds the matrix from its eigenvectors.
      // Putting the zeros back can make it indefinite again, hence up to three rounds. The outcome
      // decides only whether the message is written, not whether the matrix is valid.
      for (int round = 1; round <= 3; ++round) {
        bool raised = false;
        for (double& z : ev)
          if (z < numbers.small) {
            z = numbers.small;
            raised = true;
          }
        if (!raised) {
          ok = true;
          break;
        }
        for (int32_t i = 1; i <= q; ++i)
          for (int32_t j = i; j <= q; ++j) {
            double& y = pk[ihmssf(i, j, q) - 1];
            // A zero is taken as part of the pattern and stays zero, whatever the rebuilt product
            // would give there.
            if (y == 0.0) continue;
            double z = 0;
            // Eigenvector b is column b of vv, so this sums the outer products of the vectors
            // weighted by the raised eigenvalues.
            for (int32_t b = 1; b <= q; ++b) z += vv[(b - 1) * q + i - 1] * vv[(b - 1) * q + j - 1] * ev[b - 1];
            y = z;
          }
        // This call also refreshes ev and vv, which the next round starts from.
        if (count_below(pk, ones, q, numbers.small, &ev, &vv) == 0) {
          ok = true;
          break;
        }
      }
      if (!ok) {
        errl(1, ff("Unable to find p.d. residual covariance matrix"));
        errl(2, ff("   for given pattern of elements fixed at zero"));
      }
    }
    std::vector<double> ev;
    if (count_below(given, scale, q, numbers.eigzer, &ev) > 0) {
      if (options.details) {
        screen() << ff("Covariance matrix", k, " has negative eigenvalues") << '\n';
        std::string l;
        for (double z : ev) l += ff(z);
        screen() << l << '\n';
      }
      invalid = true;
      return;
    }
    // This form uses no pivoting, so the order of the current step is reset to the natural one.
    for (int32_t i = 1; i <= q; ++i) ix(i) = i;
    if (options.details) {
      screen() << ff("Covariance: Random effect", k) << '\n';
      for (int32_t i = 1; i <= q; ++i) {
        std::string l = ff("sig ", i);
        for (int32_t j = 1; j <= q; ++j) l += ff(C(i, j));
        screen() << l << '\n';
      }
    }
    ipos = p;
    return;
  }

  if (form == "CanonDec") {
    const int32_t m = numbers.mfit;
    std::vector<double> lambda(m), mm(static_cast<size_t>(m) * m), w(mm.size()), t(mm.size());
    // The two output arguments change places so that mm holds the diagonal matrix wanted: Lambda
    // for matrix 1, I - Lambda otherwise. A lambda of 0.3 thus enters matrix 1 as 0.3 and the
    // residual as 0.7, and the two matrices add up to T T'.
    if (k == 1) parvec2canon(penalties.can_form, x, lambda.data(), mm.data(), w.data(), t.data(), invalid);
    else parvec2canon(penalties.can_form, x, lambda.data(), w.data(), mm.data(), t.data(), invalid);
    if (invalid) return;
    std::vector<double> sp(static_cast<size_t>(m) * (m + 1) / 2);
    for (int32_t i = 1; i <= m; ++i)
      for (int32_t j = 1; j <= m; ++j) {
        double z = 0;
        // Only the diagonal of mm enters the product. ipos is not advanced in this form, as x is
        // passed on whole and not read from a running position.
        for (int32_t l = 1; l <= m; ++l) z += t[(l - 1) * m + i - 1] * mm[(l - 1) * m + l - 1] * t[(l - 1) * m + j - 1];
        C(i, j) = z;
        if (i <= j) sp[ihmssf(i, j, m) - 1] = z;
      }
    // a singular transformation gives a singular matrix
    if (count_below(sp, row_scales(k, m), m, numbers.zero) > 0) {
      invalid = true;
      return;
    }
    if (options.details) {
      screen() << ff("CanonDec: Random effect", k) << '\n';
      for (int32_t i = 1; i <= m; ++i) {
        std::string l = ff("sig ", i);
        for (int32_t j = 1; j <= m; ++j) l += ff(C(i, j));
        screen() << l << '\n';
      }
    }
  }
}

// Needs the pivot-ordered factor exactly as parvec2covs left it: the row permutation needs no
// undoing, because the columns are summed over. For "Original" and "CanonDec" s is already the
// matrix and only the fixed zeros are applied.
void chol2resvar(int32_t n, double* s) {
  auto S = [&](int32_t i, int32_t j) -> double& { return s[(j - 1) * static_cast<int64_t>(n) + (i - 1)]; };
  const std::string& form = estimates.para_form(0);
  if (form != "Original" && form != "CanonDec") {
    // The product overwrites s, so the factor is read from a copy.
    std::vector<double> c(s, s + static_cast<int64_t>(n) * n);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) {
        double z = 0;
        for (int32_t l = 1; l <= n; ++l) z += c[(l - 1) * n + i - 1] * c[(l - 1) * n + j - 1];
        S(i, j) = z;
      }
  }
  // the flags of the current residual step: packed elements of a full
  // matrix, variances of a diagonal one
  const auto& fr = residualvars.fixres;
  if (!fr.allocated()) return;
  const bool one = model.diagon1.allocated() && model.diagon1(0);
  const int32_t q0 = one ? 1 : model.kkfit(0);
  const int32_t t = std::max(estimates.mestep, 1);
  const bool diag = one || (model.diagonal.allocated() && model.diagonal(0));
  // The flags of earlier steps are passed over: with q0 = 3 and step 2, a full matrix starts after
  // 6 packed elements, a diagonal one after 3.
  int64_t p = diag ? static_cast<int64_t>(t - 1) * q0 : static_cast<int64_t>(t - 1) * q0 * (q0 + 1) / 2;
  for (int32_t i = 1; i <= q0; ++i)
    for (int32_t j = i; j <= (diag ? i : q0); ++j) {
      ++p;
      // Elements beyond the flags or outside the n x n matrix are left alone; a flagged one is
      // cleared in both triangles to keep the matrix symmetric.
      if (p <= fr.size() && fr(p) && i <= n && j <= n) S(i, j) = S(j, i) = 0.0;
    }
}

}  // namespace tvn
