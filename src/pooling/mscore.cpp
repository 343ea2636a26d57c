// The scoring step of the pooling cycle and the projection of a parameter
// vector onto the parameter space.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/derivs.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/param.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

// Eigenvalues on the scale of a matrix's own variances below part_small are
// raised to 1.0005 part_small, or halfway to 1 for a floor close to 1 (a
// raise to 1 or more has no matrix): above the trigger, so that a projected
// matrix passes the next test.
double raised_floor(double small) { return std::min(1.0005 * small, 0.5 * (1.0 + small)); }

bool fixed_zero(int32_t p) {
  const auto& f = residualvars.fixres;
  return f.allocated() && p >= f.lbound() && p <= f.ubound() && bool(f(p));
}

}  // namespace

bool constrain(double* parvec) {
  const int32_t m = numbers.mfit, kr = numbers.krand;
  estimates.mestep = 1;
  bool changed = false;
  int32_t pos = 0;
  std::vector<std::vector<double>> mats(static_cast<size_t>(kr) + 1);
  std::vector<double> fac(static_cast<size_t>(m) * m);
  for (int32_t k = 0; k <= kr; ++k) {
    auto& a = mats[static_cast<size_t>(k)];
    a.assign(static_cast<size_t>(m) * m, 0.0);
    bool fail = false;  // not examined: the matrix is projected whatever it is
    part_parvec2covs(parvec, k, pos, m, a.data(), fac.data(), fail);
    const int32_t n = model.kkfit(k);
    if (n < 1) continue;
    auto A = [&](int32_t i, int32_t j) -> double& { return a[(i - 1) + static_cast<size_t>(j - 1) * m]; };
    // a matrix of rank r has r eigenvalues to keep above the floor
    const bool diag = model.diagonal.allocated() && model.diagonal(k);
    const int32_t r = diag ? n : std::clamp(model.krfit(k), 0, n);
    if (raise_own_eigenvalues(a.data(), n, m, r, plpool.part_small, raised_floor(plpool.part_small))) changed = true;
    if (k == 0)
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = i; j <= n; ++j)
          if (fixed_zero(ihmssf(i, j, n)) && (A(i, j) != 0.0 || std::isnan(A(i, j)))) {
            A(i, j) = A(j, i) = 0.0;
            changed = true;
          }
  }
  if (!changed) return false;
  for (int32_t k = 0; k <= kr; ++k) {
    const int32_t n = model.kkfit(k);
    const auto& a = mats[static_cast<size_t>(k)];
    auto A = [&](int32_t i, int32_t j) { return a[(i - 1) + static_cast<size_t>(j - 1) * m]; };
    int32_t p = 0;
    const bool diag = model.diagonal.allocated() && model.diagonal(k);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= (diag ? i : n); ++j) model.cov(++p, k) = A(i, j);
  }
  part_covs2parvec(parvec);
  return true;
}

void part_mscore(PartLike& ev, int32_t /*loop*/, int32_t maxit, int32_t nparm, double* parvec, double& f,
                 double& logl) {
  auto& d = derivs;
  bool& flag = ev.pool().part_derivs;
  const poolout_t& out = ev.out();
  // without the maps of the free parameters every parameter is free
  const bool all_free = d.nparm2 == nparm || !d.fixpar.allocated();
  const int32_t n2 = all_free ? nparm : d.nparm2;
  std::vector<double> old(static_cast<size_t>(nparm)), trial(static_cast<size_t>(nparm)), s(static_cast<size_t>(n2));
  auto free_pos = [&](int32_t i) { return all_free ? i : d.fixpos(i); };
  auto is_free = [&](int32_t i) { return all_free || !d.fixpar(i); };
  alloc_or_stop("alloc mscore", [&] {
    if (d.grad.size() < n2) d.grad.alloc(std::max(n2, 1));
    if (d.hess.size() < static_cast<int64_t>(n2) * (n2 + 1) / 2) d.hess.alloc(std::max(n2 * (n2 + 1) / 2, 1));
  });

  for (int32_t it = 1; it <= maxit; ++it) {
    flag = true;
    ev(nparm, parvec, f, logl);
    std::copy(parvec, parvec + nparm, old.begin());
    const double fold = f;
    for (int32_t i = 1; i <= nparm; ++i) out.der1(i) *= -0.5;
    for (int64_t i = 1; i <= static_cast<int64_t>(nparm) * (nparm + 1) / 2; ++i) out.der2(i) *= 0.5;
    for (int32_t i = 1; i <= nparm; ++i) {
      if (!is_free(i)) continue;
      d.grad(free_pos(i)) = out.der1(i);
      for (int32_t j = i; j <= nparm; ++j)
        if (is_free(j)) d.hess(ihmssf(free_pos(i), free_pos(j), n2)) = out.der2(ihmssf(i, j, nparm));
    }
    double logdet = 0.0;
    int32_t rank = 0;
    // inverted on the scale of its diagonal (powers of 4), so that no
    // parameter is left out of the step for the unit of its trait
    std::vector<double> hs(static_cast<size_t>(n2));
    for (int32_t a = 1; a <= n2; ++a) {
      const double h = d.hess(ihmssf(a, a, n2));
      hs[static_cast<size_t>(a - 1)] = h > 0.0 ? h : 1.0;
    }
    hs = power4_scales(std::move(hs));
    if (n2 > 0) scaled_djvxhf(d.hess.data(), logdet, numbers.zero, rank, n2, hs.data());
    for (int32_t a = 1; a <= n2; ++a) {
      double z = 0.0;
      for (int32_t b = 1; b <= n2; ++b) z += d.hess(ihmssf(a, b, n2)) * d.grad(b);
      s[static_cast<size_t>(a - 1)] = z;
      if (options.details) {
        const int32_t i = all_free ? a : d.vixpos(a);
        screen() << fformat("(A, I3, 3(A, F12.6))", {"msco", i, " par", old[static_cast<size_t>(i - 1)], " der",
                                                     d.grad(a), " step", z})
                 << '\n';
      }
    }

    // step halving: a trial is projected, then must lower -2 log L
    bool accepted = false;
    double ftrial = 0.0;
    for (double alpha = 1.0; alpha >= 0.002; alpha *= 0.5) {
      for (int32_t i = 1; i <= nparm; ++i)
        trial[static_cast<size_t>(i - 1)] =
            old[static_cast<size_t>(i - 1)] + (is_free(i) ? alpha * s[static_cast<size_t>(free_pos(i) - 1)] : 0.0);
      constrain(trial.data());
      flag = false;
      double lt = 0.0;
      ev(nparm, trial.data(), ftrial, lt);
      if (ftrial < fold) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      std::copy(old.begin(), old.end(), parvec);
      f = fold;
      return;
    }
    std::copy(trial.begin(), trial.end(), parvec);
    f = ftrial;
    logl = -0.5 * f;
    if (options.verbose) screen() << ff("mscore", it, logl) << '\n';
    if (std::abs(f - fold) < 1e-5) return;
  }
}

}  // namespace tvn
