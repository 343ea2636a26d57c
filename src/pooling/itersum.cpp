// Pooling by iterative summation: every part estimate expanded to all traits
// around the current pooled matrix, the expansions averaged, until the
// pooled matrix stops changing; with the generalised inverse of the
// expansion and the raising of small eigenvalues.
#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/recfile.h"
#include "common/units.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

// Dense n x n work matrix, column-major, elements (i, j) from 1.
class Square {
 public:
  explicit Square(int32_t n) : n_(n), a_(static_cast<size_t>(n) * n, 0.0) {}
  double& operator()(int32_t i, int32_t j) { return a_[(i - 1) + static_cast<size_t>(j - 1) * n_]; }
  double operator()(int32_t i, int32_t j) const { return a_[(i - 1) + static_cast<size_t>(j - 1) * n_]; }
  double* data() { return a_.data(); }
  void zero() { std::fill(a_.begin(), a_.end(), 0.0); }

 private:
  int32_t n_;
  std::vector<double> a_;
};

// c = a b (or a b' with trans_b).
void product(int32_t n, const Square& a, const Square& b, Square& c, bool trans_b = false) {
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      double s = 0.0;
      for (int32_t l = 1; l <= n; ++l) {
        const double al = a(i, l);
        if (al != 0.0) s += al * (trans_b ? b(j, l) : b(l, j));
      }
      c(i, j) = s;
    }
}

// The scale of a variance in the test of change: the new one, else the
// one before, else 1 (a variance 0 in both changes nothing).
double var_scale(double now, double before) { return now > 0.0 ? now : before > 0.0 ? before : 1.0; }

// The line of an iterate: its number and the sum of squared changes, each
// on the scale of its variances.
std::string iterate_line(int32_t r, double ss) {
  return " Iterate no." + fmt_i(r, 6) + "  SS deviations=" + fmt_g(ss, 16, 6);
}

}  // namespace

namespace iter_sumpart_detail {

void gen_inv(int32_t n, double* a, int32_t lda) {
  if (n < 1) return;
  auto A = [&](int32_t i, int32_t j) -> double& { return a[(i - 1) + static_cast<size_t>(j - 1) * lda]; };
  // swept on the scale of its diagonal, so that the pivots and their limit
  // are the same in any unit of the traits (a zero diagonal is taken as it
  // is; of equal scaled diagonals the first row is pivoted first)
  std::vector<double> s(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) s[static_cast<size_t>(i - 1)] = A(i, i) != 0.0 ? std::sqrt(std::fabs(A(i, i))) : 1.0;
  auto S = [&](int32_t i) { return s[static_cast<size_t>(i - 1)]; };
  // the half-stored sweep checks the order first
  std::vector<double> h(n <= 65535 ? static_cast<size_t>(n) * (n + 1) / 2 : 0);
  for (int32_t i = 1; i <= n && !h.empty(); ++i)
    for (int32_t j = i; j <= n; ++j)
      h[ihmssf(i, j, n) - 1] = j == i ? (A(i, i) > 0.0 ? 1.0 : A(i, i) < 0.0 ? -1.0 : 0.0) : A(j, i) / (S(i) * S(j));
  double logdet = 0.0;
  int32_t rank = 0;
  djvxhf(h.data(), logdet, 1e-10, rank, n, false);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) A(i, j) = A(j, i) = h[ihmssf(i, j, n) - 1] / (S(i) * S(j));
}

}  // namespace iter_sumpart_detail

void tweak_matrix(double* a, double target, int32_t n, int32_t lda, int32_t& count, bool unitdiag) {
  auto A = [&](int32_t i, int32_t j) -> double& { return a[(i - 1) + static_cast<size_t>(j - 1) * lda]; };
  count = 0;
  if (n < 1) return;
  // the matrix on the scale of its own variances, so that the limit and the
  // target are the same in any unit of the traits
  std::vector<double> d = own_scales(a, n, lda);
  std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2), eig(static_cast<size_t>(n)),
      vec(static_cast<size_t>(n) * n);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j)
      h[ihmssf(i, j, n) - 1] = A(j, i) / std::sqrt(d[static_cast<size_t>(i - 1)] * d[static_cast<size_t>(j - 1)]);
  double es = 0.0;
  eigem(h.data(), eig.data(), numbers.zero, 100.0 * numbers.zero, es, n, vec.data(), n, count);
  if (options.details) {
    std::string l = ff("Tweak: eigs ", count);
    for (int32_t i = 0; i < n; ++i) l += ff_item(eig[static_cast<size_t>(i)]);
    screen() << l << '\n';
  }
  if (count == 0) return;
  // the smallest eigenvalue of the scaled matrix raised to the target
  const double shift = target - eig[static_cast<size_t>(n - 1)];
  for (int32_t i = 1; i <= n; ++i) A(i, i) += shift * d[static_cast<size_t>(i - 1)];
  if (!unitdiag) return;
  for (int32_t i = 1; i <= n; ++i) d[static_cast<size_t>(i - 1)] = A(i, i);
  for (int32_t i = 1; i <= n; ++i) {
    for (int32_t j = i + 1; j <= n; ++j)
      A(i, j) = A(j, i) = A(j, i) / std::sqrt(d[static_cast<size_t>(i - 1)] * d[static_cast<size_t>(j - 1)]);
    A(i, i) = 1.0;
  }
}

itersum_t iter_sumpart(int32_t n, int32_t nq, RecReader& scratch, int32_t nparts, int32_t maxit,
                       const Vec<int32_t>& keeppos, double limit, Mat<double>& poolmat,
                       const Mat<logical>& zeropair, const std::string& name) {
  using iter_sumpart_detail::gen_inv;
  if (nparts < 1) {
    errl(1, ff("ITSUMCOV: no part estimates to pool for \"", name, "\""));
    write_errlines(1, 1, true);
  }
  Square sig(n), siginv(n), acc(n), s(n), q(n), b(n), bs(n), f(n), k(n);
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) sig(i, j) = poolmat(i, j);
  const double ntri = 0.5 * n * (n + 1.0);
  std::vector<int32_t> pos(static_cast<size_t>(nq));
  std::vector<char> in_part(static_cast<size_t>(n) + 1);
  itersum_t res;
  bool converged = false;
  int32_t r = 1;
  for (; r <= maxit; ++r) {
    siginv = sig;
    gen_inv(n, siginv.data(), n);
    scratch.rewind();
    acc.zero();
    double wsum = 0.0;
    for (int32_t p = 1; p <= nparts; ++p) {
      const itsum_part_t part = next_part(scratch, nq);
      const std::vector<int32_t>& tr = part.traits;
      const std::vector<double>& v = part.upper;
      const int32_t nt = static_cast<int32_t>(tr.size());
      const double w = part.weight;
      wsum += w;
      std::fill(in_part.begin(), in_part.end(), 0);
      for (int32_t i = 1; i <= nt; ++i) {
        const int32_t t = tr[static_cast<size_t>(i - 1)];
        pos[static_cast<size_t>(i - 1)] = t >= 1 && t <= nq ? keeppos(t) : 0;
        if (pos[static_cast<size_t>(i - 1)] > 0) in_part[static_cast<size_t>(pos[static_cast<size_t>(i - 1)])] = 1;
      }
      // the part's estimate and the inverse of its block of sigma, at its positions
      s.zero();
      q.zero();
      for (int32_t i = 1; i <= nt; ++i)
        for (int32_t j = i; j <= nt; ++j) {
          const int32_t pa = pos[static_cast<size_t>(i - 1)], pb = pos[static_cast<size_t>(j - 1)];
          if (pa == 0 || pb == 0) continue;
          s(pa, pb) = s(pb, pa) = v[static_cast<size_t>(ihmssf(i, j, nt) - 1)];
          q(pa, pb) = q(pb, pa) = sig(pa, pb);
        }
      gen_inv(n, q.data(), n);
      product(n, sig, q, b);
      product(n, b, s, bs);
      product(n, bs, b, f, true);
      // the block of the inverse at the traits the part does not cover
      for (int32_t j = 1; j <= n; ++j)
        for (int32_t i = 1; i <= n; ++i) k(i, j) = in_part[static_cast<size_t>(i)] || in_part[static_cast<size_t>(j)] ? 0.0 : siginv(i, j);
      gen_inv(n, k.data(), n);
      for (int32_t j = 1; j <= n; ++j)
        for (int32_t i = 1; i <= n; ++i) acc(i, j) += w * f(i, j) + w * k(i, j);
    }
    if (r == 1 && !(wsum > 0.0)) {
      errl(1, ff("ITSUMCOV: no part estimates to pool for \"", name, "\""));
      errl(2, ff(" ... the weights of its", nparts, " part analyses add up to", wsum));
      write_errlines(1, 2, true);
    }
    const double winv = 1.0 / wsum;
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) acc(i, j) = zeropair(i, j) ? 0.0 : acc(i, j) * winv;
    int32_t count = 0;
    tweak_matrix(acc.data(), 1e-4, n, n, count, false);
    // the changes on the scale of the new matrix's variances, so that the
    // test ends at the same iterate in any unit of the traits
    double ss = 0.0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) {
        const double d = (acc(i, j) - sig(i, j)) / std::sqrt(var_scale(acc(i, i), sig(i, i)) * var_scale(acc(j, j), sig(j, j)));
        ss += d * d;
      }
    res.ss = ss;
    if (options.verbose && r % 50 == 0) screen() << iterate_line(r, ss) << '\n';
    sig = acc;
    if (ss / ntri < limit) {
      converged = true;
      break;
    }
  }
  res.iterates = converged ? r : maxit + 1;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) poolmat(i, j) = sig(i, j);
  if (options.verbose) screen() << "  Iterations complete\n";
  screen() << iterate_line(res.iterates, res.ss) << '\n';
  if (!converged) {
    errl(1, ff("ITSUMCOV: Warning - no convergence for \"", name, "\" within", maxit, " iterates"));
    errl(2, ff(" ... last mean squared change =", res.ss / ntri, "  limit =", limit));
    write_errlines(1, 2, false);
  }
  return res;
}

}  // namespace tvn
