// The average-information matrix from working variables: one pass over the
// recoded data accumulates B'R^-1B and W'R^-1B subject by subject, the
// Cholesky factor of the coefficient matrix then removes the part of the
// fixed and random effects.
#include "likelihood/avinf.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/combinations.h"
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/derivs.h"
#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/keptwork.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/passtimes.h"
#include "common/units.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/socialeffects.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/tiledsum.h"
#include "common/weightedanal.h"
#include "common/zrematrx.h"
#include "likelihood/allocs.h"
#include "likelihood/avinf_internal.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "penalty/penalty.h"
#include "recode/recode.h"

namespace tvn {

namespace average_info_detail {

namespace {

void stop_line(const std::string& text) {
  errl(1, text);
  write_errlines(1, 1, true);
}

// Incidence of position t of record h: 1 when flagged exactly one, the
// design value when flagged non-zero, else 0.
double incidence(const ddvecs_t& dv, int32_t t, int32_t h) {
  if (dv.l1dd(t, h)) return 1.0;
  if (dv.lldd(t, h)) return dv.dd(t, h);
  return 0.0;
}

// Equation (new order) of position t of record h; 0 when there is none.
int32_t equation_of(const datavecs_t& d, int32_t t, int32_t h) {
  const int32_t p = d.ieqnr(t, design_record(h));
  if (p <= 0) return 0;
  const int32_t e = d.jvec(p);
  return e > 0 ? e : 0;
}

bool weighted_design() { return options.weighted && rtrim_view(weightedanal.weigh_type) == "design"; }

bool is_group_effect(int32_t r) {
  return geneticgroups.gengroups && !geneticgroups.ggphantoms && r == geneticgroups.krndggrp;
}

// Sum over m of td(m, c, p) v(m) where the flag is set (m = 1..kk).
double td_column(const randomvars_t& rv, int32_t kk, int32_t c, int32_t p, const double* v) {
  double s = 0.0;
  for (int32_t m = 1; m <= kk; ++m)
    if (rv.lltd(m, c, p)) s += rv.td(m, c, p) * v[m - 1];
  return s;
}

}  // namespace

void chkopts_avinfo() {
  const auto& gg = geneticgroups;
  errl(1, " Calculation of average information: conflicting options");
  const auto check = [](bool cond, const char* text) {
    if (!cond) return;
    errl(2, text);
    errl(3, " Combination not allowed/implemented");
    if (!options.pexil) write_errlines(1, 3, true);
  };
  check(options.principal && gg.gengroups, " Analysis on PC scale for model with explicit genetic groups");
  check(gg.ggphantoms, " Analysis for model with implicit genetic groups");
  check(options.sigam && gg.gengroups, " Analysis for model with direct-maternal covariance + genetic groups");
  check(options.sigam && options.randreg && numbers.nq > 1,
        " Analysis for multivariate RR model with direct-maternal covariance");
  errl(1, "");
}

void set_bmat(avwork_t& w) {
  const auto& e = estimates;
  errorlines.m1 = {numbers.nsrow, e.ngderivs - e.ngdstrt, 0};
  const int32_t dims[2] = {numbers.nsrow, e.ngderivs - e.ngdstrt};
  if (options.details) tvn_tryalloc("bmat", 4, 2, dims);
  w.bmat.clear();
  tvn_noalloc(likealloc::try_alloc(w.bmat, likealloc::ext(numbers.nsrow),
                                   likealloc::range(e.ngdstrt + 1, e.ngderivs)),
              "bmat", 4, 2, dims);
  parallel_zero(w.bmat.data(), w.bmat.size());
  const auto& rv = w.c.gv;
  int32_t p0 = e.ngdstrt;
  for (int32_t r = 1; r <= numbers.krand; ++r) {
    if (r == w.c.rv.krndpeq) continue;
    const int32_t q = model.krfit(r), s = mudmap.rn_start(r);
    // a penalised spline: its coefficients stand for the levels, the
    // equations those of its covariable in each combination (row)
    const bool spline = model.semiprnd.allocated() && model.semiprnd(r);
    const int32_t isp = spline ? model.semipno(r) : 0;
    const int32_t nunits = spline ? semip_coefficients(r) : levels.rn_nlev(r);
    const auto equation = [&](int32_t v, int32_t j) {
      return spline ? semip_equation(isp, j, v) : orders.ieqnew(s + (v - 1) * q + j);
    };
    // the levels one by one, by the team: each writes the rows of its own equations
#pragma omp parallel if (!spline && nunits >= 20000 && !omp_in_parallel())
    {
    std::vector<double> u(static_cast<size_t>(q));
#pragma omp for schedule(static)
    for (int32_t v = 1; v <= nunits; ++v) {
      for (int32_t j = 1; j <= q; ++j) {
        const int32_t eq = equation(v, j);
        u[j - 1] = eq > 0 ? w.c.sol.solns(eq) : 0.0;
      }
      for (int32_t p = p0 + 1; p <= p0 + e.nnparm(r); ++p)
        for (int32_t m = 1; m <= q; ++m) {
          const int32_t eq = equation(v, m);
          if (eq <= 0) continue;
          double t = 0.0;
          for (int32_t j = 1; j <= q; ++j)
            if (rv.td(j, m, p) != 0.0) t += rv.td(j, m, p) * u[j - 1];
          w.bmat(eq, p) = t;
        }
    }
    }
    p0 += e.nnparm(r);
  }
}

void b_matrix_muv(const avwork_t& w, Mat<double>& bsub, const ddvecs_t& dv, const datavecs_t& d, int32_t r,
                  int32_t kk, int32_t q, int32_t& p0) {
  const auto& rv = w.c.gv;
  const int32_t np = estimates.nnparm(r);
  // kept by each thread: the pass calls this for every record and effect
  thread_local std::vector<double> v;
  v.assign(static_cast<size_t>(std::max({kk, q, numbers.mfit, 1})), 0.0);
  for (int32_t h = 1; h <= d.nobs; ++h) {
    const int32_t f = numbers.nq > 1 ? d.ynq(h) : 1;
    const bool group = is_group_effect(r);
    const int32_t l = group ? -99 : model.kranno(r, f);
    const bool pair = model.ksigam(r);
    if (l == 0) {
      if (!pair) continue;
      stop_line("bmat: sigam PC - only implemented for both effects");
    }
    bool done = false;
    if (model.semiprnd.allocated() && model.semiprnd(r)) {
      // the spline's coefficients are the covariable equations of the row:
      // the bmat columns of the effect vanish outside its own equations
      const int32_t mr = design_record(h);
      for (int32_t j = 1; j <= numbers.nfr(f); ++j) {
        const double x = d.xcov(j, mr);
        const int32_t e = x != 0.0 ? orders.ieqnew(d.icov(j, mr)) : 0;
        if (e <= 0) continue;
        for (int32_t p = p0 + 1; p <= p0 + np; ++p) bsub(h, p) += x * w.bmat(e, p);
      }
      done = true;
    } else if (options.superai && pair) {
      const int32_t l2 = model.kranno2(r, f);
      if (l2 == 0) stop_line("bmat2: sigam PC - need both effects fitted");
      // the pair's matrix has rows of its own for the second effect: the
      // first effect's level gives row f, the second effect's level row f+a
      const int32_t a = model.add_sigam(l2, f), lev1 = d.iraand(l, h), lev2 = d.iraand(l2, h);
      std::vector<double> v2(static_cast<size_t>(kk), 0.0);
      for (int32_t m = 1; m <= kk; ++m) {
        v[m - 1] = lev1 >= 1 ? zrematrx.zre(lev1, m, r) : 0.0;
        v2[m - 1] = lev2 >= 1 ? zrematrx.zre(lev2, m, r) : 0.0;
      }
      for (int32_t p = p0 + 1; p <= p0 + np; ++p) {
        const double s = td_column(rv, kk, f, p, v.data()) + td_column(rv, kk, f + a, p, v2.data());
        if (std::fabs(s) > 1e-14) bsub(h, p) = s;
      }
      done = true;
    } else if (options.superai) {
      if (group) stop_line("avinfo: explicit genetic groups not implemented with the alternative calculation");
      for (int32_t m = 1; m <= kk; ++m) v[m - 1] = zrematrx.zre(d.iraand(l, h), m, r);
      for (int32_t p = p0 + 1; p <= p0 + np; ++p) {
        const double s = td_column(rv, kk, f, p, v.data());
        if (std::fabs(s) > 1e-14) bsub(h, p) += s;
      }
      done = true;
    } else if (options.principal) {
      if (l >= 1) {
        for (int32_t j = 1; j <= q; ++j) {
          const int32_t e = equation_of(d, dv.kkst(l, f) + j, h);
          v[j - 1] = e > 0 ? w.c.sol.solns(e) : 0.0;
        }
        const int32_t l2 = pair ? model.kranno2(r, f) : 0;
        for (int32_t p = p0 + 1; p <= p0 + np; ++p) {
          double s = 0.0;
          for (int32_t j = 1; j <= q; ++j)
            if (rv.lltd(j, f, p)) s += rv.td(j, f, p) * v[j - 1];
          if (l2 >= 1) {
            const int32_t c = f + model.add_sigam(l2, f);
            for (int32_t j = 1; j <= q; ++j)
              if (rv.lltd(j, c, p)) s += rv.td(j, c, p) * v[j - 1];
          }
          if (std::fabs(s) > 1e-15) bsub(h, p) = s;
        }
      }
      done = true;
    }
    if (!done && l >= 1) {
      const auto add_at = [&](int32_t t) {
        const int32_t e = equation_of(d, t, h);
        if (e == 0) return;
        const double c = dv.l1dd(t, h) ? 1.0 : (dv.lldd(t, h) ? dv.dd(t, h) : 0.0);
        if (c == 0.0) return;
        for (int32_t p = p0 + 1; p <= p0 + np; ++p) bsub(h, p) += c * w.bmat(e, p);
      };
      add_at(dv.kkst(l, f) + 1);
      if (pair) {
        const int32_t l2 = model.kranno2(r, f);
        if (l2 >= 1) add_at(dv.kkst(l2, f) + 1);
      }
    } else if (!done && group) {
      const int32_t lg = model.kranno(r, f);
      if (lg >= 1) {
        const int32_t c0 = dv.kkst(numbers.nrand(f) + 1, f), step = model.krfit(r), qq = model.iqrun(f, lg);
        for (int32_t g = 1; g <= d.ngg1; ++g) {
          const int32_t t = c0 + g;
          const int32_t e = d.jvec(d.nr + (g - 1) * step + qq);
          if (e <= 0) continue;
          const double c = incidence(dv, t, h);
          if (c == 0.0) continue;
          for (int32_t p = p0 + 1; p <= p0 + np; ++p) bsub(h, p) += c * w.bmat(e, p);
        }
      }
    }
    if (weighted_design())
      for (int32_t p = p0 + 1; p <= p0 + np; ++p) bsub(h, p) *= weightedanal.weight(h);
  }
  p0 += np;
}

// ------------------------------------------------------------ design rows
// Every non-zero coefficient (equation in new order, value) of record i's
// row of the design matrix, as the builds of the coefficient matrix lay it.
template <class F>
void design_row(const likectx_t& c, const ddvecs_t& dv, const datavecs_t& d, int32_t i, F&& put) {
  const int32_t f = numbers.nq > 1 ? d.ynq(i) : 1;
  const int32_t mr = design_record(i);
  for (int32_t j = 1; j <= numbers.nfr(f); ++j) {
    const double x = d.xcov(j, mr);
    if (x == 0.0) continue;
    // icov holds the covariable's equation number itself
    const int32_t e = orders.ieqnew(d.icov(j, mr));
    if (e > 0) put(e, x);
  }
  for (int32_t j = 1; j <= numbers.nfxx(f); ++j) {
    const int32_t e = equation_of(d, j, i);
    if (e == 0) continue;
    const double v = incidence(dv, j, i);
    if (v != 0.0) put(e, v);
  }
  const bool full_muv = !options.randreg && !options.principal;
  const auto span = [&](int32_t l, int32_t nc) {
    for (int32_t t = dv.kkst(l, f) + 1; t <= dv.kkst(l, f) + nc; ++t) {
      const int32_t e = equation_of(d, t, i);
      if (e == 0) continue;
      const double v = incidence(dv, t, i);
      if (v != 0.0) put(e, v);
    }
  };
  const bool social_on = socialeffects.social.allocated();
  const auto is_social = [&](int32_t l) {
    return social_on && l <= socialeffects.social.ubound(1) && socialeffects.social(l, f);
  };
  const int32_t mates = std::max(socialeffects.mxmates - 1, 0);
  if (options.randreg && options.sigam && !options.principal) {
    if (numbers.nq > 1) stop_line("nq>1 for sigam randreg");
    for (int32_t r = 1; r <= numbers.krand; ++r) {
      if (r == c.rv.krndpeq || (model.semiprnd.allocated() && model.semiprnd(r)) || is_group_effect(r))
        continue;
      const int32_t l = model.kranno(r, f);
      if (l <= 0) continue;
      int32_t nc = model.ksigam(r) ? model.kzfit(l, f) : model.ksfit(r, f);
      if (is_social(l)) nc = model.ksfit(r, f) * mates;
      span(l, nc);
      if (model.ksigam(r)) {
        const int32_t l2 = model.kranno2(r, f);
        if (l2 == 0) stop_tag("sigam 88");
        int32_t nc2 = model.kzfit(l2, f);
        if (is_social(l2)) nc2 *= mates;
        span(l2, nc2);
      }
    }
  } else {
    for (int32_t r = 1; r <= numbers.krand; ++r) {
      if (r == c.rv.krndpeq || (model.semiprnd.allocated() && model.semiprnd(r)) || is_group_effect(r))
        continue;
      const int32_t l = model.kranno(r, f);
      if (l > 0) {
        int32_t nc = 1;
        if (!full_muv) {
          if (is_social(l)) nc = model.ksfit(r, f) * mates;
          else if (options.randreg && numbers.nq > 1 && !options.principal) nc = model.ksfit(r, f);
          else nc = model.krfit(r);
        }
        span(l, nc);
      }
      if (model.ksigam(r)) {
        const int32_t l2 = model.kranno2(r, f);
        if (!full_muv && options.randreg && numbers.nq > 1) stop_tag("mrr-sigam-avinfo");
        if (l2 == 0) {
          if (!full_muv) stop_tag("sigam 88");
          continue;
        }
        span(l2, full_muv ? 1 : model.krfit(r));
      }
    }
  }
  // explicit genetic groups, laid after the trait's random effects
  const auto& gg = geneticgroups;
  if (gg.gengroups && !gg.ggphantoms) {
    const int32_t g0 = gg.krndggrp, lg = model.kranno(g0, f);
    if (lg > 0) {
      const int32_t c0 = dv.kkst(numbers.nrand(f) + 1, f);
      const int32_t nc = full_muv ? 1 : model.krfit(g0);
      for (int32_t g = 1; g <= d.ngg1; ++g)
        for (int32_t m = 1; m <= nc; ++m) {
          const int32_t t = c0 + (g - 1) * nc + m;
          const int32_t e = full_muv ? d.jvec(d.nr + (g - 1) * model.krfit(g0) + model.iqrun(f, lg))
                                     : d.jvec(d.nr + (g - 1) * nc + m);
          if (e <= 0) continue;
          const double v = incidence(dv, t, i);
          if (v != 0.0) put(e, v);
        }
    }
  }
}

namespace {

// The working variables of the records of one tile of subjects, in their
// order: B(i, 1..nparm), W'R^-1 b_k of every parameter, the length of the
// design row and the rows one after the other.
struct record_vars_t {
  std::vector<double> b, wk;
  std::vector<int32_t> nrow;
  std::vector<std::pair<int32_t, double>> row;
  void clear() {
    b.clear();
    wk.clear();
    nrow.clear();
    row.clear();
  }
  size_t bytes() const {
    return (b.capacity() + wk.capacity()) * sizeof(double) + nrow.capacity() * sizeof(int32_t) +
           row.capacity() * sizeof(row[0]);
  }
};
// Those of every tile, kept from pass to pass with their room: a pass then
// writes into memory used before.
struct tile_vars_t {
  std::vector<record_vars_t> tiles;
  size_t bytes() const {
    size_t n = 0;
    for (const auto& t : tiles) n += t.bytes();
    return n;
  }
};
// the working variables of a pass kept this way take at most this many bytes
constexpr uint64_t vars_limit = uint64_t{64} << 20;
kept_work<tile_vars_t> kept_vars(vars_limit);
bool vars_added = false;

}  // namespace

// W'R^-1B (w.brx) and B'R^-1B (dv2) of one residual variance from the data
// part the last assembly kept (sparse_t::data_of), without a pass over the
// records. The working variables of a random effect's parameter k are W x_k,
// x_k its column of B at the effect's equations; that of the residual is rd
// e, e = y - W s the residuals and rd = R^-1 dR/dtheta. With D the data part
// W'R^-1W and r = W'R^-1y: W'R^-1B is D x_k and rd (r - D s), B'R^-1B their
// products, and e'R^-1e = y'R^-1y - 2 s'r + s'D s (the AI matrix guides the
// steps; the gradient stays exact). The products take one thread over the
// pattern, which is small here: false where the pass is to be taken.
bool working_from_data_part(likectx_t& c, avwork_t& w, int32_t nparm, Vec<double>& dv2) {
  const auto& e = estimates;
  const sparse_t& sp = c.sp;
  const residualvars_t& res = c.rv;
  const int32_t n = numbers.nsrow;
  double ratio = 0, rinv = 0;
  if (options.dense_mme || options.superai || options.principal || options.randreg || mme::identity_residual() ||
      geneticgroups.gengroups || res.krndpeq > 0 || !mme::scalar_residual(res, ratio, rinv) ||
      !mme::data_part_current(sp) || n < 2 || sp.xspars.size() > (int64_t{1} << 22))
    return false;
  if (e.nrdend != 1 || e.ngdstrt != 1 || e.ngderivs != nparm || nparm < 1) return false;
  if (fixparameters.fixcovparm.allocated())
    for (int32_t k = 1; k <= nparm; ++k)
      if (fixparameters.fixcovparm(k)) return false;
  for (int32_t r = 1; r <= numbers.krand; ++r)
    if (model.krfit(r) != 1 || model.ksigam(r) || (model.semiprnd.allocated() && model.semiprnd(r))) return false;
  // the residual's R^-1 dR/dtheta, the same in every combination
  if (!res.rd.allocated() || !res.llrd2.allocated()) return false;
  double rd = 0;
  for (int32_t q = 1; q <= combinations.ncombi; ++q) {
    if (!res.llrd2(1, q) || (q > 1 && res.rd(1, 1, 1, q) != rd)) return false;
    rd = res.rd(1, 1, 1, q);
  }
  const auto& s = c.sol.solns;
  const int64_t m = static_cast<int64_t>(n) - 1;  // equations, the right-hand side's row left out
  if (!s.allocated() || s.lbound() > 1 || s.ubound() < m || (nparm >= 2 && !w.bmat.allocated()) ||
      sp.dia.size() < n || sp.xrhs.size() < m || w.brx.extent(1) < m || w.brx.extent(2) < nparm)
    return false;
  // v_0 the solutions, v_j (j = 1..nparm-1) the column of parameter j+1 of B
  const auto nv = static_cast<size_t>(nparm);
  const auto rows = static_cast<size_t>(m);
  std::vector<double> v(nv * rows), dv(nv * rows, 0.0);
  for (int64_t i = 1; i <= m; ++i) {
    v[static_cast<size_t>(i - 1)] = s(i);
    for (int32_t k = 2; k <= nparm; ++k) v[static_cast<size_t>(k - 1) * rows + static_cast<size_t>(i - 1)] = w.bmat(i, k);
  }
  // dv = D v over the stored lower triangle of the copy
  const double* xd = sp.data_dia.data();
  const double* xo = sp.data_off.data();
  std::vector<double> acc(nv);
  for (int64_t col = 1; col <= m; ++col) {
    const auto cj = static_cast<size_t>(col - 1);
    for (size_t j = 0; j < nv; ++j) acc[j] = xd[cj] * v[j * rows + cj];
    const int64_t p0 = sp.ixvec1(col), p1 = sp.ixvec1(col + 1), shift = sp.ixvec2(col) - p0;
    for (int64_t p = p0; p < p1; ++p) {
      const int32_t row = sp.ixsub(shift + p);
      if (row > m) break;  // the right-hand side's row, last
      const double o = xo[p - 1];
      const auto rj = static_cast<size_t>(row - 1);
      for (size_t j = 0; j < nv; ++j) {
        acc[j] += o * v[j * rows + rj];
        dv[j * rows + rj] += o * v[j * rows + cj];
      }
    }
    for (size_t j = 0; j < nv; ++j) dv[j * rows + cj] += acc[j];
  }
  // the copy is of the residual inverse data_rinv
  const double f = rinv / sp.data_rinv;
  for (double& x : dv) x *= f;
  // g = W'R^-1 e = r - D s; then the sums
  std::vector<double> g(rows);
  double sr = 0, sds = 0;
  for (size_t i = 0; i < rows; ++i) {
    const double r = sp.data_rhs[i] * f;
    g[i] = r - dv[i];
    sr += v[i] * r;
    sds += v[i] * dv[i];
  }
  const double ere = sp.data_dia[static_cast<size_t>(n - 1)] * f - 2 * sr + sds;
  for (size_t i = 0; i < rows; ++i) {
    w.brx(static_cast<int64_t>(i) + 1, 1) = rd * g[i];
    for (int32_t k = 2; k <= nparm; ++k)
      w.brx(static_cast<int64_t>(i) + 1, k) = dv[static_cast<size_t>(k - 1) * rows + i];
  }
  const auto dot = [&](const double* a, const double* b) {
    double t = 0;
    for (size_t i = 0; i < rows; ++i) t += a[i] * b[i];
    return t;
  };
  dv2(ihmssf(1, 1, nparm)) = rd * rd * ere;
  for (int32_t k = 2; k <= nparm; ++k) {
    const double* xk = &v[static_cast<size_t>(k - 1) * rows];
    dv2(ihmssf(1, k, nparm)) = rd * dot(xk, g.data());
    for (int32_t l = k; l <= nparm; ++l) dv2(ihmssf(k, l, nparm)) = dot(xk, &dv[static_cast<size_t>(l - 1) * rows]);
  }
  return true;
}

working_vars_added::working_vars_added() : was_(vars_added) { vars_added = true; }
working_vars_added::~working_vars_added() { vars_added = was_; }

}  // namespace average_info_detail

using namespace average_info_detail;

void average_info(likectx_t& c, const searchstate_t& s) {
  const auto& e = estimates;
  const int32_t nparm = e.nparm;
  chkopts_avinfo();
  tvntimes(0, 0, 0, "");
  std::optional<pass_timer> working(pass_id::ai_working);
  avwork_t w(c);
  w.nparm = nparm;
  if (!options.principal && !options.randreg) set_bmat(w);
  const int32_t mobs = std::max(numbers.mobs, 1);
  alloc_or_stop("all b", [&] {
    w.bsub.alloc(mobs, std::max(nparm, 1));
    w.work.alloc(std::max(numbers.mfit, 1));
  });
  if (options.fixvariances && options.details) {
    int32_t last = 0;
    for (int32_t k = 1; k <= nparm; ++k)
      if (!fixparameters.fixcovparm(k)) last = k;
    screen() << ff("reduced brx", last, 0) << '\n';
  }
  errorlines.m1 = {numbers.nsrow, nparm, 0};
  likealloc::reported(w.brx, "brx", true, likealloc::ext(numbers.nsrow), likealloc::ext(nparm));
  auto& dv2 = c.dr.dypy2;
  const int64_t nh = static_cast<int64_t>(nparm) * (nparm + 1) / 2;
  if (!dv2.allocated() || dv2.size() != nh) {
    dv2.clear();
    likealloc::reported(dv2, "dypy2", false, likealloc::ext(nh));
  }
  dv2.fill(0.0);
  parallel_zero(w.brx.data(), w.brx.size());
  auto& res = c.rv;
  if ((options.randreg || options.carry_tvar) && res.detres.allocated()) res.detres.fill(0.0);
  res.zigdiag = false;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  if (options.superai) get_zre(c);
  res.accum_trres1 = false;

  const bool rreg = options.randreg;
  // residual held fixed as a whole at an identity: records are not weighted
  const bool ide_res = mme::identity_residual();
  // what one subject's work changes besides its additions
  struct scratch_t {
    Mat<double>* bsub;
    Mat<double> zigsave;
    std::vector<double> zdiasave;
    std::vector<std::pair<int32_t, double>> row;  // the design row of one record
    std::vector<double> wk;                        // its working variables
  };
  const auto scratch = [&](Mat<double>& b, const ddvecs_t& x) {
    // R^-1 by its diagonal or its blocks, kept while a derivative is formed
    const size_t keep = x.rdiag ? static_cast<size_t>(mobs) + 1
                        : x.rblock ? static_cast<size_t>(mobs) * static_cast<size_t>(std::max(numbers.nq, 1))
                                   : 0;
    return scratch_t{&b, {}, std::vector<double>(keep), {}, std::vector<double>(static_cast<size_t>(nparm))};
  };
  // the working variables of subject is (records d, incidences and residual
  // inverse in dv and res), record by record through put(bsub, i, wk, row)
  const auto subject = [&](datavecs_t& d, int32_t is, ddvecs_t& dv, residualvars_t& res, scratch_t& x,
                           auto&& put) {
    Mat<double>& bsub = *x.bsub;
    Mat<double>& zigsave = x.zigsave;
    std::vector<double>& zdiasave = x.zdiasave;
    auto& row = x.row;
    const int32_t nobs = d.nobs;
    if (model.anal_type == 1 || model.anal_type == 2) {
      get_dvec_muv(0, d.icombi, dv, c.gv, d);
      int32_t status = 0;
      get_rinv_muv(0, d.icombi, nobs, status, res, dv);
    } else if (model.anal_type == 3 || model.anal_type == 4) {
      get_dvec_rreg(options.principal, dv, c.gv);
      bool nodep = false;
      get_rinv_rreg(is, 0, false, true, false, nodep, res, dv);
    } else {
      stop_tag("error avinfo");
    }
    if (options.weighted) scale_obs(0, is, dv);
    const bool zdiag = res.zigdiag;
    subject_residuals(false, dv, c.sol.solns, d);
    for (int32_t p = 1; p <= nparm; ++p)
      for (int32_t i = 1; i <= nobs; ++i) bsub(i, p) = 0.0;

    // residual working variables: D_k' e, D_k = R^-1 dR/dtheta_k
    std::vector<double> weighed;  // roots of the factors of R^-1 of weighted records
    if (options.weighted && !rreg && !zdiag) {
      weighed.assign(static_cast<size_t>(nobs) + 1, 1.0);
      for (int32_t i = 1; i <= nobs; ++i) weighed[static_cast<size_t>(i)] = std::sqrt(rinv_weight(i));
    }
    for (int32_t k = 1; k <= e.nrdend; ++k) {
      const Mat<double>* D = nullptr;
      int64_t plane = 0;
      bool diagonal_d = false, block_d = false;
      if (!rreg && !options.carry_tvar && nobs <= numbers.mobx && res.rd.allocated()) {
        if (!res.llrd2(k, d.icombi)) continue;
        plane = 1;
      } else if (!rreg && dv.rdiag) {
        // R^-1 dR/dtheta_k by its diagonal; R^-1 kept
        for (int32_t i = 1; i <= nobs; ++i) zdiasave[static_cast<size_t>(i)] = dv.zdia(i);
        int32_t status = 0;
        get_rinv_muv(k, d.icombi, nobs, status, res, dv);
        for (int32_t i = 1; i <= nobs; ++i) dv.zdia(i) = zdiasave[static_cast<size_t>(i)];
        if (status == -1) continue;
        diagonal_d = true;
      } else if (!rreg && dv.rblock) {
        // R^-1 dR/dtheta_k by its blocks; R^-1 kept
        const size_t used = static_cast<size_t>(dv.zblk.extent(1)) * static_cast<size_t>(nobs);
        std::copy(dv.zblk.data(), dv.zblk.data() + used, zdiasave.begin());
        int32_t status = 0;
        get_rinv_muv(k, d.icombi, nobs, status, res, dv);
        std::copy(zdiasave.begin(), zdiasave.begin() + static_cast<long>(used), dv.zblk.data());
        if (status == -1) continue;
        block_d = true;
      } else if (!rreg) {
        zigsave = dv.zig;
        int32_t status = 0;
        get_rinv_muv(k, d.icombi, nobs, status, res, dv);
        if (status == -1) {
          dv.zig = zigsave;
          continue;
        }
        dv.zig = zigsave;
        D = &dv.rdnow;
      } else {
        bool nodep = false;
        get_rinv_rreg(is, k, false, false, false, nodep, res, dv);
        if (nodep) continue;
        D = &dv.rdrr;
      }
      const auto Dk = [&](int32_t j, int32_t i) {
        if (diagonal_d) return j == i ? dv.rddia(i) : 0.0;
        return plane ? res.rd(j, i, k, d.icombi) : (*D)(j, i);
      };
      // weights that scale R^-1 by f (R by 1/f) take R^-1 dR to
      // F^1/2 (R^-1 dR) F^-1/2: the residuals times the roots of their
      // factors, the sums divided by them (nothing changes on the diagonal)
      const auto y = [&](int32_t j) { return weighed.empty() ? d.yvec(j) : d.yvec(j) * weighed[static_cast<size_t>(j)]; };
      for (int32_t i = 1; i <= nobs; ++i) {
        double s = 0.0;
        if (zdiag) {
          s = Dk(i, i) * d.yvec(i);
        } else {
          if (block_d) {
            block_column(dv, dv.rdblk, i, [&](int32_t j, double a) { s += a * y(j); });
          } else {
            for (int32_t j = 1; j <= nobs; ++j) {
              const double a = Dk(j, i);
              if (a != 0.0) s += a * y(j);
            }
          }
          if (!weighed.empty()) s /= weighed[static_cast<size_t>(i)];
        }
        bsub(i, k) = s;
      }
    }

    // random-effect working variables
    int32_t p0 = e.ngdstrt;
    for (int32_t r = 1; r <= numbers.krand; ++r) {
      if (r == res.krndpeq) continue;
      if (rreg) b_matrix_rreg(w, r, model.kkfit(r), model.krfit(r), p0);  // serial: bsub is w.bsub
      else b_matrix_muv(w, bsub, dv, d, r, model.kkfit(r), model.krfit(r), p0);
    }

    // the working variables of every record, W'R^-1 b_k for every
    // parameter (0 where none), with its design row to put
    for (int32_t i = 1; i <= nobs; ++i) {
      row.clear();
      design_row(c, dv, d, i, [&](int32_t eq, double v) { row.emplace_back(eq, v); });
      for (int32_t k = 1; k <= nparm; ++k) {
        double& wk = x.wk[static_cast<size_t>(k - 1)];
        wk = 0.0;
        if (fixparameters.fixcovparm.allocated() && fixparameters.fixcovparm(k)) continue;
        if (ide_res) {
          wk = bsub(i, k);
        } else if (zdiag) {
          wk = zig_ii(dv, i) * bsub(i, k);
        } else if (dv.rblock) {
          block_column(dv, dv.zblk, i, [&](int32_t j, double z) {
            const double b = bsub(j, k);
            if (b != 0.0) wk += z * b;
          });
        } else {
          for (int32_t j = 1; j <= nobs; ++j) {
            const double b = bsub(j, k);
            if (b != 0.0 && dv.zig(j, i) != 0.0) wk += dv.zig(j, i) * b;
          }
        }
      }
      put(bsub, i, x.wk, row);
    }
  };
  // record i's additions of parameter k (working variable wk, not 0; b(l):
  // B(i, l)) into B'R^-1B (element (k, l) at bb(l)) and W'R^-1B: every
  // element takes them in the order of the records
  const auto column_adds = [&](int32_t k, double wk, const auto& b, const auto& row, auto&& add, auto&& bb) {
    for (int32_t l = k; l <= nparm; ++l) {
      const double bl = b(l);
      if (bl != 0.0) add(bb(l), bl * wk);
    }
    for (const auto& [eq, v] : row) add(w.brx(eq, k), v * wk);
  };
  // the additions of a record at once
  const auto record_adds = [&](auto&& add) {
    return [&, add](const Mat<double>& bsub, int32_t i, const std::vector<double>& wks, const auto& row) {
      for (int32_t k = 1; k <= nparm; ++k) {
        const double wk = wks[static_cast<size_t>(k - 1)];
        if (wk != 0.0)
          column_adds(
              k, wk, [&](int32_t l) { return bsub(i, l); }, row, add,
              [&](int32_t l) -> double& { return dv2(ihmssf(k, l, nparm)); });
      }
    };
  };
  const auto plain_add = [](double& at, double v) { at += v; };
  const int32_t ns = numbers.nsubject;
  const auto ntile = static_cast<size_t>(std::max(ns - 1, 0) / mme::subject_tile + 1);
  // the bytes of the working variables of all records at most
  const uint64_t var_bytes = static_cast<uint64_t>(std::max(ns, 0)) * static_cast<uint64_t>(mobs) *
                             (16 * static_cast<uint64_t>(nparm) + 4 +
                              16 * static_cast<uint64_t>(numbers.meff + numbers.lim1 + geneticgroups.maxngg1));
  if (!rreg && working_from_data_part(c, w, nparm, dv2)) {
    // from the data part kept: no pass over the records
  } else if (!rreg && mme::tiled_subjects()) {
    auto ws = mme::subject_workers(c.dv, res, false);
    std::vector<Mat<double>> bsubs(ws.size(), w.bsub);
    std::vector<scratch_t> xs;
    for (size_t t = 0; t < ws.size(); ++t) xs.push_back(scratch(bsubs[t], ws[t].dv));
    if (!vars_added && var_bytes <= vars_limit) {
      // the working variables of every record kept by its tile in the pass,
      // then summed element by element in the order of the records: each
      // thread sums the elements of its own parameters
      kept_work<tile_vars_t>::lease lease(kept_vars);
      auto& tiles = lease.work().tiles;
      if (tiles.size() < ntile) tiles.resize(ntile);
      for (auto& t : tiles) t.clear();
      const auto n = static_cast<size_t>(nparm);
      mme::subject_tiles([&](datavecs_t& d, int32_t is, int thr, ordered_adds&) {
        const auto t = static_cast<size_t>(thr);
        record_vars_t& v = tiles[static_cast<size_t>((is - 1) / mme::subject_tile)];
        subject(d, is, ws[t].dv, ws[t].rv, xs[t],
                [&](const Mat<double>& bsub, int32_t i, const std::vector<double>& wks, const auto& row) {
                  for (int32_t l = 1; l <= nparm; ++l) v.b.push_back(bsub(i, l));
                  v.wk.insert(v.wk.end(), wks.begin(), wks.end());
                  v.nrow.push_back(static_cast<int32_t>(row.size()));
                  v.row.insert(v.row.end(), row.begin(), row.end());
                });
        return 0;
      });
      // row k of B'R^-1B summed apart from the rows of the other threads (from
      // zero, as dypy2 holds it)
#pragma omp parallel for schedule(dynamic, 1) if (nparm >= 2 && !omp_in_parallel())
      for (int32_t k = 1; k <= nparm; ++k) {
        std::vector<double> bb(n + 1, 0.0);
        for (size_t t = 0; t < ntile; ++t) {
          const record_vars_t& v = tiles[t];
          const std::pair<int32_t, double>* row = v.row.data();
          for (size_t r = 0; r < v.nrow.size(); ++r) {
            const auto len = static_cast<size_t>(v.nrow[r]);
            const double wk = v.wk[r * n + static_cast<size_t>(k - 1)];
            if (wk != 0.0) {
              const double* b = &v.b[r * n];
              column_adds(
                  k, wk, [&](int32_t l) { return b[l - 1]; }, std::span(row, len), plain_add,
                  [&](int32_t l) -> double& { return bb[static_cast<size_t>(l)]; });
            }
            row += len;
          }
        }
        for (int32_t l = k; l <= nparm; ++l) dv2(ihmssf(k, l, nparm)) = bb[static_cast<size_t>(l)];
      }
    } else {
      // the elements of B'R^-1B a cache line apart while they are summed, so
      // that their additions fall into as many groups as there are elements
      // and are applied side by side (each still in subject order, from zero)
      constexpr int64_t line = 8;
      std::vector<double> apart(static_cast<size_t>(nh * line), 0.0);
      double* const dv2_at = dv2.data();
      const auto first = reinterpret_cast<uintptr_t>(dv2_at), last = reinterpret_cast<uintptr_t>(dv2_at + nh);
      mme::subject_tiles([&](datavecs_t& d, int32_t is, int thr, ordered_adds& adds) {
        const auto t = static_cast<size_t>(thr);
        subject(d, is, ws[t].dv, ws[t].rv, xs[t], record_adds([&](double& at, double v) {
                  const auto a = reinterpret_cast<uintptr_t>(&at);
                  adds.add(a >= first && a < last ? apart[(a - first) / sizeof(double) * line] : at, v);
                }));
        return 0;
      });
      for (int64_t h = 0; h < nh; ++h) dv2_at[h] = apart[static_cast<size_t>(h * line)];
    }
  } else {
    scratch_t x = scratch(w.bsub, c.dv);
    for (int32_t is = 1; is <= numbers.nsubject; ++is) {
      get_recdata(is, 52, 53);
      subject(datavecs, is, c.dv, res, x, record_adds(plain_add));
    }
  }
  w.bmat.clear();
  working.reset();
  const pass_timer by_factor(pass_id::ai_factor);
  b_chol_factor(w.brx, nparm, numbers.nsrow, options.dense_mme, c.sp, c.dm, dv2);
  if (options.penalize) add_pen4der2(s.pen, s.pac, c.gv, dv2.data());
  // a held parameter (fixed, or a residual covariance held at zero) takes
  // no part in the AI matrix
  if (fixparameters.fixcovparm.allocated())
    for (int32_t k = 1; k <= nparm; ++k)
      if (fixparameters.fixcovparm(k))
        for (int32_t l = 1; l <= nparm; ++l) dv2(ihmssf(k, l, nparm)) = 0.0;
  auto& dl2 = c.dr.devl2;
  if (!dl2.allocated() || dl2.size() != nh) dl2.alloc(nh);
  for (int64_t p = 1; p <= nh; ++p) dl2(p) = -0.5 * dv2(p);

  if (options.verbose && options.print_times) tvntimes(2, 0, 2, "AI");
  else if (options.print_times && !options.terse) tvntimes(1, 0, 2, "AI");
  w.bsub.clear();
  w.brx.clear();
  dv2.clear();
  if (options.details) screen() << ff("end of ainfo: brx", w.brx.allocated()) << '\n';
  deall_recdata(52, 53);
  if (zrematrx.zre.allocated()) {
    zrematrx.zre.clear();
    if (options.details) screen() << ff("ZRE deallocated") << '\n';
  }
}

void average_info(int32_t& /*n*/) {
  likectx_t c = analysis_likectx();
  average_info(c, analysis_search());
}

}  // namespace tvn
