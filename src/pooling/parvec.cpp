// The pooled covariance matrices and their parameter vector: the elements of
// each matrix's lower Cholesky factor, plain diagonals in the natural row
// order, the derivative of each matrix by each of its parameters, and the
// matrices on the scale of their own variances, where their floors hold.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/eigen.h"
#include "common/estimates.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "covariance/param.h"
#include "pooling/poollike.h"

namespace tvn {

namespace {

bool diagonal(int32_t k) { return model.diagonal.allocated() && model.diagonal(k); }

// Rank of matrix k: its order when diagonal, else krfit within 0..order.
int32_t rank_of(int32_t k) {
  const int32_t n = model.kkfit(k);
  if (diagonal(k)) return n;
  return std::clamp(model.krfit(k), 0, n);
}

}  // namespace

std::vector<double> own_scales(const double* a, int32_t n, int32_t lda) {
  auto A = [&](int32_t i) { return a[(i - 1) + static_cast<size_t>(i - 1) * lda]; };
  double sum = 0.0;
  int32_t npos = 0;
  for (int32_t i = 1; i <= n; ++i)
    if (A(i) > 0.0) {
      sum += A(i);
      ++npos;
    }
  const double fill = npos > 0 ? sum / npos : 1.0;
  std::vector<double> d(static_cast<size_t>(std::max(n, 0)));
  for (int32_t i = 1; i <= n; ++i) d[static_cast<size_t>(i - 1)] = A(i) > 0.0 ? A(i) : fill;
  return d;
}

std::vector<double> power4_scales(std::vector<double> s) {
  for (double& x : s) x = std::ldexp(1.0, 2 * static_cast<int>(std::lround(0.5 * std::log2(x))));
  return s;
}

std::vector<double> own_eigenvalues(const double* a, int32_t n, int32_t lda, std::vector<double>* v) {
  if (n < 1) return {};
  const std::vector<double> d = own_scales(a, n, lda);
  std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2), eig(static_cast<size_t>(n)),
      vec(static_cast<size_t>(n) * n);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j)
      h[ihmssf(i, j, n) - 1] = a[(i - 1) + static_cast<size_t>(j - 1) * lda] /
                               std::sqrt(d[static_cast<size_t>(i - 1)] * d[static_cast<size_t>(j - 1)]);
  double es = 0.0;
  int32_t ineg = 0;
  eigem(h.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, vec.data(), n, ineg, true);
  if (v) *v = std::move(vec);
  return eig;
}

bool raise_own_eigenvalues(double* a, int32_t n, int32_t lda, int32_t r, double trigger, double floor) {
  if (n < 1 || r < 1) return false;
  std::vector<double> v;
  std::vector<double> eig = own_eigenvalues(a, n, lda, &v);
  r = std::min(r, n);
  bool low = false;
  for (int32_t t = 0; t < r; ++t) low = low || !(eig[static_cast<size_t>(t)] >= trigger);
  if (!low) return false;
  // raised to f / (1 - f): the variances grow by at most that proportion,
  // so that on their new scale the eigenvalues are at least f
  const double f = floor / (1.0 - floor);
  for (int32_t t = 0; t < r; ++t) eig[static_cast<size_t>(t)] = std::max(eig[static_cast<size_t>(t)], f);
  const std::vector<double> d = own_scales(a, n, lda);
  eigen_rebuild(n, v.data(), eig.data(), a, lda);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i)
      a[(i - 1) + static_cast<size_t>(j - 1) * lda] *=
          std::sqrt(d[static_cast<size_t>(i - 1)] * d[static_cast<size_t>(j - 1)]);
  return true;
}

int32_t part_nparms(int32_t k) {
  const int32_t n = model.kkfit(k), r = rank_of(k);
  if (n < 1) return 0;
  return diagonal(k) ? n : r * (2 * n - r + 1) / 2;
}

void part_parvec2covs(double* parvec, int32_t k, int32_t& pos, int32_t mfit, double* sig, double* work,
                      bool& fail) {
  const int32_t n = model.kkfit(k), r = rank_of(k);
  const size_t mm = static_cast<size_t>(mfit) * mfit;
  std::fill(sig, sig + mm, 0.0);
  std::fill(work, work + mm, 0.0);
  auto L = [&](int32_t i, int32_t j) -> double& { return work[(i - 1) + static_cast<size_t>(j - 1) * mfit]; };
  if (n < 1) return;
  int32_t at = pos;
  for (int32_t i = 1; i <= r; ++i)
    for (int32_t j = i; j <= (diagonal(k) ? i : n); ++j) L(j, i) = parvec[pos++];
  // a diagonal of the factor small beside the rest of its row, on the scale
  // of that row (a row of zeros keeps its 0: a variance of 0 is invalid)
  for (int32_t i = 1; i <= r; ++i)
    for (int32_t j = i; j <= (diagonal(k) ? i : n); ++j, ++at) {
      if (j != i) continue;
      double row = 0.0;
      for (int32_t c = 1; c < i; ++c) row += L(i, c) * L(i, c);
      const double low = numbers.small * std::sqrt(row);
      double& v = parvec[at];
      if (std::abs(v) < low) v = std::signbit(v) ? -low : low;
      L(i, i) = v;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) {
      double s = 0.0;
      for (int32_t c = 1; c <= std::min(j, r); ++c) s += L(i, c) * L(j, c);
      sig[(i - 1) + static_cast<size_t>(j - 1) * mfit] = sig[(j - 1) + static_cast<size_t>(i - 1) * mfit] = s;
    }
  // a matrix of rank r has r eigenvalues to check; the others are zero
  if (r >= 1 && !(own_eigenvalues(sig, n, mfit)[static_cast<size_t>(r - 1)] >= plpool.part_small)) fail = true;
}

void ptransform_covs(int32_t k, int32_t& pos, double* parvec) {
  const int32_t n = model.kkfit(k), r = rank_of(k);
  if (n < 1) return;
  if (diagonal(k)) {
    for (int32_t i = 1; i <= n; ++i) parvec[pos++] = std::sqrt(std::max(0.0, model.cov(i, k)));
    return;
  }
  std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2), full(static_cast<size_t>(n) * n);
  for (size_t p = 0; p < a.size(); ++p) a[p] = model.cov(static_cast<int64_t>(p) + 1, k);
  for (int32_t i = 1; i <= n; ++i) full[(i - 1) + static_cast<size_t>(i - 1) * n] = a[ihmssf(i, i, n) - 1];
  // the limit of each pivot relative to its variance
  const std::vector<double> scale = own_scales(full.data(), n, n);
  bool replaced = false, stopped = false;
  cholesky(a.data(), numbers.small, n, r, pos, k, false, false, replaced, stopped, scale.data());
  for (int32_t i = 1; i <= r; ++i)
    for (int32_t j = i; j <= n; ++j) parvec[pos++] = a[ihmssf(i, j, n) - 1];
}

void part_covs2parvec(double* parvec) {
  estimates.mestep = 1;
  int32_t pos = 0;
  for (int32_t k = 0; k <= numbers.krand; ++k) ptransform_covs(k, pos, parvec);
}

void get_der1sig(int32_t k, int32_t& counter, int32_t mfit, const double* L, Array<double, 3>& der1sig) {
  const int32_t n = model.kkfit(k), r = rank_of(k);
  auto l = [&](int32_t i, int32_t j) { return L[(i - 1) + static_cast<size_t>(j - 1) * mfit]; };
  for (int32_t i = 1; i <= r && n >= 1; ++i)
    for (int32_t j = i; j <= (diagonal(k) ? i : n); ++j) {
      const int32_t q = ++counter;
      // d(L L')/dl(j,i): row and column j carry column i of L
      for (int32_t b = 1; b <= mfit; ++b) {
        for (int32_t a = 1; a <= mfit; ++a) der1sig(a, b, q) = 0.0;
      }
      for (int32_t b = 1; b <= mfit; ++b) der1sig(j, b, q) = der1sig(b, j, q) = l(b, i);
      der1sig(j, j, q) = 2.0 * l(j, i);
    }
}

}  // namespace tvn
