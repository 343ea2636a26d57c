// Canonical decomposition of a pair of covariance matrices, G = T L T' and
// R = T (I - L) T', and the canonical block of the parameter vector.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/eigen.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/units.h"
#include "covariance/param.h"

namespace tvn {

bool canonical_pair(int32_t n, const double* g, const double* r, double floor, double* lambda, double* t,
                    double* w) {
  const int32_t nh = n * (n + 1) / 2;
  const size_t nn = static_cast<size_t>(n) * n;
  auto G = [&](int32_t i, int32_t j) { return g[ihmssf(i, j, n) - 1]; };
  // S = diag(1/sqrt P_ii): S P S is a correlation matrix and S G S its
  // genetic part, both free of the units of the traits
  std::vector<double> s(n), p(nh), e(n), v(nn), wv(nn);
  for (int32_t i = 1; i <= n; ++i) {
    const double d = G(i, i) + r[ihmii(i, n) - 1];
    // Written as a negation so that a NaN variance ends here too; floor does not help in this
    // case, and the outputs are zeroed.
    if (!(d > 0.0)) {
      std::fill(lambda, lambda + n, 0.0);
      if (t) std::fill(t, t + nn, 0.0);
      if (w) std::fill(w, w + nn, 0.0);
      return false;
    }
    s[i - 1] = 1.0 / std::sqrt(d);
  }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      const int32_t x = ihmssf(i, j, n) - 1;
      p[x] = (g[x] + r[x]) * s[i - 1] * s[j - 1];
    }
  double es = 0;
  int32_t ineg = 0;
  eigem(p.data(), e.data(), numbers.zero, numbers.eigzer, es, n, v.data(), n, ineg, true);
  const bool posdef = e[n - 1] > 0.0;
  // Without a positive floor the divisions by sqrt(e) below could not be done; lambda, t and w are
  // left as the caller passed them.
  if (!posdef && !(floor > 0.0)) return false;
  for (auto& x : e) x = std::max(x, floor);
  auto V = [&](int32_t i, int32_t j) { return v[(j - 1) * n + (i - 1)]; };
  // U = S V diag(1/sqrt e); Y = U' G U has the eigenvalues of P^-1 G
  std::vector<double> u(nn), gu(nn);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) u[(j - 1) * n + (i - 1)] = s[i - 1] * V(i, j) / std::sqrt(e[j - 1]);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      double z = 0;
      for (int32_t l = 1; l <= n; ++l) z += G(i, l) * u[(j - 1) * n + (l - 1)];
      gu[(j - 1) * n + (i - 1)] = z;
    }
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      double z = 0;
      for (int32_t l = 1; l <= n; ++l) z += u[(i - 1) * n + (l - 1)] * gu[(j - 1) * n + (l - 1)];
      // p now holds Y instead of the scaled P; Y is symmetric, so its upper triangle is enough.
      p[ihmssf(i, j, n) - 1] = z;
    }
  eigem(p.data(), lambda, numbers.zero, numbers.eigzer, es, n, wv.data(), n, ineg, true);
  if (w) std::copy(wv.begin(), wv.end(), w);
  // T = S^-1 V diag(sqrt e) W
  if (t)
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) {
        double z = 0;
        for (int32_t l = 1; l <= n; ++l) z += V(i, l) * std::sqrt(e[l - 1]) * wv[(j - 1) * n + (l - 1)];
        // Dividing by s undoes the scaling to correlations and puts row i of T back in the units
        // of trait i.
        t[(j - 1) * n + (i - 1)] = z / s[i - 1];
      }
  return posdef;
}

void get_caneig(int32_t n, const double* g, const double* r, double* t, double* lambda) {
  std::vector<double> w(static_cast<size_t>(n) * n);
  // a phenotypic matrix (almost) singular: its smallest eigenvalues, on the
  // scale of its correlations, raised to the eigenvalue zero
  canonical_pair(n, g, r, numbers.eigzer, lambda, t, w.data());
  if (options.details) {
    screen() << " Eigenvalues of P^(-1)G\n";
    std::string line;
    for (int32_t i = 0; i < n; ++i) {
      line += edit_f(lambda[i], 10, 6);
      if ((i + 1) % 10 == 0 || i == n - 1) {
        screen() << line << '\n';
        line.clear();
      }
    }
    screen() << " Eigenvectors of P^(-1)G\n";
    for (int32_t i = 1; i <= n; ++i) {
      std::string l = fmt_i(i, 3);
      for (int32_t j = 1; j <= n; ++j) l += edit_f(w[(j - 1) * n + (i - 1)], 10, 5);
      screen() << l << '\n';
    }
  }
  // The bounds are applied after T is computed and T is not adjusted, so where an eigenvalue is
  // moved T L T' differs from G, while T T' keeps its value.
  for (int32_t i = 0; i < n; ++i) {
    if (lambda[i] < penalties.ceig_min) {
      if (options.details) screen() << ff("canon", i + 1, lambda[i], " set to", penalties.ceig_min) << '\n';
      lambda[i] = penalties.ceig_min;
    } else if (lambda[i] > penalties.ceig_max) {
      if (options.details) screen() << ff("canon", i + 1, lambda[i], " set to", penalties.ceig_max) << '\n';
      lambda[i] = penalties.ceig_max;
    }
  }
}

namespace {

double to_scale(const std::string& form, double v) {
  if (form == "LOGARITH") return std::log(v);
  if (form == "LOGISTIC") return std::log(v / (1.0 - v));
  return v;
}
const char* eig_code(const std::string& form) {
  if (form == "LOGARITH") return "LEIG";
  if (form == "LOGISTIC") return "TEIG";
  return "CEIG";
}

}  // namespace

namespace covs2parvec_detail {

// Fills one block of the parameter vector: q eigenvalues on the chosen scale, then the q * q
// elements of T by columns. parvec2canon reads the same layout, so the two must change together.
void covs2canon() {
  const int32_t q = numbers.mfit;
  const std::string form = rtrim(penalties.can_form).empty() ? std::string("ORIGINAL") : rtrim(penalties.can_form);
  if (options.details) screen() << ff("COVS2CANON ", form) << '\n';
  if (!penalties.caneig.allocated()) alloc_or_stop("alloc caneig", [&] { penalties.caneig.alloc(q); });
  // The partner of matrix 1 is the residual matrix 0, or matrix 2 under randreg, where the block
  // also starts after the first nrparm1 parameters.
  const int32_t kg = 1, kr = options.randreg ? 2 : 0;
  const int32_t b = options.randreg ? estimates.nrparm1 : 0;
  // parvec2canon finds the start of the block through npreres, so this must be set before it is
  // called.
  estimates.npreres = b;
  const int32_t nh = q * (q + 1) / 2;
  std::vector<double> g(nh), r(nh), t(static_cast<size_t>(q) * q);
  for (int32_t x = 1; x <= nh; ++x) {
    g[x - 1] = model.cov(x, kg);
    r[x - 1] = model.cov(x, kr);
  }
  get_caneig(q, g.data(), r.data(), t.data(), &penalties.caneig(1));
  const double s = numbers.small;
  for (int32_t i = 1; i <= q; ++i) {
    double v = penalties.caneig(i);
    // Keeps v strictly inside (small, 1 - small), so that neither logarithm in to_scale meets 0;
    // penalties.caneig itself keeps the unshifted value.
    if (v < s) v = 1.01 * s;
    if (v > 1 - s) v = 1 - 1.01 * s;
    estimates.parvec(b + i) = to_scale(form, v);
    estimates.parnames(b + i) = padto(std::string(eig_code(form)) + " Q" + fmt_i(i, 2), 14);
  }
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) {
      // With q = 2 and b = 0 the eigenvalues take positions 1 and 2, and T11, T21, T12, T22 take 3
      // to 6.
      estimates.parvec(b + q + (j - 1) * q + i) = t[(j - 1) * q + (i - 1)];
      estimates.parnames(b + q + (j - 1) * q + i) = pname("CTRA", 'Q', j, i);
    }
}

}  // namespace covs2parvec_detail

// Undoes covs2canon: lambda gets the eigenvalues, lam and iml the full diagonal matrices L and I -
// L, and t the matrix T. x is also written to when an eigenvalue has to be moved to a bound. When
// invalid comes back true, t has not been filled and lam and iml may be partly filled, so test the
// flag before using them.
void parvec2canon(const std::string& form0, double* x, double* lambda, double* lam, double* iml,
                  double* t, bool& invalid) {
  const int32_t q = numbers.mfit;
  const int32_t b = estimates.npreres;
  const std::string form = rtrim(form0).empty() ? std::string("ORIGINAL") : rtrim(form0);
  auto X = [&](int32_t i) -> double& { return x[i - 1]; };
  for (int32_t i = 1; i <= q; ++i) {
    const double p = X(b + i);
    if (form == "LOGARITH") lambda[i - 1] = std::exp(p);
    else if (form == "LOGISTIC") {
      const double u = std::exp(p);
      lambda[i - 1] = u / (1 + u);
    } else lambda[i - 1] = p;
  }
  for (int32_t z = 0; z < q * q; ++z) lam[z] = iml[z] = 0.0;
  invalid = false;
  auto all_line = [&](const std::string& head) {
    std::string s = ff(head);
    for (int32_t p = 1; p <= estimates.nparm; ++p) s += ff(X(p));
    return s;
  };
  const double lo = penalties.ceig_min, hi = penalties.ceig_max;
  for (int32_t i = 1; i <= q; ++i) {
    double v = lambda[i - 1];
    const int32_t d = (i - 1) * q + (i - 1);
    if (v >= lo && v <= hi) {
      lam[d] = v;
      iml[d] = 1 - v;
      continue;
    }
    if (options.details) {
      std::string s = all_line("pick_canon") + ff(" ", form, "eig");
      for (int32_t l = 0; l < q; ++l) s += ff(lambda[l]);
      screen() << s << '\n';
    }
    // Both conditions must hold. With bounds 0.01 and 0.99, 0.00005 is rejected, since 0.99995
    // exceeds 0.9999, while 0.005 is merely raised to 0.01.
    if (v <= 0.99 * lo && 1 - v >= 1.01 * hi) {
      if (options.details) {
        std::string s = ff("invalid caneig", i);
        for (int32_t l = 0; l < q; ++l) s += ff(lambda[l]);
        screen() << s << '\n';
      }
      for (int32_t l = 0; l < q; ++l) lambda[l] = 0.0;
      invalid = true;
      return;
    }
    v = std::min(hi, std::max(lo, v));
    lambda[i - 1] = v;
    // The moved eigenvalue goes back into the parameter vector on its own scale, so that the
    // vector and the matrices built from it agree.
    X(b + i) = to_scale(form, v);
    lam[d] = v;
    iml[d] = 1 - v;
  }
  for (int32_t j = 1; j <= q; ++j)
    for (int32_t i = 1; i <= q; ++i) t[(j - 1) * q + (i - 1)] = X(b + q + (j - 1) * q + i);
}

}  // namespace tvn
