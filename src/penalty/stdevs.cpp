// The first links of the chain of the correlation penalties: inverse
// standard deviations and correlations of a covariance matrix with their
// derivatives, and the derivatives of the covariance matrix they start from.
#include <cmath>
#include <vector>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "penalty/corrchain.h"

namespace tvn {

namespace {

// Offset of the 1-based element (i, j) in a column-major array with leading dimension ld: at(2, 3,
// 4) = 1 + 2 * 4 = 9. The cast comes before the product, so large matrices do not overflow 32
// bits.
inline size_t at(int32_t i, int32_t j, int32_t ld) { return (i - 1) + static_cast<size_t>(j - 1) * ld; }

// The comparison with 0 is exact: one tiny off-diagonal element sends mult_ss down the path of the
// full product.
bool is_diagonal(int32_t n, int32_t ld, const double* s) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i)
      if (i != j && s[at(i, j, ld)] != 0.0) return false;
  return true;
}

}  // namespace

// The returned functions hold references to pn and re, so both must outlive the result. k >= 0
// selects one covariance matrix, a negative k the phenotypic one. Both functions write an n by n
// column-major matrix; the second also reports through zero whether the derivative vanishes.
sigderivs_t sigma_derivs(int32_t k, int32_t n, const penalties_t& pn, const randomvars_t& re) {
  sigderivs_t d;
  if (k >= 0) {
    d.d1 = [&pn, n](int32_t p, double* out) {
      for (int32_t j = 1; j <= n; ++j)
        for (int32_t i = 1; i <= n; ++i) out[at(i, j, n)] = pn.ddsig(i, j, p);
    };
    d.d2 = [&pn, &re, k, n](int32_t p, int32_t r, bool& zero, double* out) {
      get_d2sigma(p, r, k, n, zero, out, re, pn);
    };
    return d;
  }
  // the phenotypic matrix: the derivative of the parameter's own matrix,
  // placed at its traits
  d.d1 = [&pn, n](int32_t p, double* out) {
    // Cleared first, because the parameter's matrix of order q may cover only some of the n
    // traits.
    std::fill(out, out + static_cast<size_t>(n) * n, 0.0);
    const int32_t m = estimates.iparnos(1, p), q = model.kkfit(m);
    std::vector<double> a(static_cast<size_t>(q) * q);
    for (int32_t j = 1; j <= q; ++j)
      for (int32_t i = 1; i <= q; ++i) a[at(i, j, q)] = pn.ddsig(i, j, p);
    pen::add_phen(m, a.data(), q, out);
  };
  d.d2 = [&pn, &re, n](int32_t p, int32_t r, bool& zero, double* out) {
    std::fill(out, out + static_cast<size_t>(n) * n, 0.0);
    zero = true;
    const int32_t m = estimates.iparnos(1, p);
    // The phenotypic matrix adds up the separate matrices, so parameters of two different ones
    // have no joint second derivative: out stays 0 and zero stays true.
    if (m != estimates.iparnos(1, r)) return;
    const int32_t q = model.kkfit(m);
    std::vector<double> a(static_cast<size_t>(q) * q);
    bool z = true;
    get_d2sigma(p, r, m, q, z, a.data(), re, pn);
    if (z) return;
    pen::add_phen(m, a.data(), q, out);
    // The flag is taken from the placed matrix itself, so it turns false only if some element of
    // out is really nonzero.
    for (size_t e = 0; e < static_cast<size_t>(n) * n; ++e)
      if (out[e] != 0.0) zero = false;
  };
  return d;
}

// Computes y = S X S for matrices of leading dimension ld. y may share storage with x: the
// diagonal path reads only the element it is about to write, and the full path has copied what it
// needs from x into t before it writes y. It must not share storage with s, which is still read
// while y is filled.
void mult_ss(int32_t n, int32_t ld, const double* s, const double* x, double* y) {
  if (is_diagonal(n, ld, s)) {
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) y[at(i, j, ld)] = s[at(i, i, ld)] * x[at(i, j, ld)] * s[at(j, j, ld)];
    return;
  }
  // The first half, t = S X, is added up column by column so that zero elements of x can be
  // skipped; the second half is t S.
  std::vector<double> t(static_cast<size_t>(n) * n, 0.0);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t l = 1; l <= n; ++l) {
      const double v = x[at(l, j, ld)];
      if (v != 0.0)
        for (int32_t i = 1; i <= n; ++i) t[at(i, j, n)] += s[at(i, l, ld)] * v;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      double v = 0.0;
      for (int32_t l = 1; l <= n; ++l) v += t[at(i, l, n)] * s[at(l, j, ld)];
      y[at(i, j, ld)] = v;
    }
}

namespace pen {

void check_variances(const double* sig, int32_t n, int32_t ld) {
  for (int32_t i = 1; i <= n; ++i) {
    const double v = sig[at(i, i, ld)];
    // Written as "large enough, go on", so that a NaN variance, which fails the comparison, is
    // reported as well.
    if (v >= numbers.zero) continue;
    errl(1, ff("\"COV2COR\": Error calculating correlation matrix"));
    errl(2, ff("Variance zero or negative?", i, v));
    write_errlines(1, 2, true);
  }
}

// Takes the covariances from the lower triangle of sig and fills both triangles of r. sig has
// leading dimension ld, but r is packed with n. Variances 4 and 25 with covariance 5 give 5 /
// sqrt(100) = 0.5.
void cov2cor(const double* sig, int32_t n, int32_t ld, double* r) {
  check_variances(sig, n, ld);
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t j = i + 1; j <= n; ++j)
      r[at(i, j, n)] = r[at(j, i, n)] = sig[at(j, i, ld)] / std::sqrt(sig[at(i, i, ld)] * sig[at(j, j, ld)]);
    r[at(i, i, n)] = 1.0;
  }
}

// Product rule for r(i, j) = s(i) sig(i, j) s(j), with one term for the derivative of each factor.
// s and ds are vectors of the diagonals; sig, dsig and out have leading dimension n.
void dcorr(int32_t n, const double* s, const double* sig, const double* ds, const double* dsig, double* out) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      const size_t e = at(i, j, n);
      const double si = s[i - 1], sj = s[j - 1];
      out[e] = ds[i - 1] * sig[e] * sj + si * dsig[e] * sj + si * sig[e] * ds[j - 1];
    }
}

// Second derivative of the same three-factor product for parameters p and r, nine terms in all.
// The two lines that pair dsp with dsigr and dsr with dsigp are the mixed terms, so the arguments
// of the two parameters must not be crossed. d2sig may be null, which drops the term of a
// vanishing second derivative.
void d2corr(int32_t n, const double* s, const double* sig, const double* dsp, const double* dsr, const double* d2s,
            const double* dsigp, const double* dsigr, const double* d2sig, double* out) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      const size_t e = at(i, j, n);
      const double si = s[i - 1], sj = s[j - 1];
      double v = d2s[i - 1] * sig[e] * sj + si * sig[e] * d2s[j - 1];
      v += dsp[i - 1] * dsigr[e] * sj + si * dsigr[e] * dsp[j - 1];
      v += dsr[i - 1] * dsigp[e] * sj + si * dsigp[e] * dsr[j - 1];
      v += dsp[i - 1] * sig[e] * dsr[j - 1] + dsr[i - 1] * sig[e] * dsp[j - 1];
      if (d2sig) v += si * d2sig[e] * sj;
      out[e] = v;
    }
}

}  // namespace pen

// Must run before correls for the same matrix, which reads penss, d1ss and d2ss. The derivative
// arrays are cleared as a whole on each call, so they describe just the matrix of the latest call.
// Here k numbers the matrix, and p1 to p2 are its parameters.
void stdevs(penalties_t& pn, penpac_t& pp, const sigderivs_t& dv, int32_t k, int32_t n, int32_t p1,
            int32_t p2, const double* sig) {
  const int32_t m = numbers.mfit, np = estimates.nparm;
  pen::check_variances(sig, n, n);
  // The whole mfit by mfit slice is cleared, so a matrix of order n < mfit leaves zeros beyond its
  // own block.
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= m; ++i) pn.penss(i, j, k) = 0.0;
  std::vector<double> s(n);
  for (int32_t i = 1; i <= n; ++i) pn.penss(i, i, k) = s[i - 1] = 1.0 / std::sqrt(sig[at(i, i, n)]);

  // only the diagonals of the derivatives of Sigma enter
  pp.d1ss.fill(0.0);
  // An empty range, p2 < p1, gives no columns and skips both loops; the inverse standard
  // deviations are still set.
  const int32_t nr = std::max(p2 - p1 + 1, 0);
  // d is overwritten by each derivative in turn, so diag keeps the diagonals of the first ones, a
  // column per parameter, for the pairs below.
  std::vector<double> d(static_cast<size_t>(n) * n), diag(static_cast<size_t>(nr) * n);
  for (int32_t p = p1; p <= p2; ++p) {
    dv.d1(p, d.data());
    for (int32_t i = 1; i <= n; ++i) {
      const double di = diag[(i - 1) + static_cast<size_t>(p - p1) * n] = d[at(i, i, n)];
      pp.d1ss(i, i, p) = pen::dsinv(s[i - 1], di);
    }
  }
  pp.d2ss.fill(0.0);
  for (int32_t p = p1; p <= p2; ++p)
    for (int32_t r = p; r <= p2; ++r) {
      // The position uses the total number of parameters np, not the length of this range; correls
      // has to compute it the same way to find the element again.
      const int32_t pos = ihmssf(p, r, np);
      bool zero = true;
      dv.d2(p, r, zero, d.data());
      for (int32_t i = 1; i <= n; ++i)
        pp.d2ss(i, i, pos) = pen::d2sinv(s[i - 1], diag[(i - 1) + static_cast<size_t>(p - p1) * n],
                                         diag[(i - 1) + static_cast<size_t>(r - p1) * n], d[at(i, i, n)]);
    }
}

// Needs the results of stdevs for matrix m. Here m numbers the matrix, and k1 to k2 are
// parameters.
void correls(penalties_t& pn, penpac_t& pp, const sigderivs_t& dv, int32_t m, int32_t n, int32_t ld,
             int32_t k1, int32_t k2, const double* sig) {
  const int32_t np = estimates.nparm;
  const size_t nn = static_cast<size_t>(n) * n;
  std::vector<double> sg(nn), r(nn);
  // Copied to leading dimension n, because dcorr and d2corr index all their matrices with n.
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) sg[at(i, j, n)] = sig[at(i, j, ld)];
  pen::cov2cor(sg.data(), n, n, r.data());
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) pn.pencorr(i, j, m) = r[at(i, j, n)];
  // Without parameters only the correlations are wanted; returning here also keeps a negative nr
  // out of the array sizes below.
  if (k2 < k1) return;

  std::vector<double> s(n);
  for (int32_t i = 1; i <= n; ++i) s[i - 1] = pn.penss(i, i, m);
  const int32_t nr = k2 - k1 + 1;
  // dSigma and the diagonal of dS of every parameter of the range
  std::vector<double> dsig(nn * nr), ds(static_cast<size_t>(n) * nr), out(nn);
  const auto dsig_of = [&](int32_t k) { return dsig.data() + nn * (k - k1); };
  const auto ds_of = [&](int32_t k) { return ds.data() + static_cast<size_t>(n) * (k - k1); };
  for (int32_t k = k1; k <= k2; ++k) {
    dv.d1(k, dsig_of(k));
    for (int32_t i = 1; i <= n; ++i) ds_of(k)[i - 1] = pp.d1ss(i, i, k);
    pen::dcorr(n, s.data(), sg.data(), ds_of(k), dsig_of(k), out.data());
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) pp.d1corr(i, j, k) = out[at(i, j, n)];
  }
  std::vector<double> d2(nn), d2s(n);
  for (int32_t k = k1; k <= k2; ++k)
    for (int32_t l = k; l <= k2; ++l) {
      const int32_t pos = ihmssf(k, l, np);
      bool zero = true;
      dv.d2(k, l, zero, d2.data());
      for (int32_t i = 1; i <= n; ++i) d2s[i - 1] = pp.d2ss(i, i, pos);
      // A second derivative flagged as zero is passed as null, but the call is still needed: the
      // products of first derivatives remain.
      pen::d2corr(n, s.data(), sg.data(), ds_of(k), ds_of(l), d2s.data(), dsig_of(k), dsig_of(l),
                  zero ? nullptr : d2.data(), out.data());
      for (int32_t j = 1; j <= n; ++j)
        for (int32_t i = 1; i <= n; ++i) pp.d2corr(i, j, pos) = out[at(i, j, n)];
    }
}

}  // namespace tvn
