#include "estimation/newton.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/aireml_terms.h"
#include "common/derivs.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "covariance/param.h"
#include "estimation/iterlog.h"
#include "estimation/likefns.h"

namespace tvn {

namespace newton_detail {

double set_tau(double lmax, double lmin) {
  const double s = std::sqrt(numbers.zero);
  double t = lmax > 16000 ? 0.08 * s * lmax * (1 - std::max(0.2, 1 / (lmax * 6.666666666666667e-05)))
                          : 0.1 * s * lmax;
  t *= 0.44;
  if (lmin > 1) t = lmax / lmin < 90000 ? 0 : 0.05 * t;
  t = std::max(0.001, t);
  double tau = t > lmin ? t : 0;
  if (options.details) screen() << ff("set_tau", lmax, lmin, tau, maximise.ff_aimfact) << '\n';
  if (maximise.aim_factor) tau *= maximise.ff_aimfact;
  return tau;
}

void get_hessian() { get_hessian(estimates, derivs); }

void get_hessian(const estimates_t& e, derivs_t& d) {
  const int32_t np = e.nparm, n2 = d.nparm2;
  // in the units of the parameters (param_scale): the modification of the
  // matrix and its limits do not depend on the unit of a trait
  std::vector<double> u(static_cast<size_t>(np) + 1);
  std::vector<bool> pin(static_cast<size_t>(np) + 1);
  for (int32_t i = 1; i <= np; ++i) {
    u[i] = param_scale(i);
    pin[i] = pinned_at_floor(i, e.parvec(i), d.der1(i));
  }
  // a parameter held at its floor takes no step: its row of the system is
  // that of the identity, the others solve the system without it
  auto h = [&](int32_t i, int32_t j) {
    if (pin[i] || pin[j]) return i == j ? 1.0 : 0.0;
    return d.der2(ihmssf(i, j, np)) * u[i] * u[j];
  };
  auto g = [&](int32_t i) { return pin[i] ? 0.0 : d.der1(i) * u[i]; };
  if (n2 == np) {
    for (int32_t i = 1; i <= np; ++i)
      for (int32_t j = i; j <= np; ++j) d.hess(ihmssf(i, j, np)) = h(i, j);
    for (int32_t i = 1; i <= np; ++i) d.grad(i) = g(i);
    return;
  }
  for (int32_t i = 1; i <= np; ++i) {
    if (d.fixpar(i)) continue;
    for (int32_t j = i; j <= np; ++j)
      if (!d.fixpar(j)) d.hess(ihmssf(d.fixpos(i), d.fixpos(j), n2)) = h(i, j);
    d.grad(d.fixpos(i)) = g(i);
  }
}

}  // namespace newton_detail

namespace {

using newton_detail::get_hessian;

[[noreturn]] void bad_mode(int32_t mode) {
  errl(1, ff("Routine \"EZTIMATES\": invalid option for the treatment of the AI matrix", mode));
  errl(2, ff(" ... expected 0 (none), 1 (eigenvalues), 2 (ridge), 3 (modified Cholesky)"));
  errl(3, ff("     or 4 (partial Cholesky)"));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

[[noreturn]] void no_ridge(double tau) {
  errl(1, ff("Routine \"EZTIMATES\": no ridge makes the AI matrix of full rank", tau));
  errl(2, ff(" ... its elements may not be numbers"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// rounds of the ridge before giving up; the ridge at least doubles per round
constexpr int ridge_rounds = 100;

}  // namespace

void eztimates(int32_t nparm, double& tau, double& alpha, double& slope, const Vec<double>& xold,
               Vec<double>& xnew, double& logl, const likefns_t& lf) {
  auto& d = derivs_of(lf);
  auto& e = estimates_of(lf);
  const int32_t mode = maximise.modify_chol;
  if (mode < 0 || mode > 4) bad_mode(mode);
  if (options.details) screen() << ff("start eztimates") << '\n';
  alpha = 1;
  aireml_terms.cut = 1;
  get_hessian(e, d);
  const int32_t n2 = d.nparm2;
  std::vector<double> ev, vv;
  double lmin = 0, lmax = 0;
  // modes 1 and 2 need the eigenvalues (no free parameter stops in eigem);
  // mode 0 takes them for its report and its ridge
  const bool eigen = mode == 1 || mode == 2 || (mode == 0 && n2 >= 1);
  if (eigen) {
    ev.assign(std::max(n2, 1), 0.0);
    vv.assign(static_cast<size_t>(std::max(n2, 1)) * std::max(n2, 1), 0.0);
    double es = 0;
    int32_t ineg = 0;
    eigem(d.hess.data(), ev.data(), numbers.zero, numbers.eigzer, es, n2, vv.data(), n2, ineg);
    lmax = ev[0];
    lmin = ev[n2 - 1];
    if (mode == 0) {
      tau = 0;
    } else {
      tau = newton_detail::set_tau(lmax, lmin);
      if (options.details) {
        screen() << ff("Eigenvalues of \"Hessian\" matrix", n2) << '\n';
        std::string l = " ";
        for (double e : ev) l += ff_item(e);
        screen() << l << '\n' << ff(" tau = ", tau) << '\n';
      }
    }
  } else if (mode == 0) {
    tau = 0;
  }
  if (mode <= 2 && n2 >= 1) {
    if (options.verbose)
      screen() << fformat("(1x,a,2g13.6,1x,a,g12.5)", {"AI matrix: min. & max. eigenvalue", lmin, lmax, "tau =", tau})
               << '\n';
    if (lmin < -100 || tau > 5000) {
      screen() << ff("Average information matrix highly ill-conditioned") << '\n'
               << ff("Min & max eigenvalue =", lmin, lmax, "  factor \"tau\" =", tau) << '\n'
               << ff("  ... this is dubious ... proceed if you must ...") << '\n';
      if (!options.batchrun) programmed_pause();
    }
  }
  if (mode <= 2 && n2 >= 1) {
    if (mode == 1 || (mode == 2 && tau == 0)) {
      // inverse of the matrix with its eigenvalues raised to at least tau
      for (auto& e : ev) e = std::max(e, tau);
      for (int32_t i = 1; i <= n2; ++i)
        for (int32_t j = i; j <= n2; ++j) {
          double z = 0;
          for (int32_t k = 0; k < n2; ++k)
            z += vv[static_cast<size_t>(k) * n2 + i - 1] * vv[static_cast<size_t>(k) * n2 + j - 1] / ev[k];
          d.hess(ihmssf(i, j, n2)) = z;
        }
    } else {
      if (tau > 0 && tau > lmin) {
        tau -= (lmin < 0 ? 1.02 : 0.95) * lmin;
        if (options.details) screen() << ff("tau - modified", lmin, " new tau = ", tau) << '\n';
      }
      for (int round = 1;; ++round) {
        for (int32_t i = 1; i <= n2; ++i) d.hess(ihmii(i, n2)) += tau;
        double logdet = 0;
        int32_t rank = 0;
        djvxhf(d.hess.data(), logdet, numbers.zero, rank, n2, false);
        if (rank >= n2) break;
        if (options.verbose) screen() << ff("AI matrix not of full rank", rank, n2, tau) << '\n';
        if (round == ridge_rounds) no_ridge(tau);
        get_hessian(e, d);
        // at least doubled, so that a zero lowest eigenvalue raises it too
        tau += std::max({5 * std::abs(lmin), tau, 0.001});
      }
    }
  }
  d.newtsteps.fill(0.0);
  if (mode <= 2) {
    for (int32_t i = 1; i <= n2; ++i) {
      double z = 0;
      for (int32_t j = 1; j <= n2; ++j) z += d.hess(ihmssf(i, j, n2)) * d.grad(j);
      d.newtsteps(d.vixpos(i)) = z;
    }
  } else if (mode == 3) {
    tau = 0;
    if (n2 >= 1) eskow_modchol(tau, d);
    if (options.details) screen() << ff("tau =", tau, n2, nparm) << '\n';
  } else {
    tau = 0;
    if (n2 >= 1) forsgren_parchol(tau, d);
  }
  // the step back in the parameters' own units
  for (int32_t i = 1; i <= nparm; ++i) d.newtsteps(i) *= param_scale(i);
  // A factor diagonal on the log scale changes by at most log_step_limit
  // (its variance by a factor 100) in one step: far from the optimum the
  // quadratic model of a log parameter overshoots by orders of magnitude
  // and leaves equations that cannot be factorised. The whole step is
  // shortened, so that it keeps its direction.
  double longest = 0;
  for (int32_t i = 1; i <= nparm; ++i)
    if (e.parlogs.allocated() && i <= e.parlogs.size() && e.parlogs(i))
      longest = std::max(longest, std::fabs(d.newtsteps(i)));
  if (longest > newton_detail::log_step_limit) {
    const double f = newton_detail::log_step_limit / longest;
    if (options.verbose) screen() << ff("Newton step shortened: a log-scale parameter by", longest) << '\n';
    for (auto& v : d.newtsteps) v *= f;
    aireml_terms.cut *= f;
  }
  auto get_slope = [&] {
    double s = 0;
    for (int32_t i = 1; i <= nparm; ++i) s -= d.newtsteps(i) * d.der1(i);
    return s;
  };
  slope = get_slope();
  if (mode <= 2)
    // the predicted change is at most 1e4; an infinite slope leaves at once
    while (slope < -1e4 && std::isfinite(slope)) {
      for (auto& v : d.newtsteps) v *= 0.5;
      aireml_terms.cut *= 0.5;
      slope = get_slope();
    }
  if (!std::isfinite(slope)) {
    aireml_terms.cut = 0;
    screen() << ff("Newton step is not a finite number: AI matrix or gradient invalid") << '\n';
    d.newtsteps.fill(0.0);
    slope = std::numeric_limits<double>::quiet_NaN();
    for (int32_t i = 1; i <= nparm; ++i) xnew(i) = xold(i);
    logl = -1e36;
    return;
  }

  for (int32_t i = 1; i <= nparm; ++i) {
    xnew(i) = alpha * d.newtsteps(i) + xold(i);
    print_estimate_line(i, xold(i), xnew(i));
  }
  if (e.allsame)
    for (int32_t i = 1; i <= nparm; ++i)
      if (e.kparnos(i, 1) > 0) {
        xnew(i) = xnew(e.kparnos(i, 2));
        print_estimate_line(i, xold(i), xnew(i));
      }
  newton_detail::damage_control(xnew);
  if (options.details) {
    screen() << fformat("(1x,a,f8.2)", {"Estimates for \"tau\" =", tau}) << '\n'
             << fformat("(1x,a,f8.2)", {"\"alpha\" =", alpha}) << '\n'
             << fformat("(1x,a,f8.2)", {"\"slope\" =", slope}) << '\n'
             << fformat("(1x,a,f8.2)", {"norm =", aireml_terms.norm}) << '\n';
    for (int32_t i = 1; i <= nparm; ++i) print_estimate_line(i, xold(i), xnew(i));
    screen() << ff("new log L") << '\n';
  }
  double m2 = 0;
  call_loglike(lf, xnew.data(), nparm, m2, logl, 0);
  if (options.verbose)
    screen() << fformat("(a,g12.5,a,g12.5,a,f16.3)", {" Tau =", tau, " Alpha =", alpha, "  log L =", logl}) << '\n';
}

}  // namespace tvn
