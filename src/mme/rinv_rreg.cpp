// Residual covariance matrix of one subject of a random regression
// analysis, built record by record from the residual matrices of the steps
// of the control variable: its inverse and log determinant, and its
// derivatives with respect to one residual parameter.
#include <cmath>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/param.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"

namespace tvn {

namespace {

[[noreturn]] void fatal(int last) {
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

// dR(s)(a, b)/dtheta_k for the residual matrix of step s, or 0 when
// parameter k is not one of that step's.
struct deriv_t {
  bool on = false;
  int32_t step = 0, row = 0, col = 0;
  int32_t within = 0;  // number of the parameter among those of its step
  bool chol = false;

  explicit deriv_t(int32_t k) {
    if (k <= 0) return;
    const auto& e = estimates;
    on = e.iparnos(1, k) == 0;
    row = e.iparnos(2, k);
    col = e.iparnos(3, k);
    step = e.iparnos(4, k);
    const std::string_view form = rtrim_view(e.para_form(0));
    if (form == "Cholesky") chol = true;
    else if (form != "Variance" && form != "Original") stop_tag("not impl222");
    for (int32_t p = 1; p <= k; ++p)
      if (e.iparnos(1, p) == 0 && e.iparnos(4, p) == step) ++within;
  }
  double value(int32_t a, int32_t b, int32_t s, const residualvars_t& rv) const {
    if (!on || s != step) return 0.0;
    // a parameter of the factor moves every element of its step's matrix
    if (chol) return rv.qqemat(a, b, within, s);
    return (a == row && b == col) || (a == col && b == row) ? 1.0 : 0.0;
  }
};

}  // namespace

void get_rinv_rreg(int32_t isubj, int32_t k, bool dinv, bool build, bool pattern, bool& nodep,
                   residualvars_t& rv, ddvecs_t& dv) {
  const auto& d = datavecs;
  const int32_t n = d.nobs, nq = numbers.nq;
  rv.zigdiag = false;
  nodep = false;
  mme::ensure_scratch(dv);
  mme::fit_subject(dv, n, isubj);
  const std::string_view kind = rtrim_view(model.rr_resvar);
  const bool hom = kind == "HOM";
  if (!hom && kind != "HET" && kind != "IND") stop_tag("FUN not yet");
  const deriv_t par(k);
  const int32_t cres = model.kkmeta(0);
  const auto trait = [&](int32_t i) { return nq == 1 ? 1 : d.ynq(i); };
  const auto level = [&](int32_t i) { return d.imeta(cres, i); };
  const auto step_of = [&](int32_t v) { return hom ? 1 : model.me_runno(v); };
  const auto ev = [&](int32_t a, int32_t b, int32_t s) { return rv.eevec(ihmssf(a, b, nq), s); };

  // R row by row of its upper triangle, and the derivative pattern D
  double* R = dv.rhalf.data();
  Mat<double>& D = dv.ww1;
  if (k > 0)
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) D(i, j) = 0.0;
  bool anyd = false, offdiag = false;
  int32_t pos = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t ti = trait(i), vi = level(i), si = step_of(vi);
    for (int32_t j = i; j <= n; ++j) {
      const int32_t tj = trait(j), vj = level(j);
      double r = 0.0;
      bool linked = true;  // the element depends on the step's matrix
      if (j == i) {
        r = ev(ti, ti, si);
      } else if (vi != vj) {
        linked = false;
      } else if (ti != tj) {
        r = ev(ti, tj, si);
      } else if (rv.repeat_rr0) {
        linked = false;
      } else {
        r = ev(ti, ti, si);
        if (build)
          screen() << ff("found records for the same trait &") << '\n'
                   << ff("the same value of RRC variable ") << '\n'
                   << ff(" ... this may result in a residual ") << '\n'
                   << ff("     covariance matrix of reduced rank!") << '\n';
      }
      if (build) {
        R[pos++] = r;
        if (j != i && r != 0.0) offdiag = true;
      }
      if (k > 0 && linked) {
        const double v = par.value(ti, tj, si, rv);
        if (v != 0.0) {
          D(i, j) = D(j, i) = v;
          anyd = true;
        }
      }
    }
  }

  if (build) {
    rv.zigdiag = rv.zzzdiag = !offdiag;
    double logdet = 0;
    // relative to the scale of each record's trait
    std::vector<double> scale(static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) scale[i - 1] = row_scale(0, trait(i));
    if (rv.zigdiag) {
      for (int32_t i = 1; i <= n; ++i) {
        double& v = R[ihmii(i, n) - 1];
        if (v < numbers.zero * scale[i - 1]) {
          errl(1, "Residual covariance essentially zero !");
          errl(2, ff("Individual no.      =", isubj));
          fatal(2);
        }
        logdet += std::log(v);
        v = 1.0 / v;
      }
    } else {
      int32_t rank = 0;
      scaled_djvxhf(R, logdet, numbers.zero, rank, n, scale.data());
      if (rank < n) {
        errl(1, "Residual covariance matrix not of full rank !");
        errl(2, ff("   Individual no.      =", isubj));
        errl(3, ff("   No. of observations =", n));
        errl(4, ff("   Rank found          =", rank));
        int last = 4;
        if (nq == 1) {
          errl(5, " ... this could be due to different records ");
          errl(6, "     with the same value for \"time\" ...    ");
          last = 6;
        }
        fatal(last);
      }
    }
    // (the adjacency pass, before the likelihood arrays, keeps no log determinant)
    if (k == 0 && rv.detres.allocated()) rv.detres(1) += logdet;
    if (n > 65535) {
      errl(1, "Routine \"HALF2FULL\": dimension too large for integer*4 adressing");
      errl(2, ff("    n = ", n, " limit is", 65535));
      fatal(2);
    }
    mme::clear_zig(dv, n);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) dv.zig(i, j) = dv.zig(j, i) = R[ihmssf(i, j, n) - 1];
    mme::flag_zig(dv, n);
  }
  if (k <= 0) return;

  if (!anyd) {
    nodep = true;
    return;
  }
  mme::clear_lead(dv.rdrr, dv.nrdrr, n, 0.0);
  if (pattern) {
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) dv.rdrr(i, j) = D(i, j);
    return;
  }
  // rdrr = R^-1 D, column j of D taking the columns of R^-1 it points to
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      const double v = D(i, j);
      if (v == 0.0) continue;
      if (rv.zigdiag) {
        dv.rdrr(i, j) = dv.zig(i, i) * v;
        continue;
      }
      for (int32_t l = 1; l <= n; ++l) {
        if (!dv.llzig(l, i)) continue;
        dv.rdrr(l, j) += v == 1.0 ? dv.zig(l, i) : dv.zig(l, i) * v;
      }
    }
  if (!dinv) {
    double tr = 0;
    for (int32_t i = 1; i <= n; ++i) tr += dv.rdrr(i, i);
    rv.trres1(k, 1) += tr;
    rv.zigdiag = rv.zzzdiag = false;
    return;
  }
  // zig = -(R^-1 D) R^-1, one triangle formed and mirrored
  Mat<double>& W = dv.ww2;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) {
      double s = 0;
      for (int32_t l = 1; l <= n; ++l) {
        const double a = dv.rdrr(i, l);
        if (a != 0.0 && dv.llzig(l, j)) s += a * dv.zig(l, j);
      }
      W(i, j) = s;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= j; ++i) dv.zig(i, j) = dv.zig(j, i) = -W(i, j);
  rv.zigdiag = false;
  mme::flag_zig(dv, n);
}

void get_rinv_rreg(int32_t isubj, int32_t k, bool dinv, bool build, bool pattern, bool& nodep) {
  get_rinv_rreg(isubj, k, dinv, build, pattern, nodep, residualvars, ddvecs);
}

}  // namespace tvn
