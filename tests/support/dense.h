// The one dense matrix of the tests and what they compute with it, in plain
// loops (no library calls), so that a program's result can be checked
// against a dense computation:
//   Dense                 elements (i, j) from 1, held column-major as the
//                         program's arrays; built from rows, from an upper
//                         triangle, as the identity, from f(i, j), or from
//                         and into column-major storage of any leading
//                         dimension (colmajor, from_colmajor)
//   * + - transpose norm  products, sums, the transpose, the Frobenius norm
//   cholesky, factorise   the lower Cholesky factor (with log|a|); logdet
//   factor_inverse,       inverses of a positive definite matrix from its
//   spd_inverse           factor
//   gauss_jordan_inverse  the inverse of any non-singular matrix
//   dense_solve           a x = b by Gaussian elimination
//   roundings, scaled_difference, same_matrix, is_inverse, same_elements
//                         how well an identity holds, in rounding errors
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace tvn::test {

// A dense matrix with elements (i, j) counted from 1, as the program's arrays.
class Dense {
 public:
  Dense() = default;
  Dense(int rows, int cols) : r_(rows), c_(cols), a_(static_cast<size_t>(rows) * cols, 0.0) {}
  explicit Dense(int n) : Dense(n, n) {}
  // Row by row, as a matrix is written down.
  Dense(std::initializer_list<std::initializer_list<double>> rows)
      : Dense(static_cast<int>(rows.size()), rows.size() ? static_cast<int>(rows.begin()->size()) : 0) {
    int i = 0;
    for (const auto& row : rows) {
      int j = 0;
      ++i;
      for (double v : row) (*this)(i, ++j) = v;
    }
  }
  // From its rows, all of one length.
  // Not explicit: rows stand for the matrix where one is asked for.
  Dense(const std::vector<std::vector<double>>& rows)
      : Dense(static_cast<int>(rows.size()), rows.empty() ? 0 : static_cast<int>(rows.front().size())) {
    for (int i = 1; i <= r_; ++i)
      for (int j = 1; j <= c_; ++j) (*this)(i, j) = rows[static_cast<size_t>(i - 1)][static_cast<size_t>(j - 1)];
  }
  // The symmetric matrix of order n from its upper triangle by rows.
  static Dense from_upper(int n, const std::vector<double>& upper) {
    Dense a(n);
    size_t p = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) a(i, j) = a(j, i) = upper[p++];
    return a;
  }
  static Dense identity(int n) {
    Dense m(n);
    for (int i = 1; i <= n; ++i) m(i, i) = 1.0;
    return m;
  }

  bool operator==(const Dense&) const = default;

  int rows() const { return r_; }
  int cols() const { return c_; }
  bool empty() const { return a_.empty(); }
  // The elements, column-major.
  std::vector<double>& data() { return a_; }
  const std::vector<double>& data() const { return a_; }
  double& operator()(int i, int j) { return a_[at(i, j)]; }
  double operator()(int i, int j) const { return a_[at(i, j)]; }
  // Sets (i, j) and (j, i).
  void sym(int i, int j, double v) { (*this)(i, j) = (*this)(j, i) = v; }
  // The matrix of elements f(i, j).
  template <class F>
  static Dense of(int rows, int cols, F f) {
    Dense d(rows, cols);
    for (int j = 1; j <= cols; ++j)
      for (int i = 1; i <= rows; ++i) d(i, j) = f(i, j);
    return d;
  }
  // The elements in column-major order with leading dimension ld >= rows,
  // into m or as a vector (zeros below row rows).
  void colmajor(double* m, int ld) const {
    for (int j = 1; j <= c_; ++j)
      for (int i = 1; i <= r_; ++i) m[static_cast<size_t>(i - 1 + (j - 1) * ld)] = (*this)(i, j);
  }
  std::vector<double> colmajor(int ld) const {
    std::vector<double> m(static_cast<size_t>(ld) * c_, 0.0);
    colmajor(m.data(), ld);
    return m;
  }
  // The matrix held column-major at m with leading dimension ld.
  static Dense from_colmajor(const double* m, int rows, int cols, int ld) {
    Dense d(rows, cols);
    for (int j = 1; j <= cols; ++j)
      for (int i = 1; i <= rows; ++i) d(i, j) = m[i - 1 + static_cast<size_t>(j - 1) * ld];
    return d;
  }

 private:
  size_t at(int i, int j) const {
    if (i < 1 || i > r_ || j < 1 || j > c_) {
      ADD_FAILURE() << "element " << i << "," << j << " outside " << r_ << " x " << c_;
      return 0;
    }
    return static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * r_;
  }
  int r_ = 0, c_ = 0;
  std::vector<double> a_;  // column-major
};

inline Dense operator*(const Dense& a, const Dense& b) {
  Dense c(a.rows(), b.cols());
  for (int j = 1; j <= b.cols(); ++j)
    for (int k = 1; k <= a.cols(); ++k)
      for (int i = 1; i <= a.rows(); ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}

inline Dense operator-(const Dense& a, const Dense& b) {
  Dense c(a.rows(), a.cols());
  for (int j = 1; j <= a.cols(); ++j)
    for (int i = 1; i <= a.rows(); ++i) c(i, j) = a(i, j) - b(i, j);
  return c;
}
inline Dense operator+(const Dense& a, const Dense& b) {
  Dense c(a.rows(), a.cols());
  for (int j = 1; j <= a.cols(); ++j)
    for (int i = 1; i <= a.rows(); ++i) c(i, j) = a(i, j) + b(i, j);
  return c;
}

inline Dense transpose(const Dense& a) {
  Dense t(a.cols(), a.rows());
  for (int i = 1; i <= a.rows(); ++i)
    for (int j = 1; j <= a.cols(); ++j) t(j, i) = a(i, j);
  return t;
}

// Frobenius norm.
inline double norm(const Dense& a) {
  double s = 0;
  for (int j = 1; j <= a.cols(); ++j)
    for (int i = 1; i <= a.rows(); ++i) s += a(i, j) * a(i, j);
  return std::sqrt(s);
}

// Lower Cholesky factor l of a symmetric matrix (zeros above the diagonal),
// right-looking by columns; false when a pivot is not positive.
inline bool try_cholesky(const Dense& a, Dense& l) {
  const int n = a.rows();
  l = a;
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i < j; ++i) l(i, j) = 0.0;
    const double d = l(j, j);
    if (!(d > 0)) return false;
    const double ljj = std::sqrt(d);
    l(j, j) = ljj;
    for (int i = j + 1; i <= n; ++i) l(i, j) /= ljj;
    for (int k = j + 1; k <= n; ++k) {
      const double s = l(k, j);
      for (int i = k; i <= n; ++i) l(i, k) -= l(i, j) * s;
    }
  }
  return true;
}

// Lower Cholesky factor of a symmetric positive definite matrix.
inline Dense cholesky(const Dense& a) {
  Dense l;
  if (!try_cholesky(a, l)) ADD_FAILURE() << "matrix of order " << a.rows() << " not positive definite";
  return l;
}

// a replaced by its lower Cholesky factor and logdet = log|a|; false when a
// pivot is not positive.
inline bool factorise(Dense& a, double& logdet) {
  Dense l;
  if (!try_cholesky(a, l)) return false;
  logdet = 0;
  for (int j = 1; j <= l.rows(); ++j) logdet += 2 * std::log(l(j, j));
  a = l;
  return true;
}

// Log determinant of a symmetric positive definite matrix.
inline double logdet(const Dense& a) {
  Dense l = a;
  double s = 0;
  if (!factorise(l, s)) ADD_FAILURE() << "matrix of order " << a.rows() << " not positive definite";
  return s;
}

// Inverse of a symmetric positive definite matrix from its lower Cholesky
// factor l (the upper triangle of l not read).
inline Dense factor_inverse(const Dense& l) {
  const int n = l.rows();
  Dense inv(n);
  std::vector<double> x(static_cast<size_t>(n));
  for (int c = 1; c <= n; ++c) {
    for (int i = 1; i <= n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = 1; k < i; ++k) s -= l(i, k) * x[static_cast<size_t>(k - 1)];
      x[static_cast<size_t>(i - 1)] = s / l(i, i);
    }
    for (int i = n; i >= 1; --i) {
      double s = x[static_cast<size_t>(i - 1)];
      for (int k = i + 1; k <= n; ++k) s -= l(k, i) * x[static_cast<size_t>(k - 1)];
      x[static_cast<size_t>(i - 1)] = s / l(i, i);
    }
    for (int i = 1; i <= n; ++i) inv(i, c) = x[static_cast<size_t>(i - 1)];
  }
  return inv;
}

// Inverse of a square matrix by Gauss-Jordan elimination with partial
// pivoting: for matrices that need not be positive definite.
inline Dense gauss_jordan_inverse(Dense a) {
  const int n = a.rows();
  Dense b = Dense::identity(n);
  const auto swap_rows = [n](Dense& m, int r, int p) {
    for (int j = 1; j <= n; ++j) std::swap(m(r, j), m(p, j));
  };
  for (int c = 1; c <= n; ++c) {
    int p = c;
    for (int r = c + 1; r <= n; ++r)
      if (std::fabs(a(r, c)) > std::fabs(a(p, c))) p = r;
    swap_rows(a, c, p);
    swap_rows(b, c, p);
    const double d = a(c, c);
    for (int j = 1; j <= n; ++j) {
      a(c, j) /= d;
      b(c, j) /= d;
    }
    for (int r = 1; r <= n; ++r) {
      if (r == c) continue;
      const double f = a(r, c);
      for (int j = 1; j <= n; ++j) {
        a(r, j) -= f * a(c, j);
        b(r, j) -= f * b(c, j);
      }
    }
  }
  return b;
}

// The solution x of a x = b by Gaussian elimination with partial pivoting.
inline std::vector<double> dense_solve(Dense a, std::vector<double> b) {
  const int n = a.rows();
  const auto at = [&b](int i) -> double& { return b[static_cast<size_t>(i - 1)]; };
  for (int k = 1; k <= n; ++k) {
    int p = k;
    for (int i = k + 1; i <= n; ++i)
      if (std::fabs(a(i, k)) > std::fabs(a(p, k))) p = i;
    for (int j = 1; j <= n; ++j) std::swap(a(k, j), a(p, j));
    std::swap(at(k), at(p));
    for (int i = k + 1; i <= n; ++i) {
      const double f = a(i, k) / a(k, k);
      for (int j = k; j <= n; ++j) a(i, j) -= f * a(k, j);
      at(i) -= f * at(k);
    }
  }
  for (int k = n; k >= 1; --k) {
    for (int j = k + 1; j <= n; ++j) at(k) -= a(k, j) * at(j);
    at(k) /= a(k, k);
  }
  return b;
}

// Inverse of a symmetric positive definite matrix, from its Cholesky factor.
inline Dense spd_inverse(const Dense& a) { return factor_inverse(cholesky(a)); }

inline double dense_trace(const Dense& a) {
  double t = 0;
  for (int i = 1; i <= std::min(a.rows(), a.cols()); ++i) t += a(i, i);
  return t;
}

// A difference in rounding errors of a computation of order n on numbers of
// the given scale: diff / (n scale eps).
inline double roundings(double diff, double scale, double n) {
  return diff / (std::max(n, 1.0) * std::max(scale, std::numeric_limits<double>::min()) *
                 std::numeric_limits<double>::epsilon());
}

// How far an identity a = b is from holding, in rounding errors of a
// computation of order n: ||a - b|| / (n scale eps), Frobenius norms, scale
// ||b|| unless given (a product's identity scales with its factors' norms).
inline double scaled_difference(const Dense& a, const Dense& b, double scale = -1) {
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.cols(), b.cols());
  if (a.rows() != b.rows() || a.cols() != b.cols()) return std::numeric_limits<double>::infinity();
  if (scale < 0) scale = norm(b);
  return roundings(norm(a - b), scale, a.rows());
}

// The same element by element: max |a - b| / (n max |b| eps) over the lower
// triangle (a factor's) or over all elements.
inline double scaled_max_difference(const Dense& a, const Dense& b, bool lower = true) {
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.cols(), b.cols());
  if (a.rows() != b.rows() || a.cols() != b.cols()) return std::numeric_limits<double>::infinity();
  double dm = 0, bm = 0;
  for (int j = 1; j <= a.cols(); ++j)
    for (int i = lower ? j : 1; i <= a.rows(); ++i) {
      dm = std::max(dm, std::fabs(a(i, j) - b(i, j)));
      bm = std::max(bm, std::fabs(b(i, j)));
    }
  return roundings(dm, bm, a.rows());
}

// The identities hold to a small multiple of the rounding error.
inline constexpr double kRoundings = 8.0;

inline ::testing::AssertionResult within_roundings(double e) {
  if (e <= kRoundings) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "scaled difference " << e << " > " << kRoundings;
}

// a = b to rounding.
inline ::testing::AssertionResult same_matrix(const Dense& a, const Dense& b) {
  return within_roundings(scaled_difference(a, b));
}

// x is the inverse of a: a x = I to rounding, relative to ||a|| ||x||.
inline ::testing::AssertionResult is_inverse(const Dense& a, const Dense& x) {
  return within_roundings(scaled_difference(a * x, Dense::identity(a.rows()), norm(a) * norm(x)));
}

// The matrices of elements got(i, j) and want(i, j), i = 1..rows, j =
// 1..cols (j <= i with lower), equal element by element to k rounding
// errors of a computation of order rows on numbers of the size of want
// (scaled_max_difference): an identity between a program's matrix and a
// hand or dense one, whatever their storage. The default k = 4 keeps the
// tests of small hand matrices that had an absolute bound of 1e-13 or more
// at least as strict (one rounding of theirs is below 2.5e-14).
template <class G, class W>
::testing::AssertionResult same_elements(int rows, int cols, G got, W want, bool lower = false,
                                         double k = 4) {
  const auto pick = [&](auto f) {
    return Dense::of(rows, cols, [&](int i, int j) { return lower && j > i ? 0.0 : static_cast<double>(f(i, j)); });
  };
  const Dense a = pick(got), b = pick(want);
  const double e = scaled_max_difference(a, b, false);
  if (e <= k) return ::testing::AssertionSuccess();
  int wi = 1, wj = 1;
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= rows; ++i)
      if (std::fabs(a(i, j) - b(i, j)) > std::fabs(a(wi, wj) - b(wi, wj))) wi = i, wj = j;
  return ::testing::AssertionFailure() << "scaled difference " << e << " > " << k << ", worst at " << wi << ","
                                       << wj << ": " << a(wi, wj) << " against " << b(wi, wj) << " (one rounding "
                                       << std::fabs(a(wi, wj) - b(wi, wj)) / e << ")";
}

}  // namespace tvn::test
