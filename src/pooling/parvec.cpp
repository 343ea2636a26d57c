// The pooled covariance matrices and their parameter vector: the elements of
// each matrix's lower Cholesky factor, plain diagonals in the natural row
// order, and the derivative of each matrix by each of its parameters.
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
  for (int32_t i = 1; i <= r; ++i)
    for (int32_t j = i; j <= (diagonal(k) ? i : n); ++j) {
      double& v = parvec[pos++];
      if (j == i && std::abs(v) < numbers.small) v = std::signbit(v) ? -numbers.small : numbers.small;
      L(j, i) = v;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) {
      double s = 0.0;
      for (int32_t c = 1; c <= std::min(j, r); ++c) s += L(i, c) * L(j, c);
      sig[(i - 1) + static_cast<size_t>(j - 1) * mfit] = sig[(j - 1) + static_cast<size_t>(i - 1) * mfit] = s;
    }
  // a matrix of rank r has r eigenvalues to check; the others are zero
  std::vector<double> half(static_cast<size_t>(n) * (n + 1) / 2), eig(n), vec(static_cast<size_t>(n) * n);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) half[ihmssf(i, j, n) - 1] = sig[(i - 1) + static_cast<size_t>(j - 1) * mfit];
  double es = 0.0;
  int32_t ineg = 0;
  eigem(half.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, vec.data(), n, ineg);
  if (r >= 1 && eig[r - 1] < plpool.part_small) fail = true;
}

void ptransform_covs(int32_t k, int32_t& pos, double* parvec) {
  const int32_t n = model.kkfit(k), r = rank_of(k);
  if (n < 1) return;
  if (diagonal(k)) {
    for (int32_t i = 1; i <= n; ++i) parvec[pos++] = std::sqrt(std::max(numbers.zero, model.cov(i, k)));
    return;
  }
  std::vector<double> a(static_cast<size_t>(n) * (n + 1) / 2);
  for (size_t p = 0; p < a.size(); ++p) a[p] = model.cov(static_cast<int64_t>(p) + 1, k);
  bool replaced = false, stopped = false;
  cholesky(a.data(), numbers.small, n, r, pos, k, false, false, replaced, stopped);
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
