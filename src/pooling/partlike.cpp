// -2 log L of pooled covariance matrices given the part estimates: for every
// part and mean-square level of the pseudo pedigree, the expected matrix V
// from the pooled matrices and the observed M from the part's estimates add
// n_p df w_p (log|V| + tr V^-1 M), the -2 log density of a Wishart mean
// square up to constants; with derivatives also d(-2 log L)/dtheta and the
// expected second derivatives tr(V^-1 dV_theta V^-1 dV_phi).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/derivs.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "covariance/param.h"
#include "pooling/poollike.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

template <class T, int R, class... N>
void ensure(Array<T, R>& a, N... n) {
  bool same = a.allocated();
  int d = 0;
  ((same = same && a.lbound(++d) == 1 && a.ubound(d) == n), ...);
  if (!same) alloc_or_stop("alloc der1sig", [&] { a.alloc(n...); });
}

void ensure_sigall(Array<double, 3>& s, int32_t m, int32_t kr) {
  if (s.allocated() && s.ubound(1) == m && s.ubound(2) == m && s.lbound(3) == 0 && s.ubound(3) == kr) return;
  alloc_or_stop("alloc  sigall", [&] { s.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr}); });
}

}  // namespace

poolout_t shared_poolout() {
  return {plpool.sigall, plpool.der1sig, plpool.qqall, plpool.qqall0, derivs.der1, derivs.der2};
}

PartLike::PartLike(plpool_t& pl, const itsum_t& list, poolout_t out) : pl_(pl), list_(list), out_(out) {
  mfit_ = numbers.mfit;
  kr_ = numbers.krand;
  const std::string d = pl.pseudoped.substr(0, 7);
  design_ = d == "pathalf" ? Design::pathalf : d == "fullsib" ? Design::fullsib : Design::family;
  levels_ = design_ == Design::pathalf ? 2 : design_ == Design::fullsib ? 3 : 1;
  ld_ = design_ == Design::family ? std::max(pl.nfam, 1) * mfit_ : mfit_;
  for (int32_t k = 0; k <= kr_; ++k)
    for (int32_t i = part_nparms(k); i > 0; --i) kpar_.push_back(k);
  nparm_ = static_cast<int32_t>(kpar_.size());
  if (design_ == Design::family) members_ = pool_members(pl);

  const size_t mm = static_cast<size_t>(mfit_) * mfit_, ll = static_cast<size_t>(ld_) * ld_;
  alloc_or_stop("alloc partlike", [&] {
    for (auto* v : {&fac_, &rr_, &gg_, &cc_, &dd_}) v->assign(mm, 0.0);
    packed_.assign(ll / 2 + ld_, 0.0);
    prod_.assign(ll, 0.0);
    for (int l = 0; l < 3; ++l) {
      v_[l].assign(ll, 0.0);
      m_[l].assign(ll, 0.0);
      dv_[l].assign(ll, 0.0);
    }
  });
  ensure_sigall(out_.sigall, mfit_, kr_);
}

void PartLike::ensure_derivs() {
  const int32_t np = std::max(nparm_, 1);
  ensure(out_.der1sig, mfit_, mfit_, np);
  // V^-1 dV is kept at the order of the largest part's level matrices
  int32_t most = 1;
  for (int32_t p = 1; p <= list_.nfiles; ++p) most = std::max(most, pl_.itr(0, p));
  const int32_t lq = (design_ == Design::family ? std::max(pl_.nfam, 1) : 1) * most;
  ensure(out_.qqall, lq, lq, np, levels_);
  ensure(out_.qqall0, np);
  ensure(out_.der1, np);
  ensure(out_.der2, np * (np + 1) / 2);
}

double PartLike::weight(int32_t p, double df) const {
  return pl_.itr(0, p) * df * list_.weights(p);
}

// The n x n block of matrix k for part p: the pooled matrix at the part's
// traits (sig), or the part's estimate.
void PartLike::block(double* x, bool sig, int32_t k, int32_t p, int32_t n) const {
  if (k < 0 || k > kr_) return;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i)
      x[(i - 1) + static_cast<size_t>(j - 1) * mfit_] =
          sig ? out_.sigall(pl_.itr(i, p), pl_.itr(j, p), k) : pl_.pcovs(i, j, k, p);
}

void PartLike::get_phsmat(const double* r, const double* g, double* w, double* b) const {
  const int32_t n = mfit_;
  const double fb = pl_.lpro * 0.25;
  for (size_t z = 0; z < static_cast<size_t>(n) * n; ++z) {
    w[z] = r[z] + 0.75 * g[z];
    b[z] = w[z] + fb * g[z];
  }
}

void PartLike::get_hfsmat(const double* r, const double* g, const double* f, double* w, double* d,
                          double* s) const {
  const int32_t n = mfit_;
  const double lp = pl_.lpro;
  const double fs = static_cast<double>(static_cast<int64_t>(pl_.lpro) * pl_.ldam) * 0.25;
  for (size_t z = 0; z < static_cast<size_t>(n) * n; ++z) {
    w[z] = r[z] + 0.5 * g[z];
    d[z] = w[z] + lp * (0.25 * g[z] + f[z]);
    s[z] = d[z] + fs * g[z];
  }
}

// V (sig) or M of a whole pseudo family of part p, order nfam n, leading
// dimension ld_: member blocks (a, b) of c_ab times the block of each matrix
// that takes part.
void PartLike::build_vfam(double* v, bool sig, int32_t p, int32_t n) {
  std::fill(v, v + static_cast<size_t>(ld_) * ld_, 0.0);
  for (const int32_t j : members_) {
    block(rr_.data(), sig, j, p, n);
    add_family(v, j, rr_.data(), n);
  }
}

// Adds to the family matrix v the member blocks (a, b) of c_ab x (n x n, leading
// dimension mfit), c the coefficients of matrix j; zero coefficients skipped.
void PartLike::add_family(double* v, int32_t j, const double* x, int32_t n) const {
  const int32_t nf = pl_.nfam;
  for (int32_t a = 1; a <= nf; ++a)
    for (int32_t b = 1; b <= nf; ++b) {
      const double c = pl_.pseucov(ihmssf(a, b, nf), j);
      if (c == 0.0) continue;
      for (int32_t jj = 1; jj <= n; ++jj)
        for (int32_t ii = 1; ii <= n; ++ii)
          v[((a - 1) * n + ii - 1) + static_cast<size_t>((b - 1) * n + jj - 1) * ld_] +=
              c * x[(ii - 1) + static_cast<size_t>(jj - 1) * mfit_];
    }
}

void PartLike::add_likep(int32_t p, int32_t n, int32_t ld, double& m2logl, double df, double* m, double* v) {
  const double w = weight(p, df);
  auto at = [ld](double* a, int32_t i, int32_t j) -> double& { return a[(i - 1) + static_cast<size_t>(j - 1) * ld]; };
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) packed_[ihmssf(i, j, n) - 1] = at(v, i, j);
  double logdet = 0.0;
  int32_t rank = 0;
  // inverted on the scale of its variances (powers of 4): its pivots are
  // judged alike in any unit of the traits
  const std::vector<double> scale = power4_scales(own_scales(v, n, ld));
  scaled_djvxhf(packed_.data(), logdet, numbers.zero, rank, n, scale.data());
  double t = 0.0;
  if (!pl_.part_derivs) {
    t = trace_ahb(ld, n, packed_.data(), m);
  } else {
    // V^-1 in full and V^-1 M in the places of V and M, for the derivatives
    std::fill(v, v + static_cast<size_t>(ld) * ld, 0.0);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) at(v, i, j) = at(v, j, i) = packed_[ihmssf(i, j, n) - 1];
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) {
        double s = 0.0;
        for (int32_t l = 1; l <= n; ++l) s += at(v, i, l) * at(m, l, j);
        at(prod_.data(), i, j) = s;
      }
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) at(m, i, j) = at(prod_.data(), i, j);
    t = trace(m, ld, n);
  }
  m2logl += w * (t + logdet);
}

void PartLike::add_der1(int32_t p, int32_t n, int32_t ld, int32_t theta, int32_t l, double df,
                        const double* vinvm, const double* vinv, const double* dv) {
  const double w = weight(p, df);
  auto at = [ld](const double* a, int32_t i, int32_t j) { return a[(i - 1) + static_cast<size_t>(j - 1) * ld]; };
  double trq = 0.0, trp = 0.0;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      double s = 0.0;
      for (int32_t c = 1; c <= n; ++c) s += at(vinv, i, c) * at(dv, c, j);
      out_.qqall(i, j, theta, l) = s;
      if (i == j) trq += s;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) trp += out_.qqall(i, j, theta, l) * at(vinvm, j, i);
  out_.der1(theta) += w * (trq - trp);
}

void PartLike::add_der2(int32_t p, int32_t n, int32_t l, double df) {
  const double w = weight(p, df);
  for (int32_t a = 1; a <= nparm_; ++a) {
    if (out_.qqall0(a)) continue;
    for (int32_t b = a; b <= nparm_; ++b) {
      if (out_.qqall0(b)) continue;
      double t = 0.0;
      for (int32_t j = 1; j <= n; ++j)
        for (int32_t i = 1; i <= n; ++i) t += out_.qqall(i, j, a, l) * out_.qqall(j, i, b, l);
      out_.der2(ihmssf(a, b, nparm_)) += w * t;
    }
  }
}

// The derivative terms of part p (n traits), from V^-1 and V^-1 M that
// add_likep left in v_ and m_.
void PartLike::part_derivatives(int32_t p, int32_t n) {
  for (int32_t t = 1; t <= nparm_; ++t) out_.qqall0(t) = true;
  const int32_t order = design_ == Design::family ? pl_.nfam * n : n;
  for (int32_t t = 1; t <= nparm_; ++t) {
    if (!estimated_parameter(t)) continue;
    bool zero = true;
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) {
        const double d = out_.der1sig(pl_.itr(i, p), pl_.itr(j, p), t);
        dd_[(i - 1) + static_cast<size_t>(j - 1) * mfit_] = d;
        zero = zero && d == 0.0;
      }
    if (zero) continue;
    out_.qqall0(t) = false;
    const int32_t k = matrix_of(t);
    if (design_ == Design::family) {
      // matrices outside V have no derivative terms
      std::fill(dv_[0].begin(), dv_[0].end(), 0.0);
      if (std::find(members_.begin(), members_.end(), k) != members_.end()) add_family(dv_[0].data(), k, dd_.data(), n);
    } else {
      // the derivative block in the role of its matrix, zero elsewhere
      std::fill(rr_.begin(), rr_.end(), 0.0);
      std::fill(gg_.begin(), gg_.end(), 0.0);
      std::fill(cc_.begin(), cc_.end(), 0.0);
      if (k == pl_.ires) rr_ = dd_;
      if (k == pl_.igen) gg_ = dd_;
      if (design_ == Design::pathalf) {
        get_phsmat(rr_.data(), gg_.data(), dv_[0].data(), dv_[1].data());
      } else {
        if (pl_.icsq >= 0 && k == pl_.icsq) cc_ = dd_;
        get_hfsmat(rr_.data(), gg_.data(), cc_.data(), dv_[0].data(), dv_[1].data(), dv_[2].data());
      }
    }
    for (int32_t l = 1; l <= levels_; ++l)
      add_der1(p, order, ld_, t, l, level_df(l), m_[l - 1].data(), v_[l - 1].data(), dv_[l - 1].data());
  }
  for (int32_t l = 1; l <= levels_; ++l) add_der2(p, order, l, level_df(l));
}

// Degrees of freedom of level l of the design.
double PartLike::level_df(int32_t l) const {
  if (design_ == Design::family || l == levels_) return pl_.dfb;
  return l == 1 ? pl_.dfw : pl_.dfc;
}

void PartLike::operator()(int32_t nparm, double* x, double& m2logl, double& logl) {
  out_.sigall.fill(0.0);
  estimates.mestep = 1;
  m2logl = 0.0;
  const bool derivs = pl_.part_derivs;
  if (derivs) {
    ensure_derivs();
    out_.der1sig.fill(0.0);
    out_.der1.fill(0.0);
    out_.der2.fill(0.0);
  }
  int32_t pos = 0, counter = 0;
  for (int32_t k = 0; k <= kr_; ++k) {
    bool fail = false;
    part_parvec2covs(x, k, pos, mfit_, &out_.sigall(1, 1, k), fac_.data(), fail);
    if (fail) {
      m2logl = 1.0e36;
      logl = -1.0e36;
      if (derivs) {
        out_.der1.fill(0.0);
        out_.der2.fill(0.0);
      }
      return;
    }
    if (derivs) get_der1sig(k, counter, mfit_, fac_.data(), out_.der1sig);
  }

  for (int32_t p = 1; p <= list_.nfiles; ++p) {
    const int32_t n = pl_.itr(0, p);
    if (design_ == Design::family) {
      build_vfam(v_[0].data(), true, p, n);
      build_vfam(m_[0].data(), false, p, n);
      add_likep(p, pl_.nfam * n, ld_, m2logl, level_df(1), m_[0].data(), v_[0].data());
    } else {
      const bool hfs = design_ == Design::fullsib;
      for (const bool sig : {true, false}) {
        std::fill(rr_.begin(), rr_.end(), 0.0);
        std::fill(gg_.begin(), gg_.end(), 0.0);
        std::fill(cc_.begin(), cc_.end(), 0.0);
        block(rr_.data(), sig, pl_.ires, p, n);
        block(gg_.data(), sig, pl_.igen, p, n);
        auto* lev = sig ? v_ : m_;
        if (!hfs) {
          get_phsmat(rr_.data(), gg_.data(), lev[0].data(), lev[1].data());
        } else {
          if (pl_.icsq >= 0) block(cc_.data(), sig, pl_.icsq, p, n);
          get_hfsmat(rr_.data(), gg_.data(), cc_.data(), lev[0].data(), lev[1].data(), lev[2].data());
        }
      }
      for (int32_t l = 1; l <= levels_; ++l)
        add_likep(p, n, ld_, m2logl, level_df(l), m_[l - 1].data(), v_[l - 1].data());
    }
    if (derivs) part_derivatives(p, n);
  }

  if (options.penalize && !addpen_likep(m2logl, out_.sigall)) {
    m2logl = 1.0e36;
    logl = -1.0e36;
    return;
  }
  logl = -0.5 * m2logl;
  if (logl > estimates.xbest) {
    estimates.xbest = logl;
    if (!estimates.parbest.allocated() || estimates.parbest.size() != nparm)
      alloc_or_stop("alloc parbest", [&] { estimates.parbest.alloc(nparm); });
    std::copy(x, x + nparm, estimates.parbest.data());
    if (options.details) screen() << ff(logl) << '\n';
  }
}

void part_like(int32_t nparm, double* x, double& m2logl, double& logl) {
  PartLike ev(plpool, itsum, shared_poolout());
  ev(nparm, x, m2logl, logl);
}

}  // namespace tvn
