/*
 * Decomposes half-stored symmetric matrices into eigenvalues and eigenvectors, and inverts them in
 * place by two routes. eigem rotates a private copy until its off-diagonal part is negligible, and
 * ginverse rebuilds a generalised inverse from the eigenpairs eigem returns. djvxhf works without
 * eigenvalues, pivoting on the diagonal of the matrix it is given. These three find elements
 * through HalfIndex and refuse orders above max_order. alloc_eig stands apart: it sizes the shared
 * arrays of eigendec, which the other routines here do not touch.
 */
#include "common/eigen.h"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "common/eigendec.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"

namespace tvn {

namespace {

// Order 65535 needs 2147450880 positions, just under the signed 32-bit limit of 2147483647.
constexpr int32_t max_order = 65535;  // n(n+1)/2 beyond 32 bits from 65536 on
constexpr int max_sweeps = 500;

// 0-based index of element (r,c), r <= c, of a half-stored matrix, from the
// diagonal positions: consecutive elements of a row are consecutive.
struct HalfIndex {
  std::vector<int64_t> diag;  // diag[r] = 0-based index of (r,r), r = 1..n
  // For n = 3 the diagonal positions are 0, 3 and 5, so (2,3) lies at 3 + 1 = 4. Entry 0 is a
  // filler that lets r count from 1.
  explicit HalfIndex(int32_t n) : diag(static_cast<size_t>(n) + 1, 0) {
    for (int32_t r = 1; r <= n; ++r) diag[static_cast<size_t>(r)] = ihmii(r, n) - 1;
  }
  // Both orders of the subscripts lead to the one stored element, so callers need not sort them.
  int64_t operator()(int32_t i, int32_t j) const {
    return i <= j ? diag[static_cast<size_t>(i)] + (j - i) : diag[static_cast<size_t>(j)] + (i - j);
  }
};

[[noreturn]] void too_large(const char* routine_line, int32_t n) {
  errl(1, ff(routine_line));
  errl(2, ff("    n = ", n, " limit is", max_order));
  write_errlines(1, 2, true);
  // Keeps the [[noreturn]] promise even if the call above were to come back.
  throw tavrin_exit{1};  // not reached
}

}  // namespace

void eigem(const double* A, double* eig, double zero, double eigzer, double& es, int32_t ldv,
           double* V, int32_t n, int32_t& ineg, bool full_precision) {
  if (n > max_order)
    too_large("Routine \"EIGEM\": dimension too large for half-storedinteger*4 adressing", n);
  if (n < 1) {
    screen() << ff("eigem : n =", n) << '\n';
    stoptavrin();
  }
  if (ldv < n) stop_tag("eigem: leading dimension of eigenvectors below order");
  const double eps = zero * 0.001;
  const size_t nn = static_cast<size_t>(n);
  const HalfIndex ix(n);
  std::vector<double> a, u;
  try {
    a.assign(A, A + nn * (nn + 1) / 2);
    u.assign(nn * nn, 0.0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc eigem", alloc_bytes(e));
  }
  // Column-major with leading dimension n; the rotations accumulate here because V may have a
  // larger leading dimension and receives its columns in sorted order.
  auto U = [&](int32_t i, int32_t j) -> double& {
    return u[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * nn];
  };
  for (int32_t i = 1; i <= n; ++i) U(i, i) = 1;
  // to working precision: an element is negligible at rounding level of
  // its two diagonal elements (which keeps the small eigenvalues of an
  // ill-conditioned matrix to their relative precision) or of the matrix's
  // norm over its order (which ends the sweeps of a singular one); the
  // sweeps end when one finds every element negligible
  const double rnd = std::numeric_limits<double>::epsilon();
  double anorm = 0;
  if (full_precision) {
    // Frobenius norm of the whole matrix: an off-diagonal element is stored once but occurs twice,
    // hence the factor 2.
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) anorm += (i == j ? 1 : 2) * a[ix(i, j)] * a[ix(i, j)];
    anorm = std::sqrt(anorm);
  }
  const double floor = rnd * anorm / n;
  // The comparisons are negated so that a NaN also counts as negligible and is not rotated.
  auto negligible = [&](double apq, double app, double aqq) {
    if (!full_precision) return !(std::fabs(apq) > eps);
    const double x = std::fabs(apq);
    return !(x > rnd * std::sqrt(std::fabs(app) * std::fabs(aqq))) || !(x > floor);
  };

  int sweeps = 0;
  for (;;) {
    if (!full_precision) {
      double S = 0;
      for (int32_t p = 1; p < n; ++p)
        for (int32_t q = p + 1; q <= n; ++q) S += a[ix(p, q)] * a[ix(p, q)];
      // 2*S counts both triangles, so this is a norm below 1e-6. The bound is absolute and does
      // not follow the scale of the matrix. Order 1 has no off-diagonal elements and leaves here
      // at once.
      if (2 * S < 1e-12) break;
    }

    int64_t rotations = 0;
    for (int32_t p = 1; p < n; ++p) {
      for (int32_t q = p + 1; q <= n; ++q) {
        const double apq = a[ix(p, q)];
        if (negligible(apq, a[ix(p, p)], a[ix(q, q)])) continue;
        ++rotations;
        const double app = a[ix(p, p)], aqq = a[ix(q, q)];
        // The smaller root t of t*t + 2*theta*t - 1 = 0 keeps the angle within 45 degrees. With
        // app = 1, aqq = 4, apq = 2: theta = 0.75, t = 1/(0.75 + 1.25) = 0.5, cc = 0.8, ss = 0.2,
        // cs = 0.4. The new diagonal is 0 and 5, and the element becomes 0.6*2 - 0.4*3 = 0.
        const double theta = (aqq - app) / (2 * apq);
        double t;
        if (std::fabs(theta) < eps) {
          t = 1;
        } else {
          t = 1 / (std::fabs(theta) + std::sqrt(1 + theta * theta));
          if (theta < 0) t = -t;
        }
        const double c = 1 / std::sqrt(1 + t * t), s = t * c;
        const double cc = c * c, ss = s * s, cs = c * s;
        a[ix(p, p)] = cc * app + ss * aqq - 2 * cs * apq;
        a[ix(q, q)] = ss * app + cc * aqq + 2 * cs * apq;
        // the rotation annihilates the element: what the formula leaves is
        // rounding, at the level of the diagonal elements
        a[ix(p, q)] = full_precision ? 0.0 : (cc - ss) * apq - cs * (aqq - app);
        // The rest of rows and columns p and q turns with the same angle. The old pair is saved
        // first because both new values need it.
        for (int32_t j = 1; j <= n; ++j) {
          if (j == p || j == q) continue;
          double& ajp = a[ix(j, p)];
          double& ajq = a[ix(j, q)];
          const double x = ajp, y = ajq;
          ajp = c * x - s * y;
          ajq = s * x + c * y;
        }
        // Applying the same rotation to the columns keeps column p of U paired with diagonal
        // element p, which the sorting below relies on.
        double* up = &U(1, p);
        double* uq = &U(1, q);
        for (size_t i = 0; i < nn; ++i) {
          const double x = up[i], y = uq[i];
          up[i] = c * x - s * y;
          uq[i] = s * x + c * y;
        }
      }
    }
    ++sweeps;
    // A sweep without a rotation changed nothing, so another would find the same; this is the exit
    // for full_precision.
    if (full_precision && rotations == 0) break;
    if (options.details && sweeps % 50 == 0) screen() << ff("eigem -at", int32_t{sweeps}) << '\n';
    if (sweeps == max_sweeps) {
      screen() << ff("eigenvalue decomposition failed ") << '\n'
               << ff("MAX. NO. OF SWEEPS REACHED    =", int32_t{max_sweeps}) << '\n'
               << ff("ACCURACY TOLERANCE GIVEN      =", 1e-6) << '\n';
      stop_tag("numerical problems");
    }
  }

  // Eigenvalues in decreasing order, the lowest position first among equal
  // values, with their eigenvectors.
  std::vector<char> taken(nn + 1, 0);
  ineg = 0;
  for (int32_t t = 1; t <= n; ++t) {
    int32_t jbest = 0;
    double best = 0;
    for (int32_t j = 1; j <= n; ++j) {
      if (taken[static_cast<size_t>(j)]) continue;
      const double d = a[ix(j, j)];
      // The test on jbest accepts the first free value even when it is negative; the strict
      // comparison keeps the lowest position among ties.
      if (jbest == 0 || d > best) {
        jbest = j;
        best = d;
      }
    }
    taken[static_cast<size_t>(jbest)] = 1;
    eig[t - 1] = best;
    if (best < eigzer) ++ineg;
    const double* src = &U(1, jbest);
    // Columns are ldv apart in V but n apart in U; rows of V beyond n are left as they were.
    double* dst = V + static_cast<size_t>(t - 1) * static_cast<size_t>(ldv);
    for (size_t i = 0; i < nn; ++i) dst[i] = src[i];
  }
  es = 0;
  for (int32_t t = 0; t < n; ++t) es += eig[t];
}

void alloc_eig(int32_t n) {
  // The order is judged by eig alone, so eig and vv must be resized together.
  if (eigendec.eig.allocated() && eigendec.eig.size() == n) return;
  if (eigendec.eig.allocated()) {
    eigendec.eig.clear();
    eigendec.vv.clear();
  }
  const int32_t m = n > 0 ? n : 0;
  try {
    eigendec.eig.alloc(m);
    eigendec.vv.alloc(m, m);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc eig/vv", alloc_bytes(e));
  }
}

// One symmetric sweep per pivot turns the pivoted block into minus its inverse, and the closing
// loop flips the sign. For 4, 2, 2 (rows 4 2 and 2 2) the pivots are 4 and 2 - 2*0.5 = 1, logdet
// is ln 4, and the result is 0.5, -0.5, 1.
int32_t djvxhf(double* A, double& logdet, double tol, int32_t& rank, int32_t n, bool iprint) {
  if (n > max_order) too_large("Routine \"DJVXHF\": dimension too large for integer*4 adressing", n);
  if (n == 1) {
    if (A[0] > tol) {
      logdet = std::log(A[0]);
      A[0] = 1 / A[0];
      rank = 1;
    } else {
      A[0] = 0;
      rank = 0;
      logdet = 0;
    }
    return 0;
  }
  if (n < 1) {
    rank = n;
    logdet = 0;
    return 0;
  }

  const size_t nn = static_cast<size_t>(n);
  const HalfIndex ix(n);
  std::vector<double> d(nn + 1), w(nn + 1, 0.0);
  std::vector<int32_t> mark(nn + 1, 0), nz;
  nz.reserve(nn);
  // The running diagonal lives in d; the diagonal positions of A go stale during the sweeps and
  // are rewritten at the end.
  for (int32_t i = 1; i <= n; ++i) d[static_cast<size_t>(i)] = A[ix(i, i)];
  logdet = 0;
  int32_t nneg = 0;
  rank = n;

  for (int32_t k = 1; k <= n; ++k) {
    double amax = 0;
    int32_t s = 0;
    for (int32_t i = 1; i <= n; ++i) {
      if (mark[static_cast<size_t>(i)] == 0 && std::fabs(d[static_cast<size_t>(i)]) > amax) {
        amax = std::fabs(d[static_cast<size_t>(i)]);
        s = i;
      }
    }
    // s == 0: every remaining diagonal is 0 (or not a number); nothing to pivot on
    // even when the caller's tolerance is negative
    if (s == 0 || amax <= tol) {
      rank = k - 1;
      break;
    }
    const double ds = d[static_cast<size_t>(s)];
    if (iprint && amax < 1e-6) screen() << ff("djvxhf: small pivot ", k, ds) << '\n';
    mark[static_cast<size_t>(s)] = k;
    logdet += std::log(amax);
    if (ds < 0) {
      ++nneg;
      if (iprint) screen() << ff("NEGATIVE PIVOT, IGNORE SIGN FOR LOG DET", k, s, ds) << '\n';
    }
    const double p = 1 / ds;
    nz.clear();
    // Rows already pivoted take part as well, since their part of the inverse changes with later
    // pivots. Zero elements are left out of nz because they would change nothing.
    for (int32_t j = 1; j <= n; ++j) {
      if (j == s) continue;
      const double v = A[ix(j, s)];
      w[static_cast<size_t>(j)] = v;
      if (v != 0) nz.push_back(j);
    }
    const size_t nnz = nz.size();
    for (size_t aa = 0; aa < nnz; ++aa) {
      const int32_t j = nz[aa];
      const double wj = w[static_cast<size_t>(j)];
      const double f = p * wj;
      d[static_cast<size_t>(j)] -= wj * f;
      const int64_t row = ix(j, j) - j;  // index of (j,m) is row + m for m >= j
      // nz is ascending, so m > j and the element lies in the stored triangle; the diagonal was
      // handled through d.
      for (size_t bb = aa + 1; bb < nnz; ++bb) {
        const int32_t m = nz[bb];
        A[row + m] -= w[static_cast<size_t>(m)] * f;
      }
    }
    for (size_t aa = 0; aa < nnz; ++aa) {
      const int32_t j = nz[aa];
      // Column s is overwritten after the update, from the old values kept in w.
      A[ix(j, s)] = p * w[static_cast<size_t>(j)];
    }
    d[static_cast<size_t>(s)] = -p;
  }

  for (int32_t i = 1; i <= n; ++i) {
    const int64_t row = ix(i, i) - i;
    if (mark[static_cast<size_t>(i)] != 0) {
      A[row + i] = -d[static_cast<size_t>(i)];
      // An element shared with an unpivoted row m is left alone here; the branch below zeroes it
      // when the loop is at m.
      for (int32_t m = i + 1; m <= n; ++m)
        if (mark[static_cast<size_t>(m)] != 0) A[row + m] = -A[row + m];
    } else {
      for (int32_t m = 1; m <= n; ++m) A[ix(i, m)] = 0;
    }
  }

  if (iprint) {
    if (rank < n)
      screen() << " GENERALISED INVERSE OF MATRIX WITH ORDER =" << fmt_i(n, 5) << "   AND RANK ="
               << fmt_i(rank, 5) << '\n';
    if (nneg > 0) {
      screen() << ff("NO. OF NEGATIVE PIVOTS =", nneg) << '\n';
      if (nneg % 2 != 0)
        screen() << ff("djvxhf : uneven no. of negative pivots", " - log determinant not correct !")
                 << '\n';
    }
  }
  return nneg;
}

// Drops directions rather than rows: for a 2 by 2 matrix of ones and a small positive tol, the
// eigenvalues 2 and 0 give 0.25 everywhere, whereas djvxhf returns 1 in (1,1) and 0 elsewhere.
void ginverse(double* A, double* eig, double& logdet, double tol, int32_t& rank, int32_t n,
              int32_t flag) {
  for (int32_t k = 0; k < n; ++k) eig[k] = 0;
  if (n > max_order)
    too_large("Routine \"EIGEM\": dimension too large for half-storedinteger*4 adressing", n);
  const size_t nn = static_cast<size_t>(n > 0 ? n : 0);
  std::vector<double> v;
  try {
    v.assign(nn * nn, 0.0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc ginverse", alloc_bytes(e));
  }
  double es = 0;
  int32_t ineg = 0;
  // eigem works on its own copy, so A can be cleared and refilled below. An order below 1 stops
  // the run in this call.
  eigem(A, eig, tol, tol, es, n, v.data(), n, ineg);

  // Kept: eigenvalues of at least 1.01*tol; never one that is not positive
  // (a tolerance of 0 or below would otherwise keep zero or negative ones).
  int32_t dropped = 0;
  // Because eig is decreasing, the dropped values are at the end and the first rank columns of v
  // are the kept ones.
  for (int32_t k = 0; k < n; ++k)
    if (eig[k] < 1.01 * tol || !(eig[k] > 0)) ++dropped;
  rank = n - dropped;
  logdet = 0;
  for (int32_t k = 0; k < rank; ++k) logdet += std::log(eig[k]);

  const HalfIndex ix(n);
  for (size_t e = 0; e < nn * (nn + 1) / 2; ++e) A[e] = 0;
  // Adds v*v'/eig for a kept eigenpair, upper triangle only; A must start from zero.
  for (int32_t k = 1; k <= rank; ++k) {
    const double* vk = &v[static_cast<size_t>(k - 1) * nn];
    const double r = 1 / eig[k - 1];
    for (int32_t i = 1; i <= n; ++i) {
      const double f = vk[i - 1] * r;
      if (f == 0) continue;
      const int64_t row = ix(i, i) - i;
      for (int32_t j = i; j <= n; ++j) A[row + j] += f * vk[j - 1];
    }
  }
}

}  // namespace tvn
