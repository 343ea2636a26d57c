// A small mixed model for one M-step, and the M-step formed densely from it.
//
// The model: herd levels per trait, random effects with their covariance
// matrices (or loadings of principal components) and relationship inverses,
// subjects with records. From the explicit design the fixture forms the
// data part W and its right-hand side, the coefficient matrix C of the
// factorised equations (new order), C^-1 and the solutions u; then the
// storage the M-step reads: the factor pattern of C with C^-1 inside it and
// the copies of W, the dense matrix, or the full-rank store of a
// principal-component model. The reference M-step is the regression in
// its plain form, over every pair of levels and every fixed equation:
//   LHS = sum W(d, d') (u u' + C^-1),  RHS = sum y u - sum W(d, F) (u beta + C^-1).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/packed.h"
#include "pxem/pxem.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {

struct PxEffect {
  int32_t k = 1;              // order
  int32_t r = 1;              // rank fitted (principal components)
  int32_t nlev = 0;
  std::string kov = "NRM";    // "IDE": identity relationship matrix
  Dense sigma;                // full rank: the current covariance matrix
  Dense load;                 // principal components: loadings, rows in pivot order
  std::vector<int32_t> index; // pivot order (natural when empty)
  Dense ainv;                 // relationship inverse (identity when empty)
};

// A record: trait, observation, herd level, occasion (records of one
// occasion of a subject share residual covariances) and its random-effect
// incidences (effect, level, row of the matrix in natural order).
struct PxRec {
  int32_t t = 1;
  double y = 0.0;
  int32_t herd = 1;
  int32_t occ = 1;
  std::vector<std::array<int32_t, 3>> z;
};

struct PxModel {
  int32_t nq = 1;
  std::vector<int32_t> nherd;  // herd levels of each trait
  std::vector<PxEffect> eff;   // random effects 1..krand
  Dense se;                    // residual covariances of the traits
  std::vector<std::vector<PxRec>> subjects;
};

// The pattern of the Cholesky factor of a matrix of order n whose lower
// triangle has the non-zeros nz (1-based, row > column), fill included.
inline std::set<entry> factor_pattern(int32_t n, std::vector<std::vector<bool>> nz) {
  for (int32_t j = 1; j <= n; ++j) {
    std::vector<int32_t> rows;
    for (int32_t i = j + 1; i <= n; ++i)
      if (nz[i][j]) rows.push_back(i);
    for (size_t a = 0; a < rows.size(); ++a)
      for (size_t b = a + 1; b < rows.size(); ++b) nz[rows[b]][rows[a]] = true;
  }
  std::set<entry> out;
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j < i; ++j)
      if (nz[i][j]) out.insert({i, j});
  return out;
}

// What the reference gives per effect: the coefficients (full rank the
// expansion matrix, natural order; principal components the loadings in
// pivot order) and the new parameters.
struct PxRef {
  std::vector<Dense> coef;
  std::vector<std::vector<double>> params;
};

class PxTest : public TvnTest {
 protected:
  // ------------------------------------------------------------- the model
  void setup(const PxModel& m, bool principal) {
    m_ = m;
    pc_ = principal;
    const int32_t nq = m.nq, K = static_cast<int32_t>(m.eff.size());
    auto& n = numbers;
    n.nq = nq;
    n.krand = K;
    n.mfit = nq;
    for (const auto& e : m.eff) n.mfit = std::max(n.mfit, e.k);
    n.nfix.alloc(nq);
    n.nfix.fill(1);
    n.ncov.alloc(nq);
    n.ncov.fill(0);
    n.lim1 = 0;
    auto& md = model;
    md.kkfit.alloc_b(Bounds{0, K});
    md.krfit.alloc_b(Bounds{0, K});
    md.kkfit(0) = md.krfit(0) = nq;
    md.diagonal.alloc_b(Bounds{0, K});
    md.kovrnd.alloc(std::max(K, 1));
    md.mean.alloc(nq);
    levels.rn_nlev.alloc(std::max(K, 1));
    levels.fx_nlev.alloc(1, nq);
    mudmap.fx_start.alloc(1, nq);
    mudmap.cv_start.alloc(1, nq);
    mudmap.rn_start.alloc(std::max(K, 1));
    mmequations.neq_mean.alloc(nq);
    options.pxem = true;
    options.principal = principal;
    options.nologdiags = true;

    // old numbering: herds of each trait, then the random effects with
    // krfit (factorised) or kkfit (full-rank system) equations per level
    int32_t e = 0;
    for (int32_t t = 1; t <= nq; ++t) {
      mudmap.fx_start(1, t) = e;
      levels.fx_nlev(1, t) = m.nherd[t - 1];
      e += m.nherd[t - 1];
    }
    nfixed_ = e;
    int32_t e2 = e;
    auto& px = pxempc;
    px.rn_start2.alloc(std::max(K, 1));
    px.fx_start2 = mudmap.fx_start;
    px.cv_start2 = mudmap.cv_start;
    px.neq_mean2.alloc(nq);
    for (int32_t i = 1; i <= K; ++i) {
      const PxEffect& f = m.eff[i - 1];
      md.kkfit(i) = f.k;
      md.krfit(i) = principal ? f.r : f.k;
      md.kovrnd(i) = f.kov;
      levels.rn_nlev(i) = f.nlev;
      mudmap.rn_start(i) = e;
      e += f.nlev * md.krfit(i);
      px.rn_start2(i) = e2;
      e2 += f.nlev * f.k;
    }
    nold_ = e;
    nfull_ = e2;
    n.nsrow = nold_ + 1;
    px.nsrow2 = principal ? nfull_ : n.nsrow;
    // new order: the odd equations descending, then the even ones ascending
    orders.ieqnew.alloc(nold_);
    int32_t next = 0;
    for (int32_t o = nold_ % 2 == 1 ? nold_ : nold_ - 1; o >= 1; o -= 2) orders.ieqnew(o) = ++next;
    for (int32_t o = 2; o <= nold_; o += 2) orders.ieqnew(o) = ++next;

    // pivot orders and the parameter vector: residual first, then each effect
    auto& es = estimates;
    es.index.alloc_b(Bounds{1, n.mfit}, Bounds{0, K});
    for (int32_t t = 1; t <= nq; ++t) es.index(t, 0) = t;
    std::vector<double> par(static_cast<size_t>(nq) * (nq + 1) / 2, 7.0);
    es.nnparm.alloc_b(Bounds{0, K});
    es.nnparm(0) = es.nrparm = static_cast<int32_t>(par.size());
    for (int32_t i = 1; i <= K; ++i) {
      const PxEffect& f = m.eff[i - 1];
      for (int32_t t = 1; t <= f.k; ++t) es.index(t, i) = f.index.empty() ? t : f.index[t - 1];
      const size_t before = par.size();
      if (principal) {
        for (int32_t c = 1; c <= f.r; ++c)
          for (int32_t t = c; t <= f.k; ++t) par.push_back(f.load(t, c));
      } else {
        for (int32_t a = 1; a <= f.k; ++a)
          for (int32_t b = a; b <= f.k; ++b) par.push_back(f.sigma(a, b));
      }
      es.nnparm(i) = static_cast<int32_t>(par.size() - before);
    }
    es.nparm = static_cast<int32_t>(par.size());
    es.parvec.alloc(es.nparm);
    es.parnames.alloc(es.nparm);
    es.parlogs.alloc(es.nparm);
    for (int32_t p = 1; p <= es.nparm; ++p) {
      es.parvec(p) = par[p - 1];
      es.parnames(p) = padto("COVS P" + std::to_string(p), 14);
    }
    auto& fx = fixparameters;
    fx.fixcovparm.alloc(es.nparm);
    fx.fixedrand.alloc_b(Bounds{0, K});
    fx.samerand.alloc_b(Bounds{0, K});
    fx.fix_ivarno.alloc_b(Bounds{0, n.mfit}, Bounds{0, K});

    form_equations();
  }

  // Natural-order loadings of principal-component effect i.
  Dense natural_loadings(int32_t i) const {
    const PxEffect& f = m_.eff[i - 1];
    Dense L(f.k, f.r);
    for (int32_t t = 1; t <= f.k; ++t)
      for (int32_t c = 1; c <= f.r; ++c) L(estimates.index(t, i), c) = f.load(t, c);
    return L;
  }

  // Full-rank numbers of the data part (old numbering of a full-rank model,
  // full-rank numbering of a principal-component model).
  int32_t full_fixed(int32_t t, int32_t l) const { return mudmap.fx_start(1, t) + l; }
  int32_t full_random(int32_t i, int32_t l, int32_t s) const {
    return pc_ ? pxempc.rn_start2(i) + (l - 1) * m_.eff[i - 1].k + s
               : mudmap.rn_start(i) + (l - 1) * m_.eff[i - 1].k + s;
  }
  int32_t nnew(int32_t e) const { return orders.ieqnew(e); }

  // W, C, C^-1, the solutions.
  void form_equations() {
    const int32_t nd = pc_ ? nfull_ : nold_;
    // data part over the full-rank numbers (first row and column the observations)
    Dense Wf(nd + 1);
    for (const auto& recs : m_.subjects) {
      const int nr = static_cast<int>(recs.size());
      Dense X(nr, nd + 1), R(nr);
      for (int a = 1; a <= nr; ++a) {
        const PxRec& x = recs[static_cast<size_t>(a - 1)];
        X(a, 1) = x.y;
        X(a, full_fixed(x.t, x.herd) + 1) += 1.0;
        for (const auto& z : x.z) X(a, full_random(z[0], z[1], z[2]) + 1) += 1.0;
        for (int b = 1; b <= nr; ++b) {
          const PxRec& xb = recs[static_cast<size_t>(b - 1)];
          if (a == b || xb.occ == x.occ) R(a, b) = m_.se(x.t, xb.t);
        }
      }
      Wf = Wf + transpose(X) * gauss_jordan_inverse(R) * X;
    }
    Wfull_ = Wf;
    // the factorised equations in the old numbering: T maps them onto the
    // full-rank numbers (the identity of a full-rank model); first row and
    // column the observations
    const int32_t n = nold_;
    Dense T(nd + 1, n + 1);
    T(1, 1) = 1.0;
    for (int32_t f = 1; f <= nfixed_; ++f) T(f + 1, f + 1) = 1.0;
    const int32_t K = numbers.krand;
    for (int32_t i = 1; i <= K; ++i) {
      const PxEffect& f = m_.eff[i - 1];
      const int32_t q = model.krfit(i);
      const Dense L = pc_ ? natural_loadings(i) : Dense{};
      for (int32_t l = 1; l <= f.nlev; ++l)
        for (int32_t s = 1; s <= f.k; ++s)
          for (int32_t c = 1; c <= q; ++c) {
            const double v = pc_ ? L(s, c) : (s == c ? 1.0 : 0.0);
            T(full_random(i, l, s) + 1, mudmap.rn_start(i) + (l - 1) * q + c + 1) = v;
          }
    }
    const Dense Wo = transpose(T) * Wf * T;  // old numbering
    // C in the new order
    C_ = Dense(n);
    Wnew_ = Dense(n);
    rhs_.assign(static_cast<size_t>(n) + 1, 0.0);
    for (int32_t a = 1; a <= n; ++a) {
      const int32_t x = nnew(a);
      rhs_[static_cast<size_t>(x)] = Wo(1, a + 1);
      for (int32_t b = 1; b <= n; ++b) {
        const int32_t y = nnew(b);
        C_(x, y) = Wnew_(x, y) = Wo(a + 1, b + 1);
      }
    }
    for (int32_t i = 1; i <= K; ++i) {
      const PxEffect& f = m_.eff[i - 1];
      const int32_t q = model.krfit(i);
      const Dense Si = pc_ ? Dense::identity(q) : gauss_jordan_inverse(f.sigma);
      for (int32_t l = 1; l <= f.nlev; ++l)
        for (int32_t l2 = 1; l2 <= f.nlev; ++l2) {
          const double a = f.ainv.empty() ? (l == l2 ? 1.0 : 0.0) : f.ainv(l, l2);
          if (a == 0.0) continue;
          for (int32_t c = 1; c <= q; ++c)
            for (int32_t c2 = 1; c2 <= q; ++c2)
              C_(nnew(mudmap.rn_start(i) + (l - 1) * q + c), nnew(mudmap.rn_start(i) + (l2 - 1) * q + c2)) +=
                  a * Si(c, c2);
        }
    }
    Cinv_ = gauss_jordan_inverse(C_);
    u_.assign(static_cast<size_t>(n) + 1, 0.0);
    for (int32_t a = 1; a <= n; ++a)
      for (int32_t b = 1; b <= n; ++b) u_[static_cast<size_t>(a)] += Cinv_(a, b) * rhs_[static_cast<size_t>(b)];
    solutions.solns.alloc_b(Bounds{0, nold_});
    for (int32_t a = 1; a <= n; ++a) solutions.solns(a) = u_[static_cast<size_t>(a)];
  }

  // ------------------------------------------------------------- storage
  // The factor pattern of C augmented by a full right-hand-side row, less
  // the entries dropped; C^-1 within it and the copies of the data part.
  void fill_sparse(factor_t& f, const std::vector<entry>& drop = {}) {
    const int32_t n = nold_, N = numbers.nsrow;
    std::vector<std::vector<bool>> nz(static_cast<size_t>(N) + 1, std::vector<bool>(static_cast<size_t>(N) + 1, false));
    for (int32_t a = 1; a <= n; ++a) {
      nz[N][a] = true;
      for (int32_t b = 1; b < a; ++b) nz[a][b] = C_(a, b) != 0.0;
    }
    std::set<entry> pat = factor_pattern(N, nz);
    for (const auto& d : drop) pat.erase({std::max(d.first, d.second), std::min(d.first, d.second)});
    pattern_of(f, N, pat);
    pattern_ = pat;
    f.fdia.alloc(N);
    f.foff.alloc(std::max<int64_t>(f.maxlnz, 1));
    for (int32_t c = 1; c <= N; ++c) {
      f.dia(c) = c <= n ? Cinv_(c, c) : 0.0;
      f.fdia(c) = c <= n ? Wnew_(c, c) : 0.0;
      int64_t s = f.ixvec2(c);
      for (int64_t p = f.ixvec1(c); p < f.ixvec1(c + 1); ++p, ++s) {
        const int32_t r = f.ixsub(s);
        f.xspars(p) = r <= n ? Cinv_(r, c) : 0.0;
        f.foff(p) = r <= n ? Wnew_(r, c) : rhs_[c];
      }
    }
    // every data-part non-zero lies within the pattern
    for (int32_t a = 1; a <= n; ++a)
      for (int32_t b = 1; b < a; ++b)
        if (Wnew_(a, b) != 0.0) {
          ASSERT_NE(factor_pos(f, a, b), 0) << a << "," << b;
        }
  }
  // Dense storage: C^-1 in the lower triangle, the data part in the strict
  // upper one and zhzdia, its right-hand side in f.fdia.
  void fill_dense(densemme_t& dm, factor_t& f, int32_t order = 0) {
    const int32_t n = nold_, N = std::max(order, numbers.nsrow);
    dm = densemme_t{};
    dm.zhzfull.alloc(N, N);
    dm.zhzdia.alloc(N);
    f = factor_t{};
    f.fdia.alloc(n);
    for (int32_t a = 1; a <= n; ++a) {
      f.fdia(a) = rhs_[a];
      dm.zhzdia(a) = Wnew_(a, a);
      for (int32_t b = 1; b <= a; ++b) dm.zhzfull(a, b) = Cinv_(a, b);
      if (!pc_)
        for (int32_t b = a + 1; b <= n; ++b) dm.zhzfull(a, b) = Wnew_(a, b);
    }
  }
  // The full-rank store of a principal-component model: row lists of the
  // non-zeros of the lower triangle, or the strict upper triangle of dm.
  void fill_full(px_lnklst_t& s, densemme_t* dm) {
    const int32_t nd = nfull_;
    s = px_lnklst_t{};
    s.dense_mme2 = dm != nullptr;
    s.zdia.alloc(nd);
    s.zrhs.alloc(nd);
    for (int32_t a = 1; a <= nd; ++a) {
      s.zdia(a) = wfull(a, a);
      s.zrhs(a) = wfull(0, a);
    }
    if (dm) {
      for (int32_t a = 1; a <= nd; ++a)
        for (int32_t b = a + 1; b <= nd; ++b) dm->zhzfull(a, b) = wfull(a, b);
      return;
    }
    std::vector<int32_t> col;
    std::vector<double> val;
    s.jfirst.alloc(nd + 1);
    for (int32_t a = 1; a <= nd; ++a) {
      s.jfirst(a) = static_cast<int64_t>(col.size()) + 1;
      for (int32_t b = 1; b < a; ++b)
        if (wfull(a, b) != 0.0) {
          col.push_back(b);
          val.push_back(wfull(a, b));
        }
    }
    s.jfirst(nd + 1) = static_cast<int64_t>(col.size()) + 1;
    s.nrczhz = static_cast<int64_t>(col.size());
    s.jvcol.alloc(std::max<int64_t>(s.nrczhz, 1));
    s.zhz.alloc(std::max<int64_t>(s.nrczhz, 1));
    for (size_t p = 0; p < col.size(); ++p) {
      s.jvcol(static_cast<int64_t>(p + 1)) = col[p];
      s.zhz(static_cast<int64_t>(p + 1)) = val[p];
    }
  }

  // The M-step's input from the storage filled: "sparse" or "dense".
  pxinput_t input(const std::string& storage) {
    pxinput_t in;
    in.dense = storage == "dense";
    in.principal = pc_;
    options.dense_mme = in.dense;
    if (in.dense) {
      fill_dense(dm_, f_, pc_ ? nfull_ : 0);
    } else {
      fill_sparse(f_);
    }
    if (in.dense) pattern_.clear();
    if (pc_) fill_full(full_, in.dense ? &dm_ : nullptr);
    in.sp = &f_;
    in.dm = &dm_;
    in.full = &full_;
    in.solns = &solutions.solns;
    in.nsrow = numbers.nsrow;
    in.ndata = pc_ ? nfull_ : numbers.nsrow;
    return in;
  }

  // ----------------------------------------------------------- reference
  int32_t d_of(int32_t i, int32_t l, int32_t t) const {
    if (pc_) return full_random(i, l, estimates.index(t, i));
    return nnew(full_random(i, l, t));
  }
  int32_t e_of(int32_t i, int32_t l, int32_t c) const {
    return nnew(mudmap.rn_start(i) + (l - 1) * model.krfit(i) + c);
  }
  double W(int32_t a, int32_t b) const { return pc_ ? wfull(a, b) : Wnew_(a, b); }
  double y(int32_t a) const { return pc_ ? wfull(0, a) : rhs_[a]; }
  // u u' + C^-1, the inverse only where the storage holds it: in sparse
  // storage within the factor pattern (a missing element is noted)
  double M(int32_t g, int32_t h) const {
    if (g < 1 || h < 1) return 0.0;
    if (!pattern_.empty() && g != h && !pattern_.count({std::max(g, h), std::min(g, h)})) {
      missing_ = true;
      return u_[g] * u_[h];
    }
    return u_[g] * u_[h] + Cinv_(g, h);
  }
  // The fixed equations: (data-part number, factorised number).
  std::vector<std::pair<int32_t, int32_t>> fixed_eqs() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t f = 1; f <= nfixed_; ++f) out.push_back({pc_ ? f : nnew(f), nnew(f)});
    return out;
  }
  // (1/L) sum A^-1(l,l') [u u' + C^-1] over the components of effect i:
  // quadratic and trace parts apart.
  std::pair<Dense, Dense> var_terms(int32_t i) const {
    const PxEffect& f = m_.eff[i - 1];
    const int32_t q = model.krfit(i);
    Dense Q(q), T(q);
    for (int32_t l = 1; l <= f.nlev; ++l)
      for (int32_t l2 = 1; l2 <= f.nlev; ++l2) {
        const double a = f.ainv.empty() ? (l == l2 ? 1.0 : 0.0) : f.ainv(l, l2);
        for (int32_t c = 1; c <= q; ++c)
          for (int32_t c2 = 1; c2 <= q; ++c2) {
            const int32_t g = e_of(i, l, c), h = e_of(i, l2, c2);
            Q(c, c2) += a * u_[g] * u_[h];
            T(c, c2) += a * Cinv_(g, h);
          }
      }
    return {Q, T};
  }
  Dense var_u(int32_t i) const {
    auto [Q, T] = var_terms(i);
    for (int a = 1; a <= Q.rows(); ++a)
      for (int b = 1; b <= Q.rows(); ++b) Q(a, b) = (Q(a, b) + T(a, b)) / m_.eff[i - 1].nlev;
    return Q;
  }
  // S1, S2 of the joint M-step.
  void var_arrays(Mat<double>& S1, Mat<double>& S2) const {
    const int32_t mf = numbers.mfit, K = numbers.krand;
    S1.alloc(mf * (mf + 1) / 2, K);
    S2.alloc(mf * (mf + 1) / 2, K);
    for (int32_t i = 1; i <= K; ++i) {
      const auto [Q, T] = var_terms(i);
      const int32_t q = Q.rows();
      for (int32_t a = 1; a <= q; ++a)
        for (int32_t b = a; b <= q; ++b) {
          S1(ihmssf(a, b, q), i) = Q(a, b);
          S2(ihmssf(a, b, q), i) = T(a, b);
        }
    }
  }

  // The coefficients of effect i: (t, c), full rank every pair,
  // principal components the lower trapezoid.
  std::vector<std::pair<int32_t, int32_t>> coefs_of(int32_t i) const {
    std::vector<std::pair<int32_t, int32_t>> out;
    const int32_t k = model.kkfit(i), r = model.krfit(i);
    for (int32_t t = 1; t <= k; ++t)
      for (int32_t c = 1; c <= r; ++c)
        if (!pc_ || t >= c) out.push_back({t, c});
    return out;
  }
  // Current coefficients of an effect held: identity or its loadings.
  double held(int32_t i, int32_t t, int32_t c) const {
    return pc_ ? m_.eff[i - 1].load(t, c) : (t == c ? 1.0 : 0.0);
  }

  // The regression over the effects in est, every pair of levels and every
  // fixed equation; with joint the other effects enter at their current
  // coefficients, else not at all. Then the new matrices and parameters.
  PxRef reference(const std::vector<int32_t>& est, bool joint, bool emonly = false) const {
    struct Co {
      int32_t i, t, c;
    };
    std::vector<Co> co, held_co;
    missing_ = false;
    for (int32_t i = 1; i <= numbers.krand; ++i) {
      const bool in = std::find(est.begin(), est.end(), i) != est.end();
      if (!in && !joint) continue;
      for (auto [t, c] : coefs_of(i)) (in ? co : held_co).push_back({i, t, c});
    }
    const auto cross = [&](const Co& a, const Co& b) {
      double s = 0.0;
      for (int32_t l = 1; l <= m_.eff[a.i - 1].nlev; ++l)
        for (int32_t l2 = 1; l2 <= m_.eff[b.i - 1].nlev; ++l2) {
          const double w = W(d_of(a.i, l, a.t), d_of(b.i, l2, b.t));
          if (w != 0.0) s += w * M(e_of(a.i, l, a.c), e_of(b.i, l2, b.c));
        }
      return s;
    };
    const size_t n = co.size();
    Dense L(static_cast<int>(n));
    std::vector<double> R(n, 0.0);
    for (size_t a = 0; a < n; ++a) {
      const Co& A = co[a];
      for (size_t b = 0; b < n; ++b) L(a + 1, b + 1) = cross(A, co[b]);
      for (int32_t l = 1; l <= m_.eff[A.i - 1].nlev; ++l) {
        const int32_t d = d_of(A.i, l, A.t), g = e_of(A.i, l, A.c);
        R[a] += y(d) * u_[g];
        for (auto [F2, F] : fixed_eqs())
          if (W(d, F2) != 0.0) R[a] -= W(d, F2) * M(g, F);
      }
      for (const Co& B : held_co) R[a] -= cross(A, B) * held(B.i, B.t, B.c);
    }
    const Dense Li = gauss_jordan_inverse(L);
    std::vector<double> x(n, 0.0);
    for (size_t a = 0; a < n; ++a)
      for (size_t b = 0; b < n; ++b) x[a] += Li(a + 1, b + 1) * R[b];

    PxRef ref;
    ref.coef.resize(static_cast<size_t>(numbers.krand) + 1);
    ref.params.resize(static_cast<size_t>(numbers.krand) + 1);
    for (int32_t i : est) {
      const int32_t k = model.kkfit(i), r = model.krfit(i);
      Dense E(k, r);
      for (size_t a = 0; a < n; ++a)
        if (co[a].i == i) E(co[a].t, co[a].c) = x[a];
      if (emonly && !pc_) E = Dense::identity(k);
      ref.coef[i] = E;
      auto& p = ref.params[i];
      const Dense V = var_u(i);
      if (pc_) {
        // new loadings E chol(V), the rank-r factor of E V E'
        const Dense F = emonly ? E : E * cholesky(V);
        for (int32_t c = 1; c <= r; ++c)
          for (int32_t t = c; t <= k; ++t) p.push_back(F(t, c));
      } else {
        const Dense S = E * V * transpose(E);
        for (int32_t a = 1; a <= k; ++a)
          for (int32_t b = a; b <= k; ++b) p.push_back(S(a, b));
      }
    }
    return ref;
  }

  // Position before the parameters of effect i.
  int32_t first_param(int32_t i) const {
    int32_t p = estimates.nrparm;
    for (int32_t j = 1; j < i; ++j) p += estimates.nnparm(j);
    return p;
  }
  // Root mean squared deviation of the expansion from the identity.
  static double rms_identity(const Dense& E) {
    double d = 0.0;
    for (int a = 1; a <= E.rows(); ++a)
      for (int b = 1; b <= E.cols(); ++b) d += std::pow(E(a, b) - (a == b ? 1.0 : 0.0), 2);
    return std::sqrt(d / static_cast<double>(E.rows() * E.rows()));
  }

  PxModel m_;
  bool pc_ = false;
  int32_t nfixed_ = 0, nold_ = 0, nfull_ = 0;
  // The data part over the full-rank numbers, first row and column the
  // observations (wfull(a, b), 0 the observations); the data part, the
  // coefficient matrix and its inverse in the new order.
  Dense Wfull_, Wnew_, C_, Cinv_;
  double wfull(int32_t a, int32_t b) const { return Wfull_(a + 1, b + 1); }
  std::vector<double> rhs_, u_;
  std::set<entry> pattern_;     // the factor pattern of sparse storage; empty: every element held
  mutable bool missing_ = false;  // the reference needed an element outside it
  factor_t f_;
  densemme_t dm_;
  px_lnklst_t full_;
};

// ---------------------------------------------------------------- models
// Animals 1..6: 1 and 2 founders without records, 3 = 1 x 2, 4 = 1 x ?,
// 5 = 3 x 4, 6 = 3 x 2; records on 3..6.
inline const std::vector<std::pair<int32_t, int32_t>>& six_animals() {
  static const std::vector<std::pair<int32_t, int32_t>> ped = {{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 4}, {3, 2}};
  return ped;
}

// One trait: animal (NRM) and permanent environment (IDE, levels the
// animals with records), repeated records in two herds.
inline PxModel univariate_model() {
  PxModel m;
  m.nq = 1;
  m.nherd = {2};
  m.se = {{5.0}};
  m.eff = {{1, 1, 6, "NRM", {{2.0}}, {}, {}, pedigree_ainv(six_animals())}, {1, 1, 4, "IDE", {{1.2}}, {}, {}, {}}};
  const std::vector<std::vector<std::pair<int32_t, double>>> recs = {
      {{1, 10.1}, {2, 12.3}}, {{1, 9.2}}, {{2, 13.4}, {1, 11.0}, {2, 12.2}}, {{1, 8.7}, {2, 10.5}}};
  for (int32_t s = 0; s < 4; ++s) {
    std::vector<PxRec> v;
    int32_t occ = 0;
    for (auto [h, yv] : recs[s]) v.push_back({1, yv, h, ++occ, {{1, s + 3, 1}, {2, s + 1, 1}}});
    m.subjects.push_back(v);
  }
  return m;
}

// Two traits with correlated residuals: animal and permanent environment,
// both of order 2; some subjects with a second occasion of trait 1.
inline PxModel two_trait_model() {
  PxModel m;
  m.nq = 2;
  m.nherd = {2, 2};
  m.se = {{4.0, 1.0}, {1.0, 3.0}};
  m.eff = {{2, 2, 6, "NRM", {{2.0, 0.6}, {0.6, 1.5}}, {}, {}, pedigree_ainv(six_animals())},
           {2, 2, 4, "IDE", {{1.0, 0.3}, {0.3, 0.8}}, {}, {}, {}}};
  const double y1[4] = {10.2, 9.1, 11.7, 8.4}, y2[4] = {5.5, 6.1, 4.9, 5.8};
  for (int32_t s = 0; s < 4; ++s) {
    const int32_t a = s + 3, pe = s + 1, h = s % 2 + 1;
    std::vector<PxRec> v = {{1, y1[s], h, 1, {{1, a, 1}, {2, pe, 1}}}, {2, y2[s], 3 - h, 1, {{1, a, 2}, {2, pe, 2}}}};
    if (s % 2 == 0) v.push_back({1, y1[s] + 1.3, 3 - h, 2, {{1, a, 1}, {2, pe, 1}}});
    m.subjects.push_back(v);
  }
  return m;
}

// One trait, direct and maternal effects sharing one matrix of order 2:
// each record links the animal's direct equation with its dam's maternal
// one; a maternal permanent environment on the dams 2 and 3.
inline PxModel direct_maternal_model() {
  PxModel m;
  m.nq = 1;
  m.nherd = {2};
  m.se = {{6.0}};
  m.eff = {{2, 2, 6, "NRM", {{2.0, -0.4}, {-0.4, 1.2}}, {}, {}, pedigree_ainv(six_animals())},
           {1, 1, 2, "IDE", {{0.7}}, {}, {}, {}}};
  // animal, dam (0 unknown), maternal environment level, herd, observation
  const std::vector<std::array<double, 5>> recs = {{3, 2, 1, 1, 10.4}, {4, 0, 0, 2, 9.6}, {5, 3, 2, 1, 11.9},
                                                   {6, 2, 1, 2, 10.8}, {5, 3, 2, 2, 12.5}};
  int32_t occ = 0;
  for (const auto& r : recs) {
    PxRec x{1, r[4], static_cast<int32_t>(r[3]), ++occ, {{1, static_cast<int32_t>(r[0]), 1}}};
    if (r[1] > 0) x.z.push_back({1, static_cast<int32_t>(r[1]), 2});
    if (r[2] > 0) x.z.push_back({2, static_cast<int32_t>(r[2]), 1});
    m.subjects.push_back({x});
  }
  return m;
}

// Three traits, principal components: the animal effect of order 3 fitted
// with rank 2 (pivot order 2, 3, 1), a permanent environment of order 3 at
// full rank.
inline PxModel principal_model() {
  PxModel m;
  m.nq = 3;
  m.nherd = {2, 1, 2};
  m.se = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.8}, {0.5, 0.8, 5.0}};
  PxEffect a{3, 2, 6, "NRM", {}, {{1.4, 0.0}, {0.6, 1.1}, {0.3, 0.5}}, {2, 3, 1}, pedigree_ainv(six_animals())};
  PxEffect p{3, 3, 4, "IDE", {}, cholesky({{1.0, 0.2, 0.1}, {0.2, 0.9, 0.3}, {0.1, 0.3, 1.1}}), {}, {}};
  m.eff = {a, p};
  const double y[4][3] = {{10.2, 5.5, 20.1}, {9.1, 6.1, 18.7}, {11.7, 4.9, 21.5}, {8.4, 5.8, 19.2}};
  for (int32_t s = 0; s < 4; ++s) {
    std::vector<PxRec> v;
    for (int32_t t = 1; t <= 3; ++t) {
      if (s == 1 && t == 2) continue;  // a missing trait
      const int32_t h = t == 2 ? 1 : s % 2 + 1;
      v.push_back({t, y[s][t - 1], h, 1, {{1, s + 3, t}, {2, s + 1, t}}});
    }
    m.subjects.push_back(v);
  }
  return m;
}

}  // namespace tvn::test
