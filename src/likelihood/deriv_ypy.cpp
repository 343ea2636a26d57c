// Derivative of y'Py with respect to every covariance parameter at the
// point of the last factorisation: -e'R^-1 (dR) R^-1 e summed over the
// subjects in one pass over the recoded data, and -u'G^-1 (dG) G^-1 u from
// quadratic forms of the solutions of each random effect.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/passtimes.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/solutions.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "likelihood/deriv.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "recode/recode.h"
#include "relinv/relinv.h"

namespace tvn {

namespace deriv {

namespace {

// trace(D_p W) of the leading r x r block over the non-zero elements of D_p.
double trace_with(const randomvars_t& gv, int32_t p, int32_t r, const std::vector<double>& w) {
  // The trace needs element (c, a) of W, but (a, c) is read instead. That holds only because W is
  // symmetric with both triangles filled.
  double s = 0;
  for (int32_t c = 1; c <= r; ++c)
    for (int32_t a = 1; a <= r; ++a) {
      const double d = gv.td0(a, c, p);
      if (d != 0.0) s += w[static_cast<size_t>(a - 1) + static_cast<size_t>(c - 1) * r] * d;
    }
  return s;
}

// T T' (or its diagonal) against every parameter of the matrix.
void dense_form(const std::vector<double>& T, int32_t r, int32_t nlev, bool diagonal, int32_t o, int32_t np,
                const randomvars_t& gv, Vec<double>& devc) {
  const blas_one_thread one_thread;  // long sums over the levels in one order
  if (diagonal) {
    // With a diagonal matrix only the sums of squares of the rows of T matter. Row j starts at
    // element j - 1 and has stride r, because T is stored level by level.
    for (int32_t j = 1; j <= r; ++j) {
      const int nl = nlev;
      const int inc = r;
      const double w = nlev > 0 ? ddot_(&nl, &T[static_cast<size_t>(j - 1)], &inc, &T[static_cast<size_t>(j - 1)], &inc) : 0.0;
      for (int32_t p = o + 1; p <= o + np; ++p) {
        const double d = gv.td0(j, j, p);
        if (d != 0.0) devc(p) -= w * d;
      }
    }
    return;
  }
  // W stays zero when there are no levels, so devc is then left unchanged.
  std::vector<double> W(static_cast<size_t>(r) * r, 0.0);
  if (nlev > 0) {
    const double a1 = 1.0, b0 = 0.0;
    const int rr = r, nl = nlev;
    dsyrk_("L", "N", &rr, &nl, &a1, T.data(), &rr, &b0, W.data(), &rr, 1, 1);
  }
  // dsyrk_ fills the lower triangle only; it is copied to the upper one because trace_with reads
  // the whole square.
  for (int32_t c = 0; c < r; ++c)
    for (int32_t a = 0; a < c; ++a) W[a + static_cast<size_t>(c) * r] = W[c + static_cast<size_t>(a) * r];
  for (int32_t p = o + 1; p <= o + np; ++p) devc(p) -= trace_with(gv, p, r, W);
}

}  // namespace

// With T = Sigma^-1 U, the quadratic form for parameter p is the sum over elements (a, c) of K^-1
// of z * t_a' D_p t_c. Each branch below either transforms T until K^-1 becomes the identity and
// calls dense_form, or passes the stored elements of K^-1 to element. Results are subtracted from
// devc(o + 1) to devc(o + np).
void uu_quads(int32_t i, int32_t o, const randomvars_t& gv, const solutions_t& sol, const relsources_t& src,
              Vec<double>& devc) {
  const auto& gg = geneticgroups;
  const int32_t r = model.krfit(i), k = model.kkfit(i);
  const int32_t np = estimates.nnparm(i);
  // the group effect of phantom groups: its levels are the animal effect's last
  const bool phantom = gg.ggphantoms && i == gg.krndggrp && gg.gkrand >= 1;
  const int32_t e = phantom ? gg.gkrand : i;
  // a penalised spline: its coefficients stand for the levels, the
  // combinations of covariable and trait for the rows of its matrix
  const bool spline = model.semiprnd.allocated() && i <= model.semiprnd.ubound() && model.semiprnd(i);
  const int32_t nall = levels.rn_nlev(e);
  const int32_t nlev = phantom ? src.ss.nan_type(9) : spline ? semip_coefficients(i) : levels.rn_nlev(i);
  // Offset of the first group level within the animal effect: with 1000 levels and 10 groups l0 is
  // 990, so the groups are levels 991 to 1000.
  const int32_t l0 = phantom ? nall - nlev : 0;
  std::vector<double> U, T;
  alloc_or_stop("all uu", [&] {
    U.assign(static_cast<size_t>(r) * std::max(nlev, 0), 0.0);
    T.assign(static_cast<size_t>(r) * std::max(nlev, 0), 0.0);
  });
  // Equations are spaced by the number fitted for the effect that owns them, which for phantom
  // groups is the animal effect and not i.
  const int32_t re = model.krfit(e);
  // the levels one by one, by the team (each level's values on their own)
  const bool team = !spline && nlev >= 20000 && !omp_in_parallel();
#pragma omp parallel for schedule(static) if (team)
  for (int32_t n = 1; n <= nlev; ++n)
    for (int32_t j = 1; j <= r; ++j) {
      // A coefficient without an equation gets the value zero, so it drops out of the quadratic
      // form.
      const int32_t q = spline ? semip_equation(model.semipno(i), j, n)
                               : orders.ieqnew(mudmap.rn_start(e) + (l0 + n - 1) * re + j);
      U[static_cast<size_t>(j - 1) + static_cast<size_t>(n - 1) * r] = q > 0 ? sol.solns(q) : 0.0;
    }
  // T = Sigma^-1 U
#pragma omp parallel for schedule(static) if (team)
  for (int32_t n = 0; n < nlev; ++n)
    for (int32_t a = 1; a <= r; ++a) {
      double s = 0;
      for (int32_t b = 1; b <= k && b <= r; ++b) s += gv.sigs(a, b, i) * U[static_cast<size_t>(b - 1) + static_cast<size_t>(n) * r];
      T[static_cast<size_t>(a - 1) + static_cast<size_t>(n) * r] = s;
    }
  // Only T is needed from here on, so the memory of U is released before the passes over the
  // relationship matrix.
  std::vector<double>().swap(U);
  const std::string code = phantom ? std::string("IDE") : structure_code(i);
  const bool diagonal = model.diagonal.allocated() && model.diagonal(i);
  // Returns a reference with 1-based row and level, so the pedigree branch below changes T in
  // place.
  const auto Tc = [&](int32_t row, int32_t level) -> double& {
    return T[static_cast<size_t>(row - 1) + static_cast<size_t>(level - 1) * r];
  };
  // each stored element (a, c, z) of K^-1, standing for (a, c) and (c, a)
  const auto element = [&](int32_t a, int32_t c, double z) {
    // An off-diagonal element is used for both orders, a diagonal one once. With r = 1, D = 1, z =
    // -1 and T values 2 and 3 for the two levels, t is 3 * 2 + 2 * 3 = 12 and devc(p) rises by 12.
    if (z == 0.0) return;
    for (int32_t p = o + 1; p <= o + np; ++p) {
      double x = 0;
      for (int32_t l = 1; l <= r; ++l)
        for (int32_t j = 1; j <= r; ++j) {
          const double d = gv.td0(j, l, p);
          if (d == 0.0) continue;
          const double t = a == c ? Tc(l, a) * Tc(j, a) : Tc(l, c) * Tc(j, a) + Tc(l, a) * Tc(j, c);
          x += d == 1.0 ? t : d * t;
        }
      devc(p) -= z * x;
    }
  };
  // the autosomal rules give u'A^-1 u from the parents; a sex-linked
  // inverse takes its stored elements
  const bool mendelian = code == "NRM" && !(gg.ggphantoms && i == gg.gkrand) && !sexlinked_effect(i);
  if (spline) {
    // The determinant is a by-product of running through the elements and is not used here.
    double det = 0;
    semip_elements(i, det, element);
  } else if (code == "IDE") {
    dense_form(T, r, nlev, diagonal, o, np, gv, devc);
  } else if (mendelian) {
    const int32_t ped = src.ped.iranno(i);
    const double f2 = options.siremodel ? 0.25 : 0.5;
    // A^-1 factors into parent deviations with a diagonal weight per level. Running from the last
    // level down lets a progeny read the untouched values of parents with lower numbers; running
    // upward would subtract deviations instead. With own value 5 and parents 4 and 2, the level
    // becomes 5 - 2 - 1 = 2. An unknown parent subtracts nothing.
    for (int32_t a = nlev; a >= 1; --a) {
      const int32_t s = src.ped.jdwec(a, ped), d = src.ped.kdwec(a, ped);
      for (int32_t j = 1; j <= r; ++j) {
        if (s > 0) Tc(j, a) -= 0.5 * Tc(j, s);
        if (d > 0) Tc(j, a) -= f2 * Tc(j, d);
      }
    }
    std::vector<double> delta(static_cast<size_t>(nlev) + 1, 0.0);
    // The diagonal weights come from memory when the matrix is held there, otherwise from the
    // first record of the effect's file. The record length is checked before any value is taken
    // from it.
    if (src.gin.nrmcore.allocated() && src.gin.nrmcore(i)) {
      for (int32_t a = 1; a <= nlev; ++a) delta[a] = src.nrm.cor_nrmdia(a, ped);
    } else {
      RecReader rd;
      int32_t iped = ped, nnrm = 0;
      double detl = 0;
      open_nrm44(rd, i, iped, nnrm, detl, false);
      if (!rd.next() || rd.left() < static_cast<size_t>(nlev) * sizeof(double)) {
        errl(1, ff("***** ERROR : Reading file \"", rd.name(), "\""));
        errl(2, ff("      its diagonal record holds fewer than the", nlev, " values of the effect's levels"));
        write_errlines(1, 2, true);
      }
      for (int32_t a = 1; a <= nlev; ++a) delta[a] = rd.get<double>();
      rd.close();
    }
#pragma omp parallel for schedule(static) if (team)
    for (int32_t a = 1; a <= nlev; ++a) {
      if (delta[a] == 1.0) continue;
      // Scaling by the square root puts the weight into T T': with delta 4 and value 3, (2 * 3)^2
      // = 36 = 4 * 9. A level with delta 0 contributes nothing.
      const double w = delta[a] == 0.0 ? 0.0 : std::sqrt(delta[a]);
      for (int32_t j = 1; j <= r; ++j) Tc(j, a) *= w;
    }
    dense_form(T, r, nlev, diagonal, o, np, gv, devc);
  } else if (code == "NRM" || code == "SEX") {
    nrm44(i, src, element);
  } else if (code == "HIN") {
    // The two passes supply separate sets of elements of one inverse. As element only accumulates
    // into devc, their contributions add up.
    nrm44(i, src, element);
    hinv47(i, src, element);
  } else if (code == "GIN") {
    gin45(i, src, element);
  }
}

// True when the effect is flagged as fixed and entry 0 of its index list is negative. The bounds
// are tested before fixedrand(v) is read, so an effect number outside the array gives false.
bool fixed_whole(int32_t v) {
  const auto& fp = fixparameters;
  return fp.fixedrand.allocated() && v >= fp.fixedrand.lbound() && v <= fp.fixedrand.ubound() &&
         fp.fixedrand(v) && fp.fix_ivarno.allocated() && fp.fix_ivarno(0, v) < 0;
}

// Same pattern for effects whose matrix is shared, and only while allsame is set; der1_ypy skips
// the quadratic forms of such effects.
bool shared_whole(int32_t v) {
  const auto& fp = fixparameters;
  return estimates.allsame && fp.samerand.allocated() && v >= fp.samerand.lbound() &&
         v <= fp.samerand.ubound() && fp.samerand(v) && fp.same_ivarno.allocated() && fp.same_ivarno(0, v) < 0;
}

}  // namespace deriv

// Adds to devc without clearing it, so its starting values carry through to the result. In the
// serial pass the record buffers are overwritten subject by subject, and yvec ends up holding
// residuals.
void der1_ypy(likectx_t& c) {
  auto& d = datavecs;
  auto& dv = c.dv;
  auto& devc = c.dr.devc;
  const int32_t type = model.anal_type;
  const int32_t nrd = estimates.nrdend;
  std::vector<double> t(static_cast<size_t>(std::max(numbers.mobs, 1)) + 1);
  std::optional<pass_timer> data(pass_id::data_ypy);
  // -e'R^-1 (dR) R^-1 e = e' (dR^-1) e of one subject for every residual parameter
  const auto residual_terms = [&](const datavecs_t& s, residualvars_t& rv, ddvecs_t& w, auto&& add) {
    const int32_t n = s.nobs;
    for (int32_t r = 1; r <= nrd; ++r) {
      int32_t status = 0;
      // Loads the derivative of R^-1 for parameter r, in one of three storage forms, into w.
      // Status 2 stops the run; any other non-zero status means the parameter is passed over for
      // this subject.
      get_rinv_muv(r, s.icombi, n, status, rv, w);
      if (status == 2) stop_tag("der1_ypy: residual matrix");
      if (status != 0) continue;
      // The derivative must carry the same weights as the residuals it is multiplied with.
      if (options.weighted) weigh_rinv_derivative(w);
      double sum = 0;
      if (w.rdiag) {
        for (int32_t i = 1; i <= n; ++i) sum += s.yvec(i) * w.zdia(i) * s.yvec(i);
      } else if (w.rblock) {
        for (int32_t i = 1; i <= n; ++i)
          block_column(w, w.zblk, i, [&](int32_t j, double z) { sum += s.yvec(j) * z * s.yvec(i); });
      } else {
        rv.zigdiag = false;
        for (int32_t i = 1; i <= n; ++i)
          for (int32_t j = 1; j <= n; ++j)
            if (w.llzig(j, i)) sum += s.yvec(j) * w.zig(j, i) * s.yvec(i);
      }
      add(devc(r), sum);
    }
  };
  const bool tiled = (type == 1 || type == 2) && mme::tiled_subjects();
  if (tiled) {
    // Each thread works on its own buffers, while sums bound for the shared devc go through adds
    // instead of being written directly.
    auto ws = mme::subject_workers(dv, c.rv, false);
    mme::subject_tiles([&](datavecs_t& s, int32_t, int thr, ordered_adds& adds) {
      auto& w = ws[static_cast<size_t>(thr)];
      mme::worker_dvec(w, c.gv, s);
      calc_residuals(false, w.dv, c.sol.solns, s);
      residual_terms(s, w.rv, w.dv, [&](double& at, double v) { adds.add(at, v); });
      return 0;
    });
  }
  // The serial pass makes no iteration when the tiles have already covered the subjects; otherwise
  // they would be counted twice.
  for (int32_t q = 1; q <= numbers.nsubject && !tiled; ++q) {
    get_recdata(q, 52, 53);
    if (type == 1 || type == 2) get_dvec_muv(0, d.icombi, dv, c.gv);
    else if (type == 3 || type == 4) get_dvec_rreg(options.principal, dv, c.gv);
    else stop_tag("error avinfo");
    // Scaling has to come before the residuals are formed, because calc_residuals replaces the
    // observations in yvec.
    if (options.weighted) scale_obs(0, q, dv);
    calc_residuals(false, dv, c.sol.solns);
    const int32_t n = d.nobs;
    if (options.randreg) {
      bool skip = false;
      // Here t = R^-1 e is formed once per subject, then t' (dR) t is subtracted for each
      // parameter. The other branch works with the derivative of R^-1, which already carries the
      // minus sign, and therefore adds.
      get_rinv_rreg(q, 0, false, true, false, skip, c.rv, dv);
      // The off-diagonal case accumulates into t, so values of the previous subject must be
      // cleared first.
      std::fill(t.begin(), t.end(), 0.0);
      if (c.rv.zigdiag) {
        for (int32_t i = 1; i <= n; ++i) t[i] = dv.zig(i, i) * d.yvec(i);
      } else {
        for (int32_t i = 1; i <= n; ++i)
          for (int32_t j = 1; j <= n; ++j)
            if (dv.llzig(j, i)) t[j] += dv.zig(j, i) * d.yvec(i);
      }
      for (int32_t r = 1; r <= nrd; ++r) {
        get_rinv_rreg(q, r, false, false, true, skip, c.rv, dv);
        if (skip) continue;
        double s = 0;
        for (int32_t i = 1; i <= n; ++i)
          for (int32_t j = 1; j <= n; ++j) s += t[j] * dv.rdrr(j, i) * t[i];
        devc(r) -= s;
      }
    } else {
      residual_terms(d, c.rv, dv, [](double& at, double v) { at += v; });
    }
  }
  // Ends the timing of the data pass before that of the random effects starts.
  data.reset();
  const pass_timer random(pass_id::ypy_random);
  int32_t o = estimates.ngdstrt;
    for (int32_t i = 1; i <= numbers.krand; ++i) {
    const int32_t np = estimates.nnparm(i);
    // For principal components the random part is taken from devcc, which must have been filled
    // before this call.
    if (options.principal) {
      for (int32_t p = o + 1; p <= o + np; ++p) devc(p) += c.dr.devcc(p);
    } else if (!deriv::shared_whole(i)) {
      deriv::uu_quads(i, o, c.gv, c.sol, c.src, devc);
    }
    // The offset advances for skipped effects too, or later effects would write to the wrong
    // parameters. Starting at 0 with 3 and 6 parameters, the effects use 1 to 3 and 4 to 9.
    o += np;
  }
}

void der1_ypy() {
  likectx_t c = analysis_likectx();
  der1_ypy(c);
}

}  // namespace tvn
