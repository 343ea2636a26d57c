// The M-step proper: the PX regression solved, the expansion checked
// against the identity, the new covariance matrices and their parameters,
// for one random effect and for all of them jointly.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/aireml_terms.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/units.h"
#include "common/packed.h"
#include "covariance/param.h"
#include "pxem/access.h"
#include "pxem/pxem.h"

namespace tvn {

namespace {

using dmat = std::vector<std::vector<double>>;

// A negative size counts as 0, so the result is then an empty matrix instead of a huge allocation.
dmat zeros(int32_t n, int32_t m) { return dmat(static_cast<size_t>(std::max(n, 0)), std::vector<double>(static_cast<size_t>(std::max(m, 0)), 0.0)); }

// a (n x m) b (m x p) c' where c is p x q: a b c'
dmat abct(const dmat& a, const dmat& b, const dmat& c) {
  // The result comes in two steps, t = a b and then s = t c'. The second reads c by rows, c[j][l],
  // so that no transpose has to be formed. An empty b gives p = 0, and s is then all zeros.
  const size_t n = a.size(), m = b.size(), p = b.empty() ? 0 : b[0].size(), q = c.size();
  dmat t(n, std::vector<double>(p, 0.0)), s(n, std::vector<double>(q, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t l = 0; l < m; ++l)
      for (size_t j = 0; j < p; ++j) t[i][j] += a[i][l] * b[l][j];
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < q; ++j)
      for (size_t l = 0; l < p; ++l) s[i][j] += t[i][l] * c[j][l];
  return s;
}

bool is_diagonal(int32_t i) { return model.diagonal.allocated() && model.diagonal(i); }

// Parameters of matrix i in the parameter vector.
int32_t nparams(int32_t i) {
  const auto& e = estimates;
  if (e.nnparm.allocated() && i <= e.nnparm.ubound()) return e.nnparm(i);
  // Without a stored count, the count is that of a lower trapezoid of k rows and r columns: k = 4
  // and r = 2 give 2 * (8 - 2 + 1) / 2 = 7, that is 4 + 3. It has to agree with the number of
  // put_param calls in write_chol and write_full, as the callers step through the parameter vector
  // by it.
  const int32_t k = model.kkfit(i), r = model.krfit(i);
  if (is_diagonal(i)) return options.principal ? r : k;
  return r * (2 * k - r + 1) / 2;
}

// Writes parameter p; one held fixed keeps its value. The verbose line
// gives both values and marks a log-scale and a fixed parameter.
void put_param(int32_t p, double v) {
  auto& e = estimates;
  const auto& fx = fixparameters.fixcovparm;
  const bool fixed = fx.allocated() && p <= fx.ubound() && fx(p);
  const double old = e.parvec(p);
  const double now = fixed ? old : v;
  // A parameter that is zero and stays zero gets no line.
  if (options.verbose && !(old == 0.0 && v == 0.0)) {
    const bool lg = options.aireml && e.parlogs.allocated() && p <= e.parlogs.ubound() && e.parlogs(p);
    const std::string name = e.parnames.allocated() && p <= e.parnames.ubound() ? e.parnames(p) : std::string(14, ' ');
    screen() << fmt_i(p, 4) << "   " << name << "   Old =" << edit_g(old, 16, 7) << " New =" << edit_g(now, 16, 7)
             << "  " << (lg ? "log" : "   ") << "  " << (fixed ? "constant" : "        ") << '\n';
  }
  e.parvec(p) = now;
}

// Sigma (natural order, k x k) of a principal-component effect to its
// parameters: the pivoted Cholesky factor of rank r, columns 1..r from the
// diagonal down (the diagonal only for a diagonal matrix); the limit of its
// pivots relative to the scale of each trait.
void write_chol(int32_t i, int32_t k, int32_t r, const dmat& sig, int32_t& iparm) {
  // The symmetric matrix is half-stored: w holds k(k+1)/2 elements, and ihmssf gives positions
  // counted from 1, hence the - 1.
  std::vector<double> w(static_cast<size_t>(k) * (k + 1) / 2);
  for (int32_t a = 1; a <= k; ++a)
    for (int32_t b = a; b <= k; ++b) w[ihmssf(a, b, k) - 1] = sig[a - 1][b - 1];
  bool replaced = false, stopped = false;
  const std::vector<double> scale = row_scales(i, k);
  cholesky(w.data(), numbers.small, k, r, iparm, i, false, false, replaced, stopped, scale.data());
  if (stopped) write_errlines(1, 4, true);
  const auto& ix = estimates.index;
  const bool diag = is_diagonal(i);
  int32_t p = iparm;
  // Rows and columns of the factor are in pivot order, and ix turns a pivot position into the
  // natural trait number under which w stores the element. For k = 3 and r = 2 the order is (1,1)
  // (2,1) (3,1) (2,2) (3,2); loadings() reads the parameters back in this same order, so both must
  // change together.
  for (int32_t c = 1; c <= r; ++c)
    for (int32_t t = c; t <= (diag ? c : k); ++t) put_param(++p, w[ihmssf(ix(c, i), ix(t, i), k) - 1]);
  iparm = p;
}

// Full-rank Sigma: the upper triangle by rows.
void write_full(int32_t k, const dmat& sig, int32_t& iparm) {
  for (int32_t a = 1; a <= k; ++a)
    for (int32_t b = a; b <= k; ++b) put_param(++iparm, sig[a - 1][b - 1]);
}

// The current loadings of a principal-component effect in pivot order,
// from its parameters starting after position p.
dmat loadings(int32_t i, int32_t p) {
  const int32_t k = model.kkfit(i), r = model.krfit(i);
  const auto& e = estimates;
  dmat L = zeros(k, r);
  const bool diag = is_diagonal(i);
  for (int32_t c = 1; c <= r; ++c)
    for (int32_t t = c; t <= (diag ? c : k); ++t) {
      ++p;
      const bool lg = t == c && e.parlogs.allocated() && p <= e.parlogs.ubound() && e.parlogs(p);
      // Only a diagonal element can be on the log scale here, and it is brought back with exp. The
      // position p is a copy, so the caller's place in the parameter vector does not move.
      L[t - 1][c - 1] = lg ? std::exp(e.parvec(p)) : e.parvec(p);
    }
  return L;
}

// The new matrix of principal-component effect i (natural trait order) from
// its loadings Q (k x r, rows in pivot order): with the expansion Q V Q',
// V = var(u*) in px.alpha, kept in px.hh; else Q Q', px.hh the loadings in
// natural row order.
dmat principal_sigma(int32_t i, const dmat& Q, bool expand, pxempc_t& px) {
  const int32_t k = model.kkfit(i), r = model.krfit(i);
  const auto& ix = estimates.index;
  dmat sig = zeros(k, k);
  px.hh.fill(0.0);
  if (expand) {
    // V is r x r and sits in the leading corner of px.alpha, so Q V Q' is k x k and still has its
    // rows in pivot order.
    dmat V = zeros(r, r);
    for (int32_t a = 1; a <= r; ++a)
      for (int32_t b = 1; b <= r; ++b) V[a - 1][b - 1] = px.alpha(a, b);
    const dmat S = abct(Q, V, Q);
    for (int32_t a = 1; a <= k; ++a)
      for (int32_t b = 1; b <= k; ++b) {
        px.hh(a, b) = S[a - 1][b - 1];
        // ix scatters the pivot-ordered element to its natural traits, while px.hh keeps the pivot
        // order. If ix(1,i) = 3, element (1,1) of S becomes the variance of trait 3.
        sig[ix(a, i) - 1][ix(b, i) - 1] = S[a - 1][b - 1];
      }
    return sig;
  }
  // Here the rows are put in natural order before the product, so sig needs no reordering
  // afterwards.
  for (int32_t t = 1; t <= k; ++t)
    for (int32_t c = 1; c <= r; ++c) px.hh(ix(t, i), c) = Q[t - 1][c - 1];
  for (int32_t a = 1; a <= k; ++a)
    for (int32_t b = 1; b <= k; ++b)
      for (int32_t c = 1; c <= r; ++c) sig[a - 1][b - 1] += px.hh(a, c) * px.hh(b, c);
  return sig;
}

void alpha_lines(int32_t k, const Mat<double>& alpha) {
  if (!options.details) return;
  for (int32_t c = 1; c <= k; ++c)
    for (int32_t t = 1; t <= k; ++t) screen() << ff("alpha", c, t, alpha(t, c)) << '\n';
}

}  // namespace

// Adds the squared deviation of alpha from the identity to dev, and replaces an alpha that is too
// far off by the identity. The caller has to use alpha after this call, not a copy taken before
// it.
void check_alpha(int32_t n, double& dev, Mat<double>& alpha) {
  if (n < 1) return;
  double d = 0.0;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      const double x = alpha(i, j) - (i == j ? 1.0 : 0.0);
      d += x * x;
    }
  // dev gathers over successive calls and takes the deviation as it was before any reset, so an
  // effect set back to the identity still counts as far from convergence.
  dev += d;
  const double rms = std::sqrt(d / (static_cast<double>(n) * n));
  // The limit applies to the root mean square over the n * n elements. For n = 2, diag(3, 1) gives
  // d = 4 and rms = 1 and is kept; diag(5, 1) gives d = 16 and rms = 2 and is replaced. The reset
  // does not depend on whether the message is printed.
  if (!(rms > 1.5)) return;
  if (options.verbose && !options.approx_px) {
    screen() << ff("Matrix \"alpha\" deviates greatly from Identity") << '\n'
             << ff("SQRT of average squared deviation =", rms) << '\n';
    for (int32_t i = 1; i <= n; ++i) {
      std::string line = fmt_i(i, 3);
      for (int32_t j = 1; j <= n; ++j) {
        // A row of more than ten values is continued on further lines.
        if (j > 1 && (j - 1) % 10 == 0) {
          screen() << line << '\n';
          line = "   ";
        }
        line += fmt_f(alpha(i, j), 8, 3);
      }
      screen() << line << '\n';
    }
    screen() << ff("Set \"alpha\" to Identity for this iterate") << '\n';
  }
  alpha.fill(0.0);
  for (int32_t i = 1; i <= n; ++i) alpha(i, i) = 1.0;
}

void pxem_solve(int32_t irn, int32_t& iparm, int32_t r, int32_t k, bool emonly, pxempc_t& px) {
  const bool pc = options.principal, diag = is_diagonal(irn);
  // the regression estimates
  int32_t nd = 0;
  // The highest coefficient number is the order of the system; a number of 0 marks a coefficient
  // that is not fitted.
  for (int32_t c = 1; c <= r; ++c)
    for (int32_t t = 1; t <= k; ++t) nd = std::max(nd, px.ijndx(t, c, irn));
  if (options.details)
    screen() << ff("pxlhs", static_cast<int32_t>(px.pxlhs.extent(1)), nd, "mfit", r, "kfit", k, pc, irn, diag) << '\n';
  bool fail = false;
  // The inverse overwrites px.pxlhs, which the sums below rely on; the left-hand side has to be
  // built again before another solve.
  if (nd > 0) invvert(px.pxlhs.data(), static_cast<int32_t>(px.pxlhs.extent(1)), nd, fail);
  if (fail) {
    errl(1, "Subroutine PXEST: Matrix of LHS is singular");
    write_errlines(1, 1, true);
  }
  dmat E = zeros(k, k);
  for (int32_t c = 1; c <= r; ++c)
    for (int32_t t = 1; t <= k; ++t) {
      const int32_t u = px.ijndx(t, c, irn);
      if (u <= 0) continue;
      double s = 0.0;
      for (int32_t q = 1; q <= nd; ++q) s += px.pxlhs(q, u) * px.pxrhs(q);
      E[t - 1][c - 1] = s;
      if (options.details) screen() << ff(u, " est", s, "  rhs", px.pxrhs(u)) << '\n';
    }
  if (!pc) {
    px.alpha.fill(0.0);
    for (int32_t t = 1; t <= k; ++t)
      for (int32_t c = 1; c <= k; ++c) px.alpha(t, c) = E[t - 1][c - 1];
  }
  // This must come before the covariance matrix is formed, since it may change px.alpha. For a
  // principal-component effect it is var(u*) that is compared with the identity, not the
  // regression estimates.
  if (options.pxem && !emonly) check_alpha(r, aireml_terms.alpha, px.alpha);
  estimates.mestep = 1;
  if (k < 1) return;

  // the new covariance matrix, natural trait order
  if (pc) {
    dmat Er = zeros(k, r);
    for (int32_t t = 0; t < k; ++t)
      for (int32_t c = 0; c < r; ++c) Er[t][c] = E[t][c];
    // A diagonal effect or a plain EM step takes Q Q' without the expansion.
    write_chol(irn, k, r, principal_sigma(irn, Er, options.pxem && !emonly && !diag, px), iparm);
    return;
  }
  if (options.details)
    for (int32_t i = 1; i <= k; ++i)
      for (int32_t j = 1; j <= k; ++j) screen() << " alpha" << fmt_i(i, 3) << fmt_i(j, 3) << fmt_f(E[i - 1][j - 1], 20, 6) << '\n';
  dmat A = zeros(k, k), H = zeros(k, k);
  for (int32_t a = 1; a <= k; ++a)
    for (int32_t b = 1; b <= k; ++b) {
      // Taken from px.alpha rather than from E, because check_alpha may have put the identity in
      // its place.
      A[a - 1][b - 1] = px.alpha(a, b);
      H[a - 1][b - 1] = px.hh(a, b);
    }
  write_full(k, abct(A, H, A), iparm);
}

// Solves the joint system of the effects that take part, then writes their new matrices one effect
// after the other. S1 and S2 hold half-stored sums, one column per effect. near is raised here but
// never lowered, and a null solns skips the back-transformation.
void pxem_solve_all(int32_t n, int32_t mf, int32_t nre, int32_t& iparm, const Mat<double>& S1,
                    const Mat<double>& S2, bool& near, bool emonly, pxempc_t& px, Vec<double>* solns) {
  if (options.details)
    screen() << ff("start of PXEM_SOLVE_ALL", n, static_cast<int32_t>(px.pxlhs.extent(1))) << '\n';
  const bool pc = options.principal, pxon = options.pxem && !emonly;
  // where each effect's parameters start; the coefficients of the effects
  // that take no part are held at their current values
  std::vector<int32_t> start(static_cast<size_t>(nre) + 1, 0);
  std::vector<bool> part(static_cast<size_t>(nre) + 1, false);
  std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
  std::vector<bool> active(static_cast<size_t>(n) + 1, false);
  int32_t pos = iparm, nact = 0;
  for (int32_t i = 1; i <= nre; ++i) {
    if (!px::has_equations(i)) continue;
    start[i] = pos;
    pos += nparams(i);
    part[i] = pxem_takes_part(i);
    nact += part[i];
    const int32_t k = model.kkfit(i), r = model.krfit(i);
    const dmat L = pc && !part[i] ? loadings(i, start[i]) : dmat{};
    for (int32_t t = 1; t <= k; ++t)
      for (int32_t c = 1; c <= r; ++c) {
        const int32_t q = px.ijndx(t, c, i);
        if (q <= 0 || q > n) continue;
        active[q] = part[i];
        // A held coefficient gets its current loading, or the identity at full rank, which leaves
        // that effect unexpanded.
        if (!part[i]) x[q] = pc ? L[t - 1][c - 1] : (t == c ? 1.0 : 0.0);
      }
  }
  std::vector<int32_t> act;
  for (int32_t q = 1; q <= n; ++q)
    if (active[q]) act.push_back(q);
  const int32_t na = static_cast<int32_t>(act.size());
  // At least 1 x 1, so that the allocation also works when no coefficient is active.
  Mat<double> A(std::max(na, 1), std::max(na, 1));
  std::vector<double> b(static_cast<size_t>(na), 0.0);
  for (int32_t a = 0; a < na; ++a) {
    b[a] = px.pxrhs(act[a]);
    // The known part of the system moves to the right-hand side. With a row (4, 2), right-hand
    // side 10 and the second coefficient held at 1, b = 10 - 2 = 8 and the active one is solved as
    // 2.
    for (int32_t q = 1; q <= n; ++q)
      if (!active[q] && x[q] != 0.0) b[a] -= px.pxlhs(act[a], q) * x[q];
    for (int32_t c = 0; c < na; ++c) A(a + 1, c + 1) = px.pxlhs(act[a], act[c]);
  }
  bool fail = false;
  if (na > 0) invvert(A.data(), na, na, fail);
  if (fail) {
    errl(1, "Subroutine PXEM_SOLVE_ALL: Matrix of LHS is singular");
    write_errlines(1, -1, false);
    stoptavrin();
  }
  for (int32_t a = 0; a < na; ++a) {
    double s = 0.0;
    for (int32_t c = 0; c < na; ++c) s += A(a + 1, c + 1) * b[c];
    x[act[a]] = s;
  }
  estimates.mestep = 1;

  for (int32_t i = 1; i <= nre; ++i) {
    if (!px::has_equations(i)) continue;
    if (!part[i]) {
      // The parameters of a held effect stay as they are, but the position must still pass them,
      // or the next effect would overwrite them.
      iparm += nparams(i);
      continue;
    }
    const int32_t k = model.kkfit(i), r = model.krfit(i), L = levels.rn_nlev(i);
    const int32_t q = pc ? r : k;
    // Element (a, c) of the effect's covariance matrix: both sums over the number of levels, so 30
    // and 10 over 20 levels give 2. Indices are put in order because one triangle is stored,
    // packed by q, the rank for principal components and the number of traits otherwise.
    const auto var = [&](int32_t a, int32_t c) {
      const int32_t p = ihmssf(std::min(a, c), std::max(a, c), q);
      return L > 0 ? (S1(p, i) + S2(p, i)) / L : 0.0;
    };
    if (pc) {
      dmat Q = zeros(k, r);
      for (int32_t c = 1; c <= r; ++c)
        for (int32_t t = c; t <= k; ++t)
          if (px.ijndx(t, c, i) > 0) Q[t - 1][c - 1] = x[px.ijndx(t, c, i)];
      if (pxon) {
        // In this branch px.alpha is not the expansion matrix but var(u*), as principal_sigma
        // expects it; the expansion is already in the loadings Q.
        px.alpha.fill(0.0);
        for (int32_t a = 1; a <= r; ++a)
          for (int32_t c = 1; c <= r; ++c) px.alpha(a, c) = var(a, c);
        if (options.verbose)
          for (int32_t a = 1; a <= r; ++a)
            for (int32_t c = a; c <= r; ++c)
              if (px.ijndx(c, a, i) > 0) screen() << ff("var(u*)", a, c, px.alpha(a, c)) << '\n';
        check_alpha(r, aireml_terms.alpha, px.alpha);
        // A vanishing variance would drop its column from Sigma, so it becomes 1. With no levels
        // and r = 2, V is zero, its rms deviation sqrt(2/4) = 0.71 passes check_alpha, and this
        // step turns V into the identity.
        for (int32_t a = 1; a <= r; ++a)
          if (std::fabs(px.alpha(a, a)) < 1e-5) px.alpha(a, a) = 1.0;
      }
      dmat sig = principal_sigma(i, Q, pxon, px);
      // a floor of each variance relative to the scale of its trait
      if (pxon)
        for (int32_t a = 0; a < k; ++a) sig[a][a] = std::max(sig[a][a], 1e-6 * row_scale(i, a + 1));
      write_chol(i, k, r, sig, iparm);
      continue;
    }
    // full rank: Sigma = alpha H alpha', alpha = I for a plain EM step
    px.alpha.fill(0.0);
    for (int32_t t = 1; t <= k; ++t)
      for (int32_t c = 1; c <= k; ++c) px.alpha(t, c) = pxon ? x[px.ijndx(t, c, i)] : (t == c ? 1.0 : 0.0);
    alpha_lines(k, px.alpha);
    if (pxon) check_alpha(k, aireml_terms.alpha, px.alpha);
    // Comes after the check so that the solutions and Sigma use the same alpha; if it was reset to
    // the identity, the solutions do not change.
    if (pxon && solns) px_backtransform(i, px.alpha, *solns);
    px.hh.fill(0.0);
    dmat A = zeros(k, k), H = zeros(k, k);
    for (int32_t a = 1; a <= k; ++a)
      for (int32_t c = 1; c <= k; ++c) {
        px.hh(a, c) = var(a, c);
        if (options.details && a <= c) screen() << ff("cov", a, c, ihmssf(a, c, k), px.hh(a, c)) << '\n';
        H[a - 1][c - 1] = px.hh(a, c);
        A[a - 1][c - 1] = px.alpha(a, c);
      }
    write_full(k, abct(A, H, A), iparm);
  }
  // The sum gathered by check_alpha becomes a mean per effect taking part. It is not set to zero
  // in this function, so whatever it held on entry is included. Two effects with 0.00006 and
  // 0.0001 give 0.00008, which is below the limit and sets near.
  aireml_terms.alpha /= std::max(nact, 1);
  if (!near && aireml_terms.alpha < 1e-4) near = true;
}

// Replaces the k solutions u of each level by alpha u, in place in solns.
void px_backtransform(int32_t irn, const Mat<double>& alpha, Vec<double>& solns) {
  const int32_t k = model.kkfit(irn);
  std::vector<int32_t> e(static_cast<size_t>(k));
  std::vector<double> u(static_cast<size_t>(k));
  for (int32_t l = 1; l <= levels.rn_nlev(irn); ++l) {
    for (int32_t s = 0; s < k; ++s) {
      // Equations of a level lie next to each other: with a start of 10 and k = 2, the second
      // coefficient of level 3 is 10 + 4 + 2 = 16 before ieqnew maps it. A result of 0 or less
      // counts as no equation; its solution enters as zero and is not written.
      e[s] = orders.ieqnew(mudmap.rn_start(irn) + (l - 1) * k + s + 1);
      u[s] = e[s] > 0 ? solns(e[s]) : 0.0;
    }
    for (int32_t s = 0; s < k; ++s) {
      if (e[s] <= 0) continue;
      double v = 0.0;
      // u is a copy of the old solutions, needed because each new value uses the whole level. With
      // alpha = (1 0.2; 0.1 1) and u = (2, 5) the results are 3 and 5.2; reading the updated 3
      // from solns would give 5.3 for the second.
      for (int32_t j = 0; j < k; ++j) v += alpha(s + 1, j + 1) * u[j];
      solns(e[s]) = v;
    }
  }
}

}  // namespace tvn
