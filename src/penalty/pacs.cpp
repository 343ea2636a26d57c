// The last link of the chain of the correlation penalties: partial
// autocorrelations of a correlation matrix and their first and second
// derivatives. A pair i < j of lag 2 or more is pi = c / sqrt(v w) of its
// conditional covariance c and variances v, w given the variables B between
// them, each of the form f - a'Pb with P the inverse of the block of B.
#include <cmath>
#include <vector>

#include "common/estimates.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "covariance/covinv.h"
#include "covariance/param.h"
#include "penalty/corrchain.h"

namespace tvn {

namespace {

// One-based row and column to a zero-based offset in column-major storage with leading dimension
// ld: at(2, 3, 4) gives 1 + 2 * 4 = 9.
inline size_t at(int32_t i, int32_t j, int32_t ld) { return (i - 1) + static_cast<size_t>(j - 1) * ld; }

// x'My over the block lo..hi (vectors indexed by variable number).
double form(int32_t lo, int32_t hi, int32_t n, const double* x, const double* m, const double* y) {
  // An empty range, hi < lo, leaves the sum at 0.
  double s = 0.0;
  for (int32_t t = lo; t <= hi; ++t) {
    double c = 0.0;
    for (int32_t u = lo; u <= hi; ++u) c += m[at(u, t, n)] * x[u - 1];
    s += c * y[t - 1];
  }
  return s;
}

}  // namespace

// The product F G H over the block, by way of t = F G. Since out is cleared before the inputs are
// read, it must not be the same storage as f, g or h.
void ssmult(int32_t lo, int32_t hi, int32_t n, const double* f, const double* g, const double* h, double* out) {
  std::fill(out, out + static_cast<size_t>(n) * n, 0.0);
  if (hi < lo) return;
  std::vector<double> t(static_cast<size_t>(n) * n, 0.0);
  for (int32_t j = lo; j <= hi; ++j)
    for (int32_t l = lo; l <= hi; ++l) {
      const double v = g[at(l, j, n)];
      if (v != 0.0)
        for (int32_t i = lo; i <= hi; ++i) t[at(i, j, n)] += f[at(i, l, n)] * v;
    }
  for (int32_t j = lo; j <= hi; ++j)
    for (int32_t l = lo; l <= hi; ++l) {
      const double v = h[at(l, j, n)];
      if (v != 0.0)
        for (int32_t i = lo; i <= hi; ++i) out[at(i, j, n)] += t[at(i, l, n)] * v;
    }
}

// Second derivative, for parameters k and l, of f - a'Pb, by the product rule over a, P and b. The
// suffixes k, l and kl mark derivatives, and ckl is that of f itself. With b = a it serves the
// variances too.
double dddpac(int32_t lo, int32_t hi, int32_t n, double ckl, const double* a, const double* b, const double* ak,
              const double* bk, const double* al, const double* bl, const double* akl, const double* bkl,
              const double* p, const double* dk, const double* dl, const double* dkl) {
  if (hi < lo) return ckl;
  // with dP_k = -P D_k P and d2P = P D_k P D_l P + P D_l P D_k P - P D_kl P
  std::vector<double> w(static_cast<size_t>(n) * n), x(w.size());
  const double t1 = form(lo, hi, n, akl, p, b), t2 = form(lo, hi, n, a, p, bkl);
  ssmult(lo, hi, n, p, dkl, p, w.data());
  const double t3 = form(lo, hi, n, a, w.data(), b);
  const double t4 = form(lo, hi, n, ak, p, bl), t5 = form(lo, hi, n, al, p, bk);
  ssmult(lo, hi, n, p, dk, p, w.data());
  const double t6 = form(lo, hi, n, al, w.data(), b), t7 = form(lo, hi, n, a, w.data(), bl);
  ssmult(lo, hi, n, p, dl, p, w.data());
  const double t8 = form(lo, hi, n, ak, w.data(), b), t9 = form(lo, hi, n, a, w.data(), bk);
  // X = P D_l P D_k P; a'(X + X')b
  ssmult(lo, hi, n, w.data(), dk, p, x.data());
  // t11 takes X' by swapping a and b, as b'Xa = a'X'b, which saves forming P D_k P D_l P. This
  // relies on P and the derivative matrices being symmetric.
  const double t10 = form(lo, hi, n, a, x.data(), b), t11 = form(lo, hi, n, b, x.data(), a);
  return ckl - t1 - t2 + t3 - t4 - t5 + t6 + t7 + t8 + t9 - t10 - t11;
}

void pacs(penpac_t& pp, int32_t q, int32_t k1, int32_t k2, int32_t iopt, const double* r, double* result) {
  if (q < 1) return;
  const size_t qq = static_cast<size_t>(q) * q;
  std::copy(r, r + qq, result);
  std::vector<double> mc(qq), mv(qq), mw(qq);
  // Works in place: result goes in as correlations and comes out as partial autocorrelations,
  // while mc, mv and mw keep the c, v and w of each pair for the derivatives below.
  cor2pac(result, mc.data(), mv.data(), mw.data(), numbers.zero, q, q);
  // An empty range, k2 = k1 - 1, is how a caller asks for values alone; the derivative arrays then
  // stay untouched.
  if (iopt < 1 || k2 < k1) return;

  const int32_t np = estimates.nparm, ld = static_cast<int32_t>(pp.d1corr.extent(1));
  const auto d1 = [&](int32_t k) { return &pp.d1corr(1, 1, k); };
  const auto d2 = [&](int32_t pos) { return &pp.d2corr(1, 1, pos); };
  const int32_t nk = k2 - k1 + 1;
  // Sized by ld, not q, so that one index by variable number fits these and the derivative slices
  // alike.
  std::vector<double> a(ld, 0.0), b(ld, 0.0), p(static_cast<size_t>(ld) * ld), qk(p.size());
  std::vector<double> dv(nk), dw(nk), dc(nk);
  for (int32_t i = 1; i <= q; ++i) {
    // lag 1: the correlation itself
    if (i < q)
      for (int32_t k = k1; k <= k2; ++k) {
        pp.d1pac(i + 1, i, k) = pp.d1corr(i + 1, i, k);
        for (int32_t l = k; l <= k2; ++l) {
          const int32_t pos = ihmssf(k, l, np);
          pp.d2pac(i + 1, i, pos) = pp.d2corr(i + 1, i, pos);
        }
      }
    for (int32_t j = i + 2; j <= q; ++j) {
      // For i = 1, j = 4 the variables between are 2 and 3, so nb = 2.
      const int32_t lo = i + 1, hi = j - 1, nb = hi - lo + 1;
      const double v = mv[at(j, i, q)], w = mw[at(j, i, q)], c = mc[at(j, i, q)];
      // With three variables and all correlations 0.5, pair (1, 3) has c = 0.5 - 0.25 = 0.25 and v
      // = w = 0.75, so f = 4/3 and pi = 1/3.
      const double f = 1.0 / std::sqrt(v * w), pi = result[at(j, i, q)];
      for (int32_t u = lo; u <= hi; ++u) {
        a[u - 1] = r[at(u, i, q)];
        b[u - 1] = r[at(u, j, q)];
      }
      // P: the inverse of the block of the variables between
      std::vector<double> blk(static_cast<size_t>(nb) * nb);
      for (int32_t t = 1; t <= nb; ++t)
        for (int32_t u = 1; u <= nb; ++u) blk[at(u, t, nb)] = r[at(lo + u - 1, lo + t - 1, q)];
      double logdet = 0.0;
      int32_t rank = 0;
      fdjvxhf(blk.data(), logdet, numbers.zero, rank, nb, nb, false);
      std::fill(p.begin(), p.end(), 0.0);
      // The inverse goes back to the rows and columns of its variable numbers, where form and
      // ssmult look for it.
      for (int32_t t = 1; t <= nb; ++t)
        for (int32_t u = 1; u <= nb; ++u) p[at(lo + u - 1, lo + t - 1, ld)] = blk[at(u, t, nb)];

      // First derivatives for the whole range come first, because the second derivatives for (k,
      // l) read those of l >= k.
      for (int32_t k = k1; k <= k2; ++k) {
        const double* dk = d1(k);
        // Columns i and j of the slice hold the derivatives of a and b. Rows lo..hi lie below the
        // diagonal in column i but above it in column j, so both triangles must be filled.
        const double *ak = dk + static_cast<size_t>(i - 1) * ld, *bk = dk + static_cast<size_t>(j - 1) * ld;
        ssmult(lo, hi, ld, p.data(), dk, p.data(), qk.data());
        const int32_t e = k - k1;
        // v = 1 - a'Pa, where the 1 is constant, so only a and P contribute; qk = P D_k P is minus
        // the derivative of P, hence the plus sign.
        dv[e] = form(lo, hi, ld, a.data(), qk.data(), a.data()) - 2.0 * form(lo, hi, ld, ak, p.data(), a.data());
        dw[e] = form(lo, hi, ld, b.data(), qk.data(), b.data()) - 2.0 * form(lo, hi, ld, bk, p.data(), b.data());
        dc[e] = dk[at(j, i, ld)] - form(lo, hi, ld, ak, p.data(), b.data()) -
                form(lo, hi, ld, a.data(), p.data(), bk) + form(lo, hi, ld, a.data(), qk.data(), b.data());
        // Follows from pi = c (v w)^(-1/2). In the example above, for a parameter that is the
        // correlation (1, 2) itself, dc = -0.5, dv = -1 and dw = 0, giving 4/3 * (-0.5 + 1/6) =
        // -4/9.
        pp.d1pac(j, i, k) = f * (dc[e] - 0.5 * c * (dv[e] / v + dw[e] / w));
      }
      for (int32_t k = k1; k <= k2; ++k) {
        const double* dk = d1(k);
        const double *ak = dk + static_cast<size_t>(i - 1) * ld, *bk = dk + static_cast<size_t>(j - 1) * ld;
        const int32_t ek = k - k1;
        const double gk = dv[ek] / v + dw[ek] / w;
        for (int32_t l = k; l <= k2; ++l) {
          const double* dl = d1(l);
          const double *al = dl + static_cast<size_t>(i - 1) * ld, *bl = dl + static_cast<size_t>(j - 1) * ld;
          const int32_t pos = ihmssf(k, l, np), el = l - k1;
          const double* dkl = d2(pos);
          const double *akl = dkl + static_cast<size_t>(i - 1) * ld, *bkl = dkl + static_cast<size_t>(j - 1) * ld;
          const double hc = dddpac(lo, hi, ld, dkl[at(j, i, ld)], a.data(), b.data(), ak, bk, al, bl, akl, bkl,
                                   p.data(), dk, dl, dkl);
          // The leading 0 is the second derivative of the unit diagonal of a correlation matrix.
          const double hv =
              dddpac(lo, hi, ld, 0.0, a.data(), a.data(), ak, ak, al, al, akl, akl, p.data(), dk, dl, dkl);
          const double hw =
              dddpac(lo, hi, ld, 0.0, b.data(), b.data(), bk, bk, bl, bl, bkl, bkl, p.data(), dk, dl, dkl);
          const double gl = dv[el] / v + dw[el] / w;
          // Differentiates d pi_k = f dc_k - pi gk / 2 once more by l: f changes by -f gl / 2, pi
          // by the stored first derivative, and gk through hv, hw and the products of first
          // derivatives.
          pp.d2pac(j, i, pos) = f * (hc - 0.5 * dc[ek] * gl) - 0.5 * gk * pp.d1pac(j, i, l) +
                                0.5 * pi * (dv[ek] * dv[el] / (v * v) + dw[ek] * dw[el] / (w * w) - hv / v - hw / w);
        }
      }
    }
  }
}

}  // namespace tvn
