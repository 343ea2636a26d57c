// Derivative matrices of the residual covariance structure with respect to
// each residual parameter, and their products with the inverse record
// covariance matrices of every trait combination.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "covariance/covinv.h"
#include "covariance/outsize.h"
#include "covariance/param.h"

namespace tvn::rinverse_detail {

// Turns a change in one residual parameter into its effect on the record covariance matrix V of
// every trait combination. rdr_matrices sizes and clears the arrays, walks the residual matrix and
// then the permanent-environment matrix if there is one, and forms one trait-level derivative dR
// per parameter. build_rdr stores dR, spreads it over the records of a combination as dV, and
// forms V^-1 dV, its trace and -V^-1 dV V^-1. It reads the inverses in eei, so these must already
// belong to the same parameter vector.
void build_rdr(residualvars_t& rv, int32_t k, int32_t q, int32_t n, const double* dr) {
  const auto dR = [n, dr](int32_t a, int32_t b) { return dr[(a - 1) + static_cast<size_t>(b - 1) * n]; };
  for (int32_t b = 1; b <= n; ++b)
    for (int32_t a = 1; a <= n; ++a) rv.rd0(a, b, q) = dR(a, b);
  // Under this option only the trait-level derivative is kept; size_derivs does not size rd, rdr
  // and llrd then either.
  if (options.carry_tvar) return;
  const int32_t nq = numbers.nq;
  const int32_t mobx = numbers.mobx;
  const std::string& lay = rv.repeat_resids;
  std::vector<double> D(static_cast<size_t>(mobx) * mobx), T(static_cast<size_t>(mobx) * mobx);
  const auto d = [&D, mobx](int32_t i, int32_t j) -> double& {
    return D[(i - 1) + static_cast<size_t>(j - 1) * mobx];
  };
  const auto t_ = [&T, mobx](int32_t i, int32_t j) -> double& {
    return T[(i - 1) + static_cast<size_t>(j - 1) * mobx];
  };
  std::vector<int32_t> tr, ps;
  for (int32_t h = 1; h <= combinations.ncombi; ++h) {
    tr.clear();
    ps.clear();
    // Lists the records by trait, with their number within the trait: two records of trait 1 and
    // one of trait 2 give tr = 1, 1, 2 and ps = 1, 2, 1.
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t i = 1; i <= combinations.nqcombi(t, h); ++i) {
        tr.push_back(t);
        ps.push_back(i);
      }
    const int32_t nn = static_cast<int32_t>(tr.size());
    if (nn > mobx) continue;
    // The trait numbers in tr index dR directly, so dR must cover all nq traits.
    if (nq != n) stop_tag("get_wwrdr");
    std::fill(D.begin(), D.end(), 0.0);
    bool any = false;
    for (int32_t a = 1; a <= nn; ++a) {
      const int32_t t = tr[a - 1];
      for (int32_t b = a; b <= nn; ++b) {
        const int32_t u = tr[b - 1];
        double v = 0;
        if (a == b) {
          v = dR(t, t);
        } else if (u == t) {
          // Two records of one trait share the permanent-environment effect (k > 0) but not the
          // residual, so a residual parameter adds nothing here.
          v = k > 0 ? dR(t, t) : 0.0;
        } else if (lay == "INDESCR") {
          v = dR(t, u);
        } else if (lay == "XXXXXXX") {
          // records of different traits covary by R alone in this layout
          v = k > 0 ? 0.0 : dR(t, u);
        } else if (lay == "ALIGNED") {
          // Residuals of different traits covary only between records of the same number: with tr
          // = 1, 1, 2 and ps = 1, 2, 1, records 1 and 3 get dR(1,2) and records 2 and 3 get 0. For
          // k > 0 all such pairs get it.
          v = (ps[a - 1] == ps[b - 1] || k > 0) ? dR(t, u) : 0.0;
        }
        d(a, b) = v;
        d(b, a) = v;
        // Written as a negated equality; a NaN also counts as non-zero and is carried on into the
        // products.
        if (!(v == 0.0)) any = true;
      }
    }
    // The parameter does not touch this combination, for instance when its trait is absent. The
    // flags say so, and the products keep the zeros set by rdr_matrices.
    if (!any) {
      rv.llrd2(q, h) = false;
      rv.llrdr(h, q) = false;
      continue;
    }
    const double subj = combinations.nncombi(h);
    // With a diagonal inverse only the diagonals are needed: eei = 0.5 and d = 1 give rd = 0.5 and
    // rdr = -0.25, and add 0.5 to the sum that is multiplied by subj.
    if (rv.zzdiag(h)) {
      double s = 0;
      for (int32_t i = 1; i <= nn; ++i) {
        if (d(i, i) == 0.0) continue;
        rv.llrd(i, i, q, h) = true;
        const double ti = d(i, i) * rv.eei(i, i, h);
        rv.rd(i, i, q, h) = ti;
        rv.rdr(i, i, h, q) = -rv.eei(i, i, h) * ti;
        s += ti;
      }
      rv.trres1(q, h) = subj * s;
    } else {
      for (int32_t j = 1; j <= nn; ++j)
        for (int32_t i = 1; i <= nn; ++i) {
          double s = 0;
          for (int32_t l = 1; l <= nn; ++l) s += rv.eei(i, l, h) * d(l, j);
          t_(i, j) = s;
        }
      double tr1 = 0;
      for (int32_t i = 1; i <= nn; ++i) tr1 += t_(i, i);
      rv.trres1(q, h) = subj * tr1;
      for (int32_t j = 1; j <= nn; ++j)
        for (int32_t i = 1; i <= nn; ++i) {
          rv.rd(i, j, q, h) = t_(i, j);
          if (t_(i, j) != 0.0) rv.llrd(i, j, q, h) = true;
        }
      // The derivative of an inverse is -V^-1 dV V^-1, so T from above is multiplied by the
      // inverse once more and the sign turned.
      for (int32_t j = 1; j <= nn; ++j)
        for (int32_t i = 1; i <= nn; ++i) {
          double s = 0;
          for (int32_t l = 1; l <= nn; ++l) s += t_(i, l) * rv.eei(l, j, h);
          rv.rdr(i, j, h, q) = -s;
        }
    }
    // The two flag arrays take parameter and combination in opposite order, as rd and rdr do.
    rv.llrd2(q, h) = true;
    rv.llrdr(h, q) = true;
  }
}

namespace {

// Residual side of the canonical pair: R = T (I - Lambda) T'. Parameters
// numbered from 1: the n eigenvalues, then the elements of T by columns.
void rdr_canondec(residualvars_t& rv, int32_t k, int32_t& p, int32_t n, double* x, bool& ifail) {
  if (n != numbers.mfit) stop_tag("canondec order");
  const size_t nn = static_cast<size_t>(n) * n;
  std::vector<double> lambda(std::max(n, 1)), Lam(nn), IML(nn), T(nn), D(nn);
  bool invalid = false;
  parvec2canon(penalties.can_form, x, lambda.data(), Lam.data(), IML.data(), T.data(), invalid);
  // an invalid point found by the inversion stays invalid
  if (invalid) ifail = true;
  if (n < 1) {
    p = n;
    return;
  }
  const auto el = [n](std::vector<double>& m, int32_t i, int32_t j) -> double& {
    return m[(i - 1) + static_cast<size_t>(j - 1) * n];
  };
  for (int32_t i = 1; i <= n; ++i) {
    p = i;
    // The residual holds 1 - lambda, hence the minus sign against the same eigenvalue parameter of
    // the random effect.
    const double c = -canon_scale(penalties.can_form, lambda[i - 1]);
    for (int32_t b = 1; b <= n; ++b)
      for (int32_t a = 1; a <= n; ++a) el(D, a, b) = c * el(T, a, i) * el(T, b, i);
    build_rdr(rv, k, p, n, D.data());
  }
  p = n;
  // The elements of T follow the n eigenvalues, row index fastest: n = 2 gives p = 3 to 6 for
  // T(1,1), T(2,1), T(1,2), T(2,2).
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = 1; r <= n; ++r) {
      ++p;
      std::fill(D.begin(), D.end(), 0.0);
      const double mu = el(IML, c, c);
      for (int32_t y = 1; y <= n; ++y) {
        el(D, r, y) += mu * el(T, y, c);
        el(D, y, r) += mu * el(T, y, c);
      }
      build_rdr(rv, k, p, n, D.data());
    }
}

// The derivative arrays at the extents of the current parameterisation.
void size_derivs(residualvars_t& rv) {
  const int64_t m = numbers.mfit, mobx = numbers.mobx, nc = combinations.ncombi;
  const Bounds p{1, estimates.nrderivs}, h{1, nc}, b{1, mobx};
  covsize::ensure(rv.rd0, "alloc rd0", Bounds{1, m}, Bounds{1, m}, Bounds{1, estimates.nrdend});
  covsize::ensure(rv.trres1, "alloc trres1", p, h);
  covsize::ensure(rv.llrd2, "alloc llrd2", p, h);
  covsize::ensure(rv.llrdr, "alloc llrdr", h, p);
  if (!options.carry_tvar) {
    covsize::ensure(rv.rd, "alloc rd", b, b, p, h);
    covsize::ensure(rv.rdr, "alloc rdr", b, b, h, p);
    covsize::ensure(rv.llrd, "alloc llrd", b, b, p, h);
  }
  covsize::ensure_penalty_slices();
}

}  // namespace

void rdr_matrices(residualvars_t& rv, int32_t n, const double* f, double* x, bool& ifail) {
  size_derivs(rv);
  // build_rdr writes only what a parameter touches, so values of an earlier parameter vector would
  // survive without this clearing.
  rv.rd0.fill(0.0);
  rv.trres1.fill(0.0);
  if (!options.carry_tvar) {
    rv.rd.fill(0.0);
    rv.rdr.fill(0.0);
    rv.llrd.fill(false);
    rv.llrdr.fill(false);
  }
  const size_t nn = static_cast<size_t>(n) * n;
  std::vector<double> W(nn), D(nn), E(nn), P(nn);
  const auto at = [n](std::vector<double>& m, int32_t i, int32_t j) -> double& {
    return m[(i - 1) + static_cast<size_t>(j - 1) * n];
  };
  const auto F = [n, f](int32_t i, int32_t j) { return f[(i - 1) + static_cast<size_t>(j - 1) * n]; };
  int32_t p = 0;
  int32_t k = 0;
  // Runs once for the residual (k = 0) and once more for krndpeq if it is set. p is not reset
  // between the passes, so the second matrix is numbered after the first.
  for (;;) {
    const Mat<double>& src = k == 0 ? rv.sige : rv.sigr;
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) at(W, i, j) = src(i, j);
    const int32_t q = model.kkfit(k);
    const int32_t r = model.krfit(k);
    const std::string& form = estimates.para_form(k);
    const bool diag = model.diagonal(k);
    // In penalised runs W is replaced by its inverse: the upper triangle of the leading q x q
    // block is packed, inverted on the row scales and mirrored back. Otherwise W stays the
    // covariance matrix.
    const auto invert_w = [&] {
      if (!options.penalize) return;
      std::vector<double> h(static_cast<size_t>(q) * (q + 1) / 2 + 1);
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) h[ihmssf(i, j, q) - 1] = at(W, i, j);
      double logdet = 0;
      int32_t rank = 0;
      const std::vector<double> scale = row_scales(k, q);
      scaled_djvxhf(h.data(), logdet, numbers.zero, rank, q, scale.data());
      std::fill(W.begin(), W.end(), 0.0);
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) at(W, i, j) = at(W, j, i) = h[ihmssf(i, j, q) - 1];
    };
    // Reads D and p as they stand at the call, and W as the inverse, so it must follow invert_w
    // and the filling of D for parameter p.
    const auto penalty_slices = [&] {
      if (!options.penalize) return;
      for (int32_t b = 1; b <= q; ++b)
        for (int32_t a = 1; a <= q; ++a) {
          double s = 0;
          for (int32_t l = 1; l <= q; ++l) s += at(W, a, l) * at(D, l, b);
          penalties.td00(a, b, p) = s;
          penalties.ddsig(a, b, p) = at(D, a, b);
        }
    };
    if (form == "Variance" || form == "Original") {
      invert_w();
      for (int32_t i = 1; i <= q; ++i) {
        // Rows beyond nq_repeats have no parameters and are passed before p moves: q = 3 and
        // nq_repeats = 2 give 3 + 2 = 5 parameters for a full matrix.
        if (k > 0 && k == rv.krndpeq && i > numbers.nq_repeats) continue;
        for (int32_t j = i; j <= (diag ? i : q); ++j) {
          ++p;
          std::fill(D.begin(), D.end(), 0.0);
          if (k == 0) {
            at(D, i, j) = at(D, j, i) = 1.0;
          } else {
            const int32_t a = model.kqrun(i, k), b = model.kqrun(j, k);
            // Rows of the effect are mapped to trait numbers. If either has none, D stays zero,
            // yet the parameter keeps its number.
            if (a >= 1 && b >= 1) at(D, a, b) = at(D, b, a) = 1.0;
          }
          build_rdr(rv, k, p, n, D.data());
          penalty_slices();
        }
      }
    } else if (form == "Cholesky") {
      if (k > 0) stop_tag("opt not tested");
      invert_w();
      const bool logd = estimates.logdiagonals(k);
      for (int32_t c = 1; c <= r; ++c)
        for (int32_t s = c; s <= (diag ? c : q); ++s) {
          ++p;
          std::fill(E.begin(), E.end(), 0.0);
          const int32_t m = cholrow(s, k, 1);
          // On the log scale the derivative of a diagonal is the diagonal itself: F(m,c) = 0.5
          // gives P(m,m) = 0.25 and, after adding the transpose, D(m,m) = 0.5.
          at(E, m, c) = (logd && s == c) ? F(m, c) : 1.0;
          for (int32_t b = 1; b <= q; ++b)
            for (int32_t a = 1; a <= q; ++a) {
              double v = 0;
              for (int32_t l = 1; l <= r; ++l) v += at(E, a, l) * F(b, l);
              at(P, a, b) = v;
            }
          std::fill(D.begin(), D.end(), 0.0);
          for (int32_t b = 1; b <= q; ++b)
            for (int32_t a = 1; a <= q; ++a) at(D, a, b) = at(P, a, b) + at(P, b, a);
          build_rdr(rv, k, p, n, D.data());
          penalty_slices();
        }
    } else if (form == "CanonDec") {
      rdr_canondec(rv, k, p, n, x, ifail);
    }
    if (k == 0 && rv.krndpeq > 0) {
      k = rv.krndpeq;
      continue;
    }
    return;
  }
}

}  // namespace tvn::rinverse_detail
