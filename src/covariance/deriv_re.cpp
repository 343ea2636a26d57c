// Derivative matrices of a random-effect covariance matrix with respect to
// its parameters: element forms ("Variance", "Original") and the Cholesky
// factor form.
#include <algorithm>
#include <vector>

#include "common/estimates.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/randomvars.h"
#include "covariance/covinv.h"
#include "covariance/param.h"

namespace tvn::g_inverse_detail {

namespace {

// Fills the derivative records of one random-effect covariance matrix S per call. td_matrix_muv
// copies the caller's matrices into q x q work space, inverts S itself when it was handed a
// factor, and then branches on the form; the canonical form goes on to td_canondec. The running
// number npar ties a stored slice to its place in the parameter vector, so effects must be passed
// in the order of their parameters. In penalised runs the element and Cholesky forms also copy dS
// and S^-1 dS into the penalty records.
void penalty_copies(int32_t ip, int32_t q, const std::vector<double>& dsig,
                    const std::vector<double>& sinvd) {
  if (!options.penalize) return;
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) {
      const size_t o = (i - 1) + static_cast<size_t>(j - 1) * q;
      penalties.ddsig(i, j, ip) = dsig[o];
      penalties.td00(i, j, ip) = sinvd[o];
    }
}

}  // namespace

// Canonical pair G = T Lambda T' (effect 1) and its complement
// T (I - Lambda) T' (effect 2 in random regression): derivatives with respect
// to the q eigenvalue parameters and the q*q elements of T, numbered from
// estimates.ngdstrt for both effects.
void td_canondec(randomvars_t& rv, int32_t k, int32_t& npar, int32_t q, double* covinv, double* x) {
  const int32_t mfit = numbers.mfit;
  // T and Lambda are q x q while covinv is read with leading dimension mfit, so the run stops
  // unless the two orders agree.
  if (q != mfit) stop_tag("canondec order");
  const size_t qq = static_cast<size_t>(q) * q;
  std::vector<double> lambda(q), Lam(qq), IML(qq), T(qq), D(qq), P(qq);
  bool invalid = false;
  parvec2canon(penalties.can_form, x, lambda.data(), Lam.data(), IML.data(), T.data(), invalid);
  // The count is reset, not continued, because both effects depend on the same parameters. With q
  // = 2, ngdstrt + 1 and + 2 are the eigenvalues and + 3 to + 6 are T(1,1), T(2,1), T(1,2),
  // T(2,2).
  npar = estimates.ngdstrt;
  if (q < 1) return;
  const auto el = [q](std::vector<double>& m, int32_t i, int32_t j) -> double& {
    return m[(i - 1) + static_cast<size_t>(j - 1) * q];
  };
  const bool second = options.randreg && k == 2;
  const auto store = [&](int32_t ip) {
    Array<double, 3>* d0 = k == 1 ? &rv.td0 : second ? &rv.td0cc : nullptr;
    Array<double, 3>* d1 = k == 1 ? &rv.td : second ? &rv.tdcc : nullptr;
    Vec<double>* tr = k == 1 ? &rv.trran1 : second ? &rv.trran1cc : nullptr;
    if (d0 == nullptr) return;
    double s = 0;
    for (int32_t j = 1; j <= q; ++j)
      for (int32_t i = 1; i <= q; ++i) {
        (*d0)(i, j, ip) = el(D, i, j);
        (*d1)(i, j, ip) = el(P, i, j);
      }
    for (int32_t i = 1; i <= q; ++i) s += el(P, i, i);
    (*tr)(ip) = s;
  };
  for (int32_t i = 1; i <= q; ++i) {
    double c = canon_scale(penalties.can_form, lambda[i - 1]);
    // The complement has 1 - lambda, so the slope changes sign. Lam is overwritten in place and
    // the loop over T below reads it as mu, so that loop must come after this one: 0.3 becomes mu
    // = 0.7.
    if (second) {
      el(Lam, i, i) = 1.0 - el(Lam, i, i);
      c = -c;
    }
    // D = c t_i t_i'
    for (int32_t b = 1; b <= q; ++b)
      for (int32_t a = 1; a <= q; ++a) el(D, a, b) = c * el(T, a, i) * el(T, b, i);
    acc_matmul(covinv, D.data(), P.data(), q, q, q, mfit, q, q);
    store(++npar);
  }
  for (int32_t b = 1; b <= q; ++b)
    for (int32_t a = 1; a <= q; ++a) {
      // D = mu_b (e_a t_b' + t_b e_a')
      std::fill(D.begin(), D.end(), 0.0);
      const double mu = el(Lam, b, b);
      for (int32_t y = 1; y <= q; ++y) {
        // At y = a both lines add to the same element, which doubles it: mu = 0.5, t_b = (3, 1)
        // and a = 1 give D(1,1) = 3 and D(1,2) = D(2,1) = 0.5.
        el(D, a, y) += mu * el(T, y, b);
        el(D, y, a) += mu * el(T, y, b);
      }
      acc_matmul(covinv, D.data(), P.data(), q, q, q, mfit, q, q);
      store(++npar);
    }
}

void td_matrix_muv(randomvars_t& rv, int32_t k, int32_t& npar, int32_t q, int32_t r,
                   const double* covmat, double* covinv, bool lchol, double* x) {
  const int32_t mfit = numbers.mfit;
  // q x q work matrices, leading dimension q
  const size_t qq = static_cast<size_t>(q) * q;
  std::vector<double> L(qq), Sinv(qq), W(qq), D(qq), T(qq), G(qq), P(qq);
  const auto el = [q](std::vector<double>& m, int32_t i, int32_t j) -> double& {
    return m[(i - 1) + static_cast<size_t>(j - 1) * q];
  };
  const auto gm = [mfit](const double* m, int32_t i, int32_t j) {
    return m[(i - 1) + static_cast<size_t>(j - 1) * mfit];
  };
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) el(L, i, j) = gm(covmat, i, j);

  if (lchol) {
    // the caller formed no inverse: S = L L', its generalised inverse, W = S^-1 L
    for (int32_t j = 1; j <= mfit; ++j)
      for (int32_t i = 1; i <= mfit; ++i) covinv[(i - 1) + static_cast<size_t>(j - 1) * mfit] = 0;
    for (int32_t j = 1; j <= q; ++j)
      for (int32_t i = 1; i <= q; ++i) {
        double s = 0;
        for (int32_t l = 1; l <= q; ++l) s += el(L, i, l) * el(L, j, l);
        covinv[(i - 1) + static_cast<size_t>(j - 1) * mfit] = s;
      }
    double logdet = 0;
    int32_t rank = 0;
    // The row scales make the tolerance relative to each row, and the generalised inverse lets a
    // matrix of reduced rank through.
    const std::vector<double> scale = row_scales(k, q);
    fdjvxhf(covinv, logdet, matrix_zero(k), rank, q, mfit, false, scale.data());
  }
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) el(Sinv, i, j) = gm(covinv, i, j);
  if (lchol) acc_matmul(Sinv.data(), L.data(), W.data(), q, q, q, q, q, q);

  const std::string& form = estimates.para_form(k);
  const bool diag = model.diagonal(k);
  const auto store = [&](std::vector<double>& m, Array<double, 3>& a, int32_t ip) {
    for (int32_t j = 1; j <= q; ++j)
      for (int32_t i = 1; i <= q; ++i) a(i, j, ip) = el(m, i, j);
  };

  if (form == "Variance" || form == "Original") {
    // Parameters run along the rows of the upper triangle, for the first r rows only: q = 3 and r
    // = 2 give (1,1), (1,2), (1,3), (2,2), (2,3).
    for (int32_t i = 1; i <= r; ++i)
      for (int32_t j = i; j <= (diag ? i : q); ++j) {
        const int32_t ip = ++npar;
        std::fill(D.begin(), D.end(), 0.0);
        el(D, i, j) = 1;
        el(D, j, i) = 1;
        store(D, rv.td0, ip);
        acc_matmul(Sinv.data(), D.data(), T.data(), q, q, q, q, q, q);
        store(T, rv.td, ip);
        double tr = 0;
        // An off-diagonal parameter sits in two elements of S and counts twice: with r = 2,
        // Sinv(1,2) = -0.25 gives a trace of -0.5 for (1,2).
        for (int32_t l = 1; l <= r; ++l) tr += el(T, l, l);
        rv.trran1(ip) = tr;
        penalty_copies(ip, q, D, T);
      }
  } else if (form == "Cholesky") {
    const bool logd = estimates.logdiagonals(k);
    for (int32_t i = 1; i <= r; ++i)
      for (int32_t j = i; j <= (diag ? i : q); ++j) {
        const int32_t ip = ++npar;
        // j is a position in the pivot order and m the matrix row it stands for. With log
        // diagonals the derivative of the diagonal is the diagonal itself, so L(m,i) = 2 enters G
        // as 2, not 1.
        const int32_t m = cholrow(j, k, estimates.mestep);
        std::fill(G.begin(), G.end(), 0.0);
        el(G, m, i) = (logd && j == i) ? el(L, m, i) : 1.0;
        store(G, rv.td0, ip);
        // D = G L' + L G'
        std::fill(D.begin(), D.end(), 0.0);
        // G has one non-zero element, so D is filled only in row m and column m; the two additions
        // meet at b = m.
        for (int32_t b = 1; b <= q; ++b) {
          const double v = el(G, m, i) * el(L, b, i);
          el(D, m, b) += v;
          el(D, b, m) += v;
        }
        // This option decides what td holds: dS itself, or dS S^-1 L formed through W.
        if (options.superai) {
          store(D, rv.td, ip);
        } else {
          acc_matmul(D.data(), W.data(), T.data(), q, q, q, q, q, q);
          store(T, rv.td, ip);
        }
        if (options.penalize) {
          std::vector<double> SD(qq, 0.0);
          for (int32_t b = 1; b <= q; ++b)
            for (int32_t a = 1; a <= q; ++a) {
              double s = 0;
              for (int32_t l = 1; l <= q; ++l) s += el(Sinv, a, l) * el(D, l, b);
              el(SD, a, b) = s;
            }
          penalty_copies(ip, q, D, SD);
        }
      }
  } else if (form == "CanonDec") {
    td_canondec(rv, k, npar, q, covinv, x);
  }
}

}  // namespace tvn::g_inverse_detail
