// Penalties of penalised pooling on the pooled matrices of one evaluation:
// the spread or the Beta density of canonical eigenvalues ("CANEIG",
// "KANEIG", the values of penalised REML), and the inverse-Wishart-type
// terms log det S + tr(S^-1 T) of the covariance or correlation matrices
// ("COVARM", "CORREL").
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/units.h"
#include "covariance/param.h"
#include "penalty/penalty.h"
#include "pooling/poollike.h"

namespace tvn {

namespace {

std::string kind() { return penalties.penchoice.substr(0, 6); }

// Half-stored copy of the leading n x n block of a (leading dimension ld).
std::vector<double> packed(const double* a, int32_t n, int32_t ld) {
  std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) h[ihmssf(i, j, n) - 1] = a[(i - 1) + static_cast<size_t>(j - 1) * ld];
  return h;
}

// Eigenvalues (decreasing) of the half-stored matrix h of order n.
std::vector<double> eigenvalues(const std::vector<double>& h, int32_t n) {
  std::vector<double> eig(n), v(static_cast<size_t>(n) * n);
  double es = 0.0;
  int32_t ineg = 0;
  eigem(h.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, v.data(), n, ineg);
  return eig;
}

// The canonical eigenvalues of every pooled matrix: those of W' Sigma_k W.
std::vector<std::vector<double>> canonical_sets(const Array<double, 3>& sigall) {
  const int32_t m = numbers.mfit;
  const size_t mm = static_cast<size_t>(m) * m;
  std::vector<double> w(mm), t(mm);
  get_sqroot_sigp(sigall, w.data());
  auto W = [&](int32_t i, int32_t j) { return w[(i - 1) + static_cast<size_t>(j - 1) * m]; };
  std::vector<std::vector<double>> sets;
  std::vector<double> a(mm);
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= m; ++i) {
        double s = 0.0;
        for (int32_t l = 1; l <= m; ++l) s += W(l, i) * sigall(l, j, k);
        a[(i - 1) + static_cast<size_t>(j - 1) * m] = s;
      }
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= m; ++i) {
        double s = 0.0;
        for (int32_t l = 1; l <= m; ++l) s += a[(i - 1) + static_cast<size_t>(l - 1) * m] * W(l, j);
        t[(i - 1) + static_cast<size_t>(j - 1) * m] = s;
      }
    sets.push_back(eigenvalues(packed(t.data(), m, m), m));
  }
  return sets;
}

// log det S + tr(S^-1 T) of every pooled matrix (correl: of its correlation
// matrix); false for a correlation of a variance product not above zero.
bool wishart_terms(const Array<double, 3>& sigall, bool correl, double& pen) {
  const int32_t m = numbers.mfit;
  const auto& t = penalties.pentarget;
  if (!t.allocated() || t.extent(1) != m || t.extent(2) < m) {
    errl(1, ff("POOL: no target matrix of order", m, " for the penalty \"", kind(), "\""));
    write_errlines(1, 1, true);
  }
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    const int32_t q = model.kkfit(k);
    if (q < 1) continue;
    std::vector<double> s(static_cast<size_t>(q) * q);
    for (int32_t j = 1; j <= q; ++j)
      for (int32_t i = 1; i <= q; ++i) s[(i - 1) + static_cast<size_t>(j - 1) * q] = sigall(i, j, k);
    if (correl) {
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i + 1; j <= q; ++j) {
          const double p = sigall(i, i, k) * sigall(j, j, k);
          if (!(p > 0.0)) return false;
          s[(i - 1) + static_cast<size_t>(j - 1) * q] = s[(j - 1) + static_cast<size_t>(i - 1) * q] =
              sigall(i, j, k) / std::sqrt(p);
        }
      for (int32_t i = 1; i <= q; ++i) s[(i - 1) + static_cast<size_t>(i - 1) * q] = 1.0;
    }
    std::vector<double> h = packed(s.data(), q, q);
    double logdet = 0.0;
    int32_t rank = 0;
    const std::vector<double> scale = power4_scales(own_scales(s.data(), q, q));
    scaled_djvxhf(h.data(), logdet, numbers.zero, rank, q, scale.data());
    pen += logdet + trace_ahb(m, q, h.data(), t.data());
  }
  return true;
}

}  // namespace

void eigen_rebuild(int32_t n, const double* v, const double* eig, double* a, int32_t lda) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      double s = 0.0;
      for (int32_t t = 1; t <= n; ++t)
        s += v[(i - 1) + static_cast<size_t>(t - 1) * n] * eig[t - 1] * v[(j - 1) + static_cast<size_t>(t - 1) * n];
      a[(i - 1) + static_cast<size_t>(j - 1) * lda] = s;
    }
}

double trace_ahb(int32_t ld, int32_t n, const double* a, const double* b) {
  double t = 0.0;
  int32_t p = 0;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      const double bji = b[(j - 1) + static_cast<size_t>(i - 1) * ld];
      t += (j == i ? 1.0 : 2.0) * a[p++] * bji;
    }
  return t;
}

void get_sqroot_sigp(const Array<double, 3>& sigall, double* w) {
  const int32_t m = numbers.mfit;
  std::vector<double> p(static_cast<size_t>(m) * m, 0.0);
  for (int32_t k = 0; k <= numbers.krand; ++k)
    for (int32_t j = 1; j <= m; ++j)
      for (int32_t i = 1; i <= m; ++i) p[(i - 1) + static_cast<size_t>(j - 1) * m] += sigall(i, j, k);
  // P = D^1/2 V Lambda V' D^1/2 on the scale D of its variances: W = D^-1/2 V
  // Lambda^-1/2
  std::vector<double> v;
  const std::vector<double> eig = own_eigenvalues(p.data(), m, m, &v), d = own_scales(p.data(), m, m);
  for (int32_t i = 1; i <= m; ++i) {
    const double e = 1.0 / std::sqrt(std::max(eig[i - 1], numbers.small));
    for (int32_t r = 1; r <= m; ++r) {
      const size_t at = (r - 1) + static_cast<size_t>(i - 1) * m;
      w[at] = v[at] * e / std::sqrt(d[static_cast<size_t>(r - 1)]);
    }
  }
}

double eig_betapen(int32_t n, double nu, double eps, double* lambda) {
  for (int32_t i = 0; i < n; ++i) lambda[i] = std::min(std::max(lambda[i], eps), 1.0 - eps);
  return beta_eigen_penalty(std::vector<double>(lambda, lambda + n), nu);
}

void check_pool_penalty() {
  const std::string k = kind();
  if (k == "PACPAC" || k == "KORREL") tvn_notyet();
  if (k != "CANEIG" && k != "KANEIG" && k != "COVARM" && k != "CORREL") {
    screen() << ff("invalid penalty") << '\n';
    stoptavrin();
  }
  if ((k == "CANEIG" || k == "KANEIG") && numbers.krand < 1) {
    // the canonical eigenvalues of the residual matrix against itself, or
    // its own eigenvalues, which depend on the units of the traits
    errl(1, ff("POOL: penalty \"", k, "\" on canonical eigenvalues needs a random effect"));
    errl(2, ff(" ... the model has the residual covariance matrix only: use \"COVARM\" or \"CORREL\""));
    write_errlines(1, 2, true);
  }
}

bool addpen_likep(double& acc, const Array<double, 3>& sigall) {
  check_pool_penalty();
  const std::string k = kind();
  double pen = 0.0;
  if (k == "CANEIG") {
    const bool logs = rtrim(penalties.pen_form) == "LOGARITH";
    for (const auto& set : canonical_sets(sigall)) pen += caneig_spread(set, logs, penalties.bothlogs);
    acc += penalties.ptune * pen;
  } else if (k == "KANEIG") {
    // ptune is the effective sample size here, not a factor
    for (auto set : canonical_sets(sigall))
      acc += eig_betapen(numbers.mfit, penalties.ptune, numbers.small, set.data());
  } else {
    if (!wishart_terms(sigall, k == "CORREL", pen)) return false;
    acc += penalties.ptune * pen;
  }
  return true;
}

}  // namespace tvn
