// The imputation of the marker covariates of non-genotyped animals in the
// hybrid marker model, M1 = -(A^11)^-1 A^12 M2, reduced to the two products
// the equations need: M1' A^11 M1 and A^21 (A^11)^-1 A^12. Each column of M1
// is solved for, used and dropped: by a sparse Cholesky factor of A^11 of
// our own, by CHOLMOD in blocks of right-hand sides, or by conjugate
// gradients with a diagonal or an SSOR preconditioner.
//
// With x = (A^11)^-1 A^12 m2_j, m1_j = -x and A^11 m1_k = -A^12 m2_k, so
// that m1_k' A^11 m1_j = m2_k' (A^21 x): column j of the lower triangle is
// M2(:, j..m)' A^21 x. Every column is solved by one thread in a fixed
// order of operations, so the results do not depend on the thread count.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/parameters.h"
#include "common/orders.h"
#include "common/sparse_chol.h"
#include "common/units.h"
#include "genomic/genomic.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

constexpr int32_t max_iterations = 1000;
// Markers whose columns of M1' A^11 M1 are formed by one product with M2':
// 64, fewer (a multiple of 16) when m has fewer than 64 such blocks.
int32_t markers_per_block(int32_t m) { return std::clamp((m / 64 + 15) / 16 * 16, 16, 64); }
// Columns solved together with the factor of A^11: each pass over the
// factor serves this many.
constexpr int chol_group = 8;
constexpr int32_t reset_interval = 50;

double dot(int64_t n, const double* a, const double* b) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

bool all_zero(int64_t n, const double* a) {
  for (int64_t i = 0; i < n; ++i)
    if (a[i] != 0.0) return false;
  return true;
}

// y = A x for the symmetric A held as its lower triangle by rows.
void sym_lower_mult(const csr_view& a, const double* x, double* y) {
  const int32_t n = a.rows;
  std::fill(y, y + n, 0.0);
  for (int32_t i = 1; i <= n; ++i) {
    double s = 0.0;
    for (int64_t p = a.start[i - 1]; p < a.start[i]; ++p) {
      const int32_t c = a.col[p - 1];
      const double v = a.val[p - 1];
      if (c == i) {
        s += v * x[i - 1];
      } else {
        s += v * x[c - 1];
        y[c - 1] += v * x[i - 1];
      }
    }
    y[i - 1] += s;
  }
}

// y = A x for the general A by rows.
void row_mult(const csr_view& a, const double* x, double* y) {
  for (int32_t i = 1; i <= a.rows; ++i) {
    double s = 0.0;
    for (int64_t p = a.start[i - 1]; p < a.start[i]; ++p) s += a.val[p - 1] * x[a.col[p - 1] - 1];
    y[i - 1] = s;
  }
}

// |b - A x| / |b|.
double relative_residual(const csr_view& a, const double* b, const double* x) {
  const int32_t n = a.rows;
  std::vector<double> r(static_cast<size_t>(n));
  sym_lower_mult(a, x, r.data());
  double rr = 0.0, bb = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double d = b[i] - r[static_cast<size_t>(i)];
    rr += d * d;
    bb += b[i] * b[i];
  }
  return bb > 0 ? std::sqrt(rr / bb) : 0.0;
}

// One step of both iterative methods along d with d'Ad = dad: alpha =
// rho / dad, x += alpha d, iterate k counted; true to stop, converged when
// the change of x relative to its length, alpha |d| / |x|, is below cc or
// d'd below dc (or the residual is exactly zero).
bool cg_step(int32_t n, double rho, double dad, const double* d, double* x, double cc, double dc, int32_t& k,
             double& alpha, bool& converged) {
  if (!(dad > 0.0)) {
    converged = rho == 0.0;
    return true;
  }
  alpha = rho / dad;
  ++k;
  for (int32_t i = 0; i < n; ++i) x[i] += alpha * d[i];
  const double devsq = dot(n, d, d), xx = dot(n, x, x);
  const double conver = xx > 0 ? alpha * std::sqrt(devsq / xx) : 0.0;
  converged = std::abs(conver) < cc || devsq < dc;
  return converged;
}

// The diagonal element of row r of the lower triangle (the last of the row),
// 0 when the row has none.
double row_diagonal(const csr_view& a, int32_t r) {
  const int64_t e = a.start[r];
  if (e <= a.start[r - 1]) return 0.0;
  return a.col[e - 2] == r ? a.val[e - 2] : 0.0;
}

// The forward sweep y = K^-1 b (K = I + strict lower triangle) and the
// backward sweep d = K'^-1 z on the unit-diagonal matrix as, for g vectors
// stored interleaved (element i of vector c at [(i-1) g + c]); each vector
// sees the operations of a sweep of its own, in the same order.
template <int G>
void forward_sweep_g(const csr_view& as, const double* b, double* y) {
  for (int32_t l = 1; l <= as.rows; ++l) {
    const size_t o = static_cast<size_t>(l - 1) * G;
    double acc[G];
    for (int c = 0; c < G; ++c) acc[c] = b[o + c];
    for (int64_t p = as.start[l - 1]; p < as.start[l]; ++p) {
      const int32_t j = as.col[p - 1];
      if (j == l) continue;
      const double a = as.val[p - 1];
      const double* yj = y + static_cast<size_t>(j - 1) * G;
      for (int c = 0; c < G; ++c) acc[c] -= a * yj[c];
    }
    for (int c = 0; c < G; ++c) y[o + c] = acc[c];
  }
}
template <int G>
void backward_sweep_g(const csr_view& as, const double* z, double* d) {
  const int32_t n = as.rows;
  std::copy(z, z + static_cast<size_t>(n) * G, d);
  for (int32_t l = n; l >= 1; --l) {
    double dl[G];
    for (int c = 0; c < G; ++c) dl[c] = d[static_cast<size_t>(l - 1) * G + c];
    for (int64_t p = as.start[l - 1]; p < as.start[l]; ++p) {
      const int32_t j = as.col[p - 1];
      if (j == l) continue;
      const double a = as.val[p - 1];
      double* dj = d + static_cast<size_t>(j - 1) * G;
      for (int c = 0; c < G; ++c) dj[c] -= a * dl[c];
    }
  }
}
// The sweeps for the group sizes in use (1 and 8 vectors).
void forward_sweep(const csr_view& as, int g, const double* b, double* y) {
  if (g == 8) forward_sweep_g<8>(as, b, y);
  else if (g == 1) forward_sweep_g<1>(as, b, y);
  else stop_tag("forward_sweep: group");
}
void backward_sweep(const csr_view& as, int g, const double* z, double* d) {
  if (g == 8) backward_sweep_g<8>(as, z, d);
  else if (g == 1) backward_sweep_g<1>(as, z, d);
  else stop_tag("backward_sweep: group");
}

// Per vector c of g interleaved ones: sum over i of a_i b_i.
void dots(int32_t n, int g, const double* a, const double* b, double* out) {
  std::fill(out, out + g, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int c = 0; c < g; ++c) out[c] += a[static_cast<size_t>(i) * g + c] * b[static_cast<size_t>(i) * g + c];
}

// Forward and backward solves with the factor: x <- A^-1 x, h work of n.
template <int G>
void chol_solve_g(const a11_factor_t& c, double* h) {
  const int32_t n = c.n;
  const factor_t& f = c.f;
  for (int32_t k = 1; k <= n; ++k) {
    double v[G];
    const double d = f.dia(k);
    for (int q = 0; q < G; ++q) v[q] = h[static_cast<size_t>(k - 1) * G + q] /= d;
    const int64_t shift = f.ixvec2(k) - f.ixvec1(k);
    for (int64_t p = f.ixvec1(k); p < f.ixvec1(k + 1); ++p) {
      const double a = f.xspars(p);
      double* hr = h + static_cast<size_t>(f.ixsub(shift + p) - 1) * G;
      for (int q = 0; q < G; ++q) hr[q] -= a * v[q];
    }
  }
  for (int32_t k = n; k >= 1; --k) {
    double s[G];
    double* hk = h + static_cast<size_t>(k - 1) * G;
    for (int q = 0; q < G; ++q) s[q] = hk[q];
    const int64_t shift = f.ixvec2(k) - f.ixvec1(k);
    for (int64_t p = f.ixvec1(k); p < f.ixvec1(k + 1); ++p) {
      const double a = f.xspars(p);
      const double* hr = h + static_cast<size_t>(f.ixsub(shift + p) - 1) * G;
      for (int q = 0; q < G; ++q) s[q] -= a * hr[q];
    }
    const double d = f.dia(k);
    for (int q = 0; q < G; ++q) hk[q] = s[q] / d;
  }
}

// X <- A^-1 X for the g <= chol_group columns of X (n rows each, column-
// major) by the forward and backward solves with the factor, chol_group
// columns at a time (a short group filled up with zeros); h work of
// chol_group n. Every column sees the operations of a solve of its own.
void chol_solve_work(const a11_factor_t& c, int g, double* x, double* h) {
  constexpr int G = chol_group;
  const int32_t n = c.n;
  const size_t N = static_cast<size_t>(n);
  std::fill(h, h + N * G, 0.0);
  for (int32_t k = 1; k <= n; ++k)
    for (int q = 0; q < g; ++q) h[static_cast<size_t>(k - 1) * G + q] = x[q * N + c.perm(k) - 1];
  chol_solve_g<G>(c, h);
  for (int32_t k = 1; k <= n; ++k)
    for (int q = 0; q < g; ++q) x[q * N + c.perm(k) - 1] = h[static_cast<size_t>(k - 1) * G + q];
}

}  // namespace

// ------------------------------------------------------------ the factor of A^11

void chol_a11(const csr_view& low, double tol, a11_factor_t& c) {
  const int32_t n = low.rows;
  c = a11_factor_t{};
  c.n = n;
  c.nrczhz = low.nnz();
  if (n < 1) return;
  // the pattern of both triangles without the diagonal, as the ordering
  // and the symbolic factorisation take it
  std::vector<int64_t> deg(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i)
    for (int64_t p = low.start[i - 1]; p < low.start[i]; ++p) {
      const int32_t j = low.col[p - 1];
      if (j < 1 || j > i) {
        errl(1, ff("Factor of A^11: element of row", i, " in column", j, " - not in the lower triangle"));
        write_errlines(1, 1, true);
      }
      if (j == i) continue;
      ++deg[static_cast<size_t>(i)];
      ++deg[static_cast<size_t>(j)];
    }
  int64_t total = 0;
  for (int32_t i = 1; i <= n; ++i) total += deg[static_cast<size_t>(i)];
  if (total + n + 1 > INT32_MAX) {
    errl(1, ff("Factor of A^11: more than 2147483647 entries in the adjacency structure"));
    errl(2, ff("-> the ordering codes take 32-bit positions"));
    write_errlines(1, 2, true);
  }
  Vec<int32_t> xadj(int64_t{n} + 1), adj(std::max<int64_t>(total, 1));
  xadj(1) = 1;
  for (int32_t i = 1; i <= n; ++i) xadj(i + 1) = xadj(i) + static_cast<int32_t>(deg[static_cast<size_t>(i)]);
  std::vector<int32_t> fill(xadj.begin(), xadj.end() - 1);
  for (int32_t i = 1; i <= n; ++i)
    for (int64_t p = low.start[i - 1]; p < low.start[i]; ++p) {
      const int32_t j = low.col[p - 1];
      if (j == i) continue;
      adj(fill[static_cast<size_t>(i - 1)]++) = j;
      adj(fill[static_cast<size_t>(j - 1)]++) = i;
    }
  // the ordering overwrites its structure: the symbolic step reads a copy
  Vec<int32_t> xadj0 = xadj, adj0 = adj;
  orders_t ord;
  ord.order_type = 2;
  ord.ivperm.alloc(int64_t{n} + 1);
  ord.invprm.alloc(int64_t{n} + 1);
  ord.ieqnew.alloc(n);
  find_order(n, xadj, adj, ord, c.nofsub);

  factor_t& f = c.f;
  const int64_t L = 2 * (int64_t{n} + c.nrczhz);
  f.maxsub = std::min<int64_t>(4 * L, parameters.maxzhz);
  alloc_or_stop("IXSUB", [&] { f.ixsub.alloc(f.maxsub); });
  int32_t status = 0;
  ssmbfct(n, xadj0, adj0, ord.ivperm, ord.invprm, f, status);
  if (status != 0) {
    errl(1, ff("Factor of A^11: symbolic factorisation failed, status", status));
    write_errlines(1, 1, true);
  }
  check_memory("ZHZA11", f.maxlnz * 8);
  alloc_or_stop("ZHZA11", [&] {
    f.xspars.alloc(std::max<int64_t>(f.maxlnz, 1));
    f.dia.alloc(n);
  });
  f.xspars.fill(0.0);
  f.dia.fill(0.0);
  for (int32_t r = 1; r <= n; ++r)
    for (int64_t p = low.start[r - 1]; p < low.start[r]; ++p) {
      const int32_t cc = low.col[p - 1];
      const int32_t i = ord.invprm(r), j = ord.invprm(cc);
      if (r == cc) {
        f.dia(i) = low.val[p - 1];
        continue;
      }
      const int64_t pos = factor_pos(f, i, j);
      if (pos < 1 || pos > f.maxlnz) {
        errl(1, ff("Factor of A^11: element", r, cc, " has no place in the pattern of the factor"));
        errl(2, ff("... positions", i, j, " place", pos, " of", f.maxlnz));
        write_errlines(1, 2, true);
      }
      f.xspars(pos) = low.val[p - 1];
    }
  f.mmdense = 0;
  int32_t iflag = 0;
  ggsfct(0, n, f, iflag, tol, false);
  if (iflag != 0) {
    const int32_t row = iflag > 0 && iflag <= n ? ord.ivperm(iflag) : iflag;
    errl(1, ff("Factor of A^11: pivot below", tol, " at position", iflag, " (non-genotyped animal no.", row, ")"));
    errl(2, ff("-> A^11 is not positive definite"));
    write_errlines(1, 2, true);
  }
  c.perm = std::move(ord.ivperm);
  c.invp = std::move(ord.invprm);
}

// ------------------------------------------------------------ conjugate gradients

int32_t pcg_diag_a11(const csr_view& a11, const double* dinv, const double* b, double* x, double c_conver,
                     double d_conver, bool& converged) {
  const int32_t n = a11.rows;
  std::fill(x, x + n, 0.0);
  converged = true;
  if (all_zero(n, b)) return 0;
  std::vector<double> r(b, b + n), z(static_cast<size_t>(n)), p(static_cast<size_t>(n)), q(static_cast<size_t>(n));
  double rho_old = 0.0;
  converged = false;
  int32_t k = 0;
  while (k < max_iterations) {
    for (int32_t i = 0; i < n; ++i) z[static_cast<size_t>(i)] = dinv[i] * r[static_cast<size_t>(i)];
    const double rho = dot(n, r.data(), z.data());
    if (k == 0) {
      p = z;
    } else {
      const double beta = rho / rho_old;
      for (int32_t i = 0; i < n; ++i) p[static_cast<size_t>(i)] = beta * p[static_cast<size_t>(i)] + z[static_cast<size_t>(i)];
    }
    sym_lower_mult(a11, p.data(), q.data());
    double alpha = 0.0;
    if (cg_step(n, rho, dot(n, p.data(), q.data()), p.data(), x, c_conver, d_conver, k, alpha, converged)) break;
    if (k % reset_interval == 0) {
      sym_lower_mult(a11, x, q.data());
      for (int32_t i = 0; i < n; ++i) r[static_cast<size_t>(i)] = b[i] - q[static_cast<size_t>(i)];
    } else {
      for (int32_t i = 0; i < n; ++i) r[static_cast<size_t>(i)] -= alpha * q[static_cast<size_t>(i)];
    }
    rho_old = rho;
  }
  return k;
}

namespace {

// SSOR PCG (Eisenstat's trick) for g right-hand sides at once, interleaved
// in b (destroyed) and x: x = -(A^11)^-1 b on the scaled matrix as. Every
// vector follows the recurrences of a solve of its own (its own scalars,
// stopped when it converges), so the result does not depend on g.
void pcg_ssor_group(const csr_view& as, const double* s, int g, double* b, double* x, double cc, double dc,
                    bool* converged, int32_t* iters) {
  const int32_t n = as.rows;
  const size_t N = static_cast<size_t>(n) * g, G = static_cast<size_t>(g);
  std::fill(x, x + N, 0.0);
  std::vector<char> active(G, 1);
  for (int c = 0; c < g; ++c) {
    bool zero = true;
    for (int32_t i = 0; i < n && zero; ++i) zero = b[static_cast<size_t>(i) * g + c] == 0.0;
    converged[c] = zero;
    iters[c] = 0;
    active[static_cast<size_t>(c)] = !zero;
  }
  for (int32_t i = 0; i < n; ++i)
    for (int c = 0; c < g; ++c) b[static_cast<size_t>(i) * g + c] *= s[i];
  std::vector<double> Y(N), Z(N), D(N), T(N), rho(G), dt(G), dd(G), xx(G), rn(G), alpha(G, 0.0);
  forward_sweep(as, g, b, Y.data());
  dots(n, g, Y.data(), Y.data(), rho.data());
  const auto drop = [&](int c) {
    active[static_cast<size_t>(c)] = 0;
    for (int32_t i = 0; i < n; ++i) Y[static_cast<size_t>(i) * g + c] = 0.0;
  };
  for (int c = 0; c < g; ++c)
    if (!active[static_cast<size_t>(c)]) drop(c);
  for (size_t i = 0; i < N; ++i) Z[i] = -Y[i];
  backward_sweep(as, g, Z.data(), D.data());
  for (int32_t k = 0; k < max_iterations; ++k) {
    for (size_t i = 0; i < N; ++i) T[i] = 2 * Z[i] - D[i];
    dots(n, g, D.data(), T.data(), dt.data());
    for (int c = 0; c < g; ++c) {
      if (!active[static_cast<size_t>(c)]) continue;
      if (!(dt[static_cast<size_t>(c)] > 0.0)) {
        converged[c] = rho[static_cast<size_t>(c)] == 0.0;
        drop(c);
        continue;
      }
      alpha[static_cast<size_t>(c)] = rho[static_cast<size_t>(c)] / dt[static_cast<size_t>(c)];
      ++iters[c];
      for (int32_t i = 0; i < n; ++i)
        x[static_cast<size_t>(i) * g + c] += alpha[static_cast<size_t>(c)] * D[static_cast<size_t>(i) * g + c];
    }
    dots(n, g, D.data(), D.data(), dd.data());
    dots(n, g, x, x, xx.data());
    bool any = false;
    for (int c = 0; c < g; ++c) {
      if (!active[static_cast<size_t>(c)]) continue;
      const double a = alpha[static_cast<size_t>(c)], v = xx[static_cast<size_t>(c)];
      const double conver = v > 0 ? a * std::sqrt(dd[static_cast<size_t>(c)] / v) : 0.0;
      if (std::abs(conver) < cc || dd[static_cast<size_t>(c)] < dc) {
        converged[c] = true;
        drop(c);
      } else {
        any = true;
      }
    }
    if (!any) break;
    // the vectors of a finished solve stay zero from here on
    for (int32_t i = 0; i < n; ++i)
      for (int c = 0; c < g; ++c) {
        const size_t q = static_cast<size_t>(i) * g + c;
        T[q] = active[static_cast<size_t>(c)] ? T[q] - Z[q] : 0.0;
      }
    forward_sweep(as, g, T.data(), b);
    for (int32_t i = 0; i < n; ++i)
      for (int c = 0; c < g; ++c) {
        const size_t q = static_cast<size_t>(i) * g + c;
        if (active[static_cast<size_t>(c)]) Y[q] += alpha[static_cast<size_t>(c)] * (b[q] + D[q]);
      }
    dots(n, g, Y.data(), Y.data(), rn.data());
    for (int32_t i = 0; i < n; ++i)
      for (int c = 0; c < g; ++c) {
        const size_t q = static_cast<size_t>(i) * g + c;
        const size_t cz = static_cast<size_t>(c);
        Z[q] = active[cz] ? rn[cz] / rho[cz] * Z[q] - Y[q] : 0.0;
      }
    for (int c = 0; c < g; ++c)
      if (active[static_cast<size_t>(c)]) rho[static_cast<size_t>(c)] = rn[static_cast<size_t>(c)];
    backward_sweep(as, g, Z.data(), D.data());
  }
  for (int32_t i = 0; i < n; ++i)
    for (int c = 0; c < g; ++c) x[static_cast<size_t>(i) * g + c] *= s[i];
}

}  // namespace

int32_t pcg_ssor_a11(const csr_view& as, const double* s, double* b, double* x, double c_conver, double d_conver,
                     bool& converged) {
  int32_t it = 0;
  pcg_ssor_group(as, s, 1, b, x, c_conver, d_conver, &converged, &it);
  return it;
}

// ------------------------------------------------------------ the products

namespace {

// The column solves of one method: x = (A^11)^-1 b (b kept).
struct column_solver {
  std::string_view method;
  const impute_blocks_t& B;
  const a11_factor_t* fac;
  double cc, dc;
  std::vector<double> dinv, scale, scaled;
  csr_view as{};

  column_solver(std::string_view m, const impute_blocks_t& blocks, const a11_factor_t* f, double c1, double d1)
      : method(m), B(blocks), fac(f), cc(c1), dc(d1) {
    const int32_t n = B.n1;
    const double zero = numbers.zero;
    if (method == "imppcg") {
      dinv.assign(static_cast<size_t>(n), 0.0);
      for (int32_t r = 1; r <= n; ++r) {
        const double d = row_diagonal(B.a11, r);
        if (d > zero) dinv[static_cast<size_t>(r - 1)] = 1.0 / d;
      }
    } else if (method == "imppcs") {
      // S A^11 S with unit diagonal, in a copy: A^11 keeps its values
      scale.assign(static_cast<size_t>(n), 0.0);
      for (int32_t r = 1; r <= n; ++r) {
        const double d = row_diagonal(B.a11, r);
        if (d > zero) scale[static_cast<size_t>(r - 1)] = 1.0 / std::sqrt(d);
      }
      const int64_t nz = B.a11.nnz();
      scaled.assign(static_cast<size_t>(nz), 0.0);
      for (int32_t r = 1; r <= n; ++r)
        for (int64_t p = B.a11.start[r - 1]; p < B.a11.start[r]; ++p) {
          const int32_t c = B.a11.col[p - 1];
          scaled[static_cast<size_t>(p - 1)] =
              c == r ? 1.0 : B.a11.val[p - 1] * scale[static_cast<size_t>(r - 1)] * scale[static_cast<size_t>(c - 1)];
        }
      as = B.a11;
      as.val = scaled.data();
    } else if (method == "choles") {
      if (!fac || fac->n != n) stop_tag("impute: no factor of A^11");
    } else {
      errl(1, ff("invalid impute \"", method, "\""));
      write_errlines(1, 1, true);
    }
  }

  // Columns solved together: the SSOR solves share their sweeps over A^11.
  int group() const { return method == "choles" ? chol_group : method == "imppcs" ? 8 : 1; }

  // X = (A^11)^-1 B for the g columns of B and X (n1 rows each, column-
  // major); iterations and convergence into st.
  void solve(int g, const double* b, double* x, std::vector<double>& w, impute_stats_t& st) const {
    const int32_t n = B.n1;
    const size_t N = static_cast<size_t>(n);
    if (method == "imppcs") {
      // a short last group is filled up with zero right-hand sides
      constexpr int G = 8;
      w.assign(2 * N * G, 0.0);
      double* bi = w.data();
      double* xi = w.data() + N * G;
      for (int c = 0; c < g; ++c)
        for (size_t i = 0; i < N; ++i) bi[i * G + c] = b[c * N + i];
      bool conv[G];
      int32_t it[G];
      pcg_ssor_group(as, scale.data(), G, bi, xi, cc, dc, conv, it);
      for (int c = 0; c < g; ++c) {
        for (size_t i = 0; i < N; ++i) x[c * N + i] = -xi[i * G + c];
        note(conv[c], it[c], b + c * N, x + c * N, st);
      }
      return;
    }
    if (method == "choles") {
      // a zero right-hand side gives exactly zero in the solves
      w.resize(N * chol_group);
      std::copy(b, b + N * g, x);
      chol_solve_work(*fac, g, x, w.data());
      return;
    }
    for (int c = 0; c < g; ++c) {
      const double* bc = b + c * N;
      double* xc = x + c * N;
      if (all_zero(n, bc)) {
        std::fill(xc, xc + n, 0.0);
        continue;
      }
      bool conv = true;
      const int32_t it = pcg_diag_a11(B.a11, dinv.data(), bc, xc, cc, dc, conv);
      note(conv, it, bc, xc, st);
    }
  }
  void note(bool conv, int32_t it, const double* b, const double* x, impute_stats_t& st) const {
    st.iterations += it;
    if (conv) return;
    ++st.nonconverged;
    st.worst = std::max(st.worst, relative_residual(B.a11, b, x));
  }
};

double now() { return omp_get_wtime(); }

// The work of one thread added to that of the run.
void add_stats(const impute_stats_t& mine, impute_stats_t& st) {
  st.solves += mine.solves;
  st.iterations += mine.iterations;
  st.nonconverged += mine.nonconverged;
  st.worst = std::max(st.worst, mine.worst);
  st.t_solve += mine.t_solve;
  st.t_dense += mine.t_dense;
}

// The "pardis" products: CHOLMOD factorises A^11 once and solves blocks of
// B.block right-hand sides, each with one step of iterative refinement.
void pardis_products(const impute_blocks_t& B, Mat<double>& xmm4, Mat<double>* xmm33, impute_stats_t& st) {
  const int32_t n1 = B.n1, n2 = B.n2, m = B.m;
  // the lower triangle by rows turned into the upper triangle by rows
  Vec<int64_t> start(int64_t{n1} + 1);
  Vec<int32_t> col(std::max<int64_t>(B.a11.nnz(), 1));
  Vec<double> val(std::max<int64_t>(B.a11.nnz(), 1));
  {
    std::vector<int64_t> cnt(static_cast<size_t>(n1) + 2, 0);
    for (int64_t p = 1; p <= B.a11.nnz(); ++p) ++cnt[static_cast<size_t>(B.a11.col[p - 1])];
    start(1) = 1;
    for (int32_t i = 1; i <= n1; ++i) start(i + 1) = start(i) + cnt[static_cast<size_t>(i)];
    std::vector<int64_t> at(start.begin(), start.end() - 1);
    for (int32_t r = 1; r <= n1; ++r)
      for (int64_t p = B.a11.start[r - 1]; p < B.a11.start[r]; ++p) {
        const int32_t c = B.a11.col[p - 1];
        const int64_t q = at[static_cast<size_t>(c - 1)]++;
        col(q) = r;
        val(q) = B.a11.val[p - 1];
      }
  }
  const csr_view upper = csr_of(n1, n1, start, col, val);
  sparse_cholesky chol;
  const double t0 = now();
  chol.analyse(upper, "A^11 (non-genotyped animals)");
  chol.factorise(upper);
  st.t_solve += now() - t0;
  st.peak_bytes = chol.memory_peak();
  st.inuse_bytes = chol.memory_inuse();
  const symcsr_plan plan(upper);
  const int32_t w = std::max(1, B.block);
  std::vector<double> X(static_cast<size_t>(n1) * w), R(static_cast<size_t>(n1) * w), U(static_cast<size_t>(n2) * w);
  // X = (A^11)^-1 X, refined once
  const auto solve = [&](int32_t k) {
    const double t = now();
    std::copy(X.begin(), X.begin() + static_cast<int64_t>(n1) * k, R.begin());
    chol.solve(X.data(), k);
    plan.mult(upper, -1.0, X.data(), n1, k, 1.0, R.data(), n1);
    chol.solve(R.data(), k);
    for (int64_t i = 0; i < static_cast<int64_t>(n1) * k; ++i) X[static_cast<size_t>(i)] += R[static_cast<size_t>(i)];
    st.solves += k;
    st.t_solve += now() - t;
  };
  for (int32_t j1 = 1; j1 <= m; j1 += w) {
    const int32_t k = std::min(w, m - j1 + 1);
    st.widths.push_back(k);
    csr_mult(B.a12, 1.0, B.m2 + static_cast<int64_t>(j1 - 1) * n2, n2, k, 0.0, X.data(), n1);
    solve(k);
    csr_mult(B.a21, 1.0, X.data(), n1, k, 0.0, U.data(), n2);
    const double t = now();
    gemm_tiled(true, false, m - j1 + 1, k, n2, 1.0, B.m2 + static_cast<int64_t>(j1 - 1) * n2, n2, U.data(), n2, 0.0,
               &xmm4(j1, j1), m);
    st.t_dense += now() - t;
    screen() << ff("impute_pardiso - at", j1, j1 + k - 1) << '\n';
  }
  if (!xmm33) return;
  for (int32_t i1 = 1; i1 <= n2; i1 += w) {
    const int32_t k = std::min(w, n2 - i1 + 1);
    std::fill(X.begin(), X.end(), 0.0);
    for (int32_t c = i1; c < i1 + k; ++c)
      for (int64_t p = B.a21.start[c - 1]; p < B.a21.start[c]; ++p)
        X[static_cast<size_t>(c - i1) * n1 + static_cast<size_t>(B.a21.col[p - 1] - 1)] = B.a21.val[p - 1];
    solve(k);
    csr_mult(B.a21, 1.0, X.data(), n1, k, 0.0, &(*xmm33)(1, i1), n2);
    screen() << ff("impute_pardiso2 - at", i1, i1 + k - 1) << '\n';
  }
}

}  // namespace

void impute_products(std::string_view method, const impute_blocks_t& B, const a11_factor_t* fac, double c_conver,
                     double d_conver, Mat<double>& xmm4, Mat<double>* xmm33, impute_stats_t& st) {
  const int32_t n1 = B.n1, n2 = B.n2, m = B.m;
  if (xmm4.extent(1) != m || xmm4.extent(2) != m) stop_tag("impute: xmm4");
  if (xmm33 && (xmm33->extent(1) != n2 || xmm33->extent(2) != n2)) stop_tag("impute: xmm33");
  if (method == "pardis") {
    pardis_products(B, xmm4, xmm33, st);
    return;
  }
  const column_solver S(method, B, fac, c_conver, d_conver);
  const char* tag = method == "choles" ? "impute_chol2 - at" : method == "imppcg" ? "impute_pcg_diag - at"
                                                                                   : "impute_ssor3 - at";
  const int G = S.group();
  const size_t N = static_cast<size_t>(n1);
  // Blocks of markers, each on one thread: its columns of M1 solved in
  // groups of G, U = A^21 X kept, and its columns of M1' A^11 M1 from the
  // diagonal down by one dgemm with M2'. The blocks are fixed by m alone
  // and BLAS runs in one thread inside them, so the results do not depend
  // on the thread count or on the schedule.
  const int32_t nb = markers_per_block(m), nblocks = (m + nb - 1) / nb;
  const int nt = omp_get_max_threads();
  const blas_one_thread single;
#pragma omp parallel num_threads(nt)
  {
    impute_stats_t mine;
    std::vector<double> b(N * G), x(N * G), w, U(static_cast<size_t>(n2) * nb);
#pragma omp for schedule(dynamic, 1)
    for (int32_t t = 0; t < nblocks; ++t) {
      const int32_t j0 = t * nb + 1, k = std::min(nb, m - j0 + 1);
      const double t0 = now();
      for (int32_t c0 = 0; c0 < k; c0 += G) {
        const int g = std::min<int32_t>(G, k - c0);
        for (int c = 0; c < g; ++c) row_mult(B.a12, B.m2 + static_cast<int64_t>(j0 + c0 + c - 1) * n2, b.data() + c * N);
        S.solve(g, b.data(), x.data(), w, mine);
        mine.solves += g;
        for (int c = 0; c < g; ++c) row_mult(B.a21, x.data() + c * N, U.data() + static_cast<size_t>(c0 + c) * n2);
      }
      const double t1 = now();
      const int rows = m - j0 + 1, cols = k, inner = n2;
      const double one_ = 1.0, zero_ = 0.0;
      dgemm_("T", "N", &rows, &cols, &inner, &one_, B.m2 + static_cast<int64_t>(j0 - 1) * n2, &inner, U.data(), &inner,
             &zero_, &xmm4(j0, j0), &m, 1, 1);
      mine.t_solve += t1 - t0;
      mine.t_dense += now() - t1;
#pragma omp critical(impute_progress)
      screen() << ff(tag, omp_get_thread_num() + 1, j0 + k - 1) << '\n';
    }
#pragma omp critical(impute_stats)
    add_stats(mine, st);
  }
  if (!xmm33) return;
  // A^21 (A^11)^-1 A^12 column by column: the right-hand sides are the
  // columns of A^12
  const int32_t ngroups = (n2 + G - 1) / G;
#pragma omp parallel num_threads(nt)
  {
    impute_stats_t mine;
    std::vector<double> b(N * G), x(N * G), w;
#pragma omp for schedule(dynamic, 1)
    for (int32_t grp = 1; grp <= ngroups; ++grp) {
      const int32_t j0 = (grp - 1) * G + 1, g = std::min(G, n2 - j0 + 1);
      const double t0 = now();
      for (int c = 0; c < g; ++c) {
        double* bc = b.data() + c * N;
        std::fill(bc, bc + N, 0.0);
        for (int64_t p = B.a21.start[j0 + c - 1]; p < B.a21.start[j0 + c]; ++p)
          bc[static_cast<size_t>(B.a21.col[p - 1] - 1)] = B.a21.val[p - 1];
      }
      S.solve(g, b.data(), x.data(), w, mine);
      mine.solves += g;
      for (int c = 0; c < g; ++c) row_mult(B.a21, x.data() + c * N, &(*xmm33)(1, j0 + c));
      mine.t_solve += now() - t0;
    }
#pragma omp critical(impute_stats)
    add_stats(mine, st);
  }
}

void check_xmm4_diagonal(const Mat<double>& xmm4, int32_t m, std::string_view what) {
  double big = 0.0;
  for (int32_t j = 1; j <= m; ++j)
    if (std::isfinite(xmm4(j, j))) big = std::max(big, xmm4(j, j));
  for (int32_t j = 1; j <= m; ++j) {
    const double d = xmm4(j, j);
    if (std::isfinite(d) && d >= -1e-8 * big) continue;
    errl(1, ff("Error in ", what, " M1A11M1 for marker no.", j));
    errl(2, ff("-> suspicious diagonal element found", d, " (largest", big, ")"));
    errl(3, ff("Something has gone wrong!"));
    write_errlines(1, 3, true);
  }
}

}  // namespace tvn
