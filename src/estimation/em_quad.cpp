// EM quadratic forms u' A^-1 u and trace terms tr(A^-1 C^uu) of the random
// effects, and their EM covariance update (Q + T) / levels.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/factor.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/packed.h"
#include "common/pedigreelist.h"
#include "common/pxempc.h"
#include "common/recfile.h"
#include "common/residualvars.h"
#include "common/solutions.h"
#include "common/ssplines.h"
#include "common/sparse.h"
#include "common/units.h"
#include "estimation/em.h"
#include "estimation/iterlog.h"
#include "mme/mme.h"
#include "pxem/pxem.h"
#include "relinv/relinv.h"

namespace tvn::em_detail {

namespace {

bool diagonal_of(int32_t k) { return model.diagonal.allocated() && model.diagonal(k); }

// Equation (current order) of row s of level i of effect k of rank r.
int32_t eq_of(int32_t k, int32_t r, int32_t i, int32_t s) {
  return orders.ieqnew(mudmap.rn_start(k) + (i - 1) * r + s);
}

// Position of element (s, t) of an r x r matrix half-stored by rows.
int32_t hpos(int32_t s, int32_t t, int32_t r) { return ihmssf(std::min(s, t), std::max(s, t), r); }

// The column of the effect in Q or T.
double& at(Mat<double>& m, int32_t s, int32_t t, int32_t r, int32_t k) { return m(hpos(s, t, r), k); }

// Details line of a missing inverse element in the trace terms.
void missing(const char* tag, int32_t k, int32_t pos, int32_t i, int32_t j, int32_t s, int32_t t, int32_t a,
             int32_t b) {
  options.approx_px = true;
  if (options.details) screen() << ff(tag, k, pos, i, j, s, t, a, b) << '\n';
}

// U U' added to Q of effect k (U: r x n, column-major).
void add1quads(emstate_t& st, int32_t k, int32_t r, int32_t n, std::vector<double>& u) {
  if (n < 1) return;
  if (diagonal_of(k)) {
    for (int32_t s = 1; s <= r; ++s) {
      const int32_t p = ihmii(s, r);
      double sum = 0;
      for (int32_t i = 0; i < n; ++i) sum += u[static_cast<size_t>(i) * r + s - 1] * u[static_cast<size_t>(i) * r + s - 1];
      st.qq(p, k) += sum;
    }
    return;
  }
  std::vector<double> c(static_cast<size_t>(r) * r, 0.0);
  const double one = 1.0, zero = 0.0;
  const blas_one_thread one_thread;  // long sums over the levels in one order
  dsyrk_("L", "N", &r, &n, &one, u.data(), &r, &zero, c.data(), &r, 1, 1);
  for (int32_t s = 1; s <= r; ++s)
    for (int32_t t = s; t <= r; ++t) at(st.qq, s, t, r, k) += c[static_cast<size_t>(s - 1) * r + t - 1];
}

// Accumulates a^ij (u_i u_j' + u_j u_i') / (1 + [i = j]) into Q of effect k:
// one stored element of a sparse structure inverse.
void add_quad_element(emstate_t& st, int32_t k, int32_t r, const std::vector<double>& u, int32_t i, int32_t j,
                      double a) {
  const double* ui = &u[static_cast<size_t>(i - 1) * r];
  const double* uj = &u[static_cast<size_t>(j - 1) * r];
  const bool diag = diagonal_of(k);
  for (int32_t s = 1; s <= r; ++s)
    for (int32_t t = s; t <= (diag ? s : r); ++t) {
      const double v = i == j ? ui[s - 1] * ui[t - 1] : ui[s - 1] * uj[t - 1] + uj[s - 1] * ui[t - 1];
      at(st.qq, s, t, r, k) += a * v;
    }
}

// The Mendelian-sampling weights of the n levels of effect k from the
// diagonal record of its relationship matrix p (in core or on file); a
// record with fewer weights than levels stops the run naming the file.
void mendelian_weights(int32_t k, int32_t p, int32_t n, std::vector<double>& w) {
  w.assign(static_cast<size_t>(n), 1.0);
  const auto& nr = nnrminverse;
  const auto short_record = [&](int32_t m, const std::string& where) {
    const auto& names = model.krandom;
    const std::string name = names.allocated() && k <= names.ubound() ? rtrim(names(k)) : "";
    errl(1, ff("EM: Mendelian-sampling weights of random effect", k, " \"" + name + "\""));
    errl(2, ff("   ... the diagonal record of " + where + " holds", m, " weights for", n, " levels"));
    errl(3, ff("   -> the file does not belong to this analysis: remove it and run again"));
    write_errlines(1, 3, true);
  };
  if (geninverse.nrmcore.allocated() && geninverse.nrmcore(k)) {
    const int32_t m = nr.cor_nrmdia.allocated() ? static_cast<int32_t>(nr.cor_nrmdia.extent(1)) : 0;
    if (m < n) short_record(m, "the in-core copy of \"" + nrm_filename(p) + "\"");
    for (int32_t i = 1; i <= n; ++i) w[static_cast<size_t>(i - 1)] = nr.cor_nrmdia(i, p);
    return;
  }
  RecReader rd;
  int32_t iped = 0, nnrm = 0;
  double detl = 0;
  open_nrm44(rd, k, iped, nnrm, detl, false);
  if (!rd.next()) stop_tag("nrmdiag");
  const int32_t m = static_cast<int32_t>(rd.left() / sizeof(double));
  if (m < n) short_record(m, "file \"" + nrm_filename(iped) + "\"");
  for (int32_t i = 1; i <= n; ++i) w[static_cast<size_t>(i - 1)] = rd.get<double>();
  rd.close();
}

bool spline_of(int32_t k) {
  return model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k);
}

// The penalised spline of effect k: its combinations (covariable, trait)
// are the rows of the effect's matrix, its coefficients the levels.
int32_t spline_rows(int32_t k, int32_t r) {
  const int32_t m = ssplines.bsplnn(model.semipno(k));
  if (m != r) {
    errl(1, ff("EM: penalised spline of random effect", k, " has", m, " combinations of covariable and trait"));
    errl(2, ff("   ... but its covariance matrix is of order", r));
    write_errlines(1, 2, true);
  }
  return m;
}

// Equation (current order) of coefficient l of combination h of spline isp.
int32_t spline_eq(int32_t isp, int32_t h, int32_t l) { return semip_equation(isp, h, l); }

}  // namespace

double cinv(const likectx_t& c, int32_t a, int32_t b, bool* found) {
  if (found) *found = true;
  if (a <= 0 || b <= 0) {
    if (found) *found = false;
    return 0.0;
  }
  if (options.dense_mme) return get4_densemme(a, b, numbers.nsrow, c.dm);
  if (a == b) return c.sp.dia(a);
  const int64_t p = factor_pos(c.sp, a, b);
  if (p == 0) {
    if (found) *found = false;
    return 0.0;
  }
  return c.sp.xspars(p);
}

double cinv(int32_t a, int32_t b, bool* found) { return cinv(analysis_likectx(), a, b, found); }

int32_t param_start(int32_t k) {
  int32_t p = estimates.nrparm;
  for (int32_t j = 1; j < k; ++j) {
    if (residualvars.peq_model && j == residualvars.krndpeq) continue;
    p += estimates.nnparm(j);
  }
  return p;
}

void quadratics(emstate_t& st, int32_t k, int32_t& irel, int32_t r, int32_t nlev) {
  std::vector<double> u;
  if (spline_of(k)) {
    // sum over the penalty's elements k_ij of k_ij u_i u_j', u_i the solutions
    // of coefficient i of every combination, both triangles of the penalty
    irel = 0;
    const int32_t isp = model.semipno(k), m = spline_rows(k, r), nc = semip_coefficients(k);
    alloc_or_stop("all uu", [&] { u.assign(static_cast<size_t>(m) * std::max(nc, 0), 0.0); });
    for (int32_t i = 1; i <= nc; ++i)
      for (int32_t h = 1; h <= m; ++h) {
        const int32_t e = spline_eq(isp, h, i);
        u[static_cast<size_t>(i - 1) * m + h - 1] = e > 0 ? st.c.sol.solns(e) : 0.0;
      }
    double det = 0;
    semip_elements(k, det, [&](int32_t i, int32_t j, double a) {
      if (a != 0.0) add_quad_element(st, k, r, u, i, j, a);
    });
    return;
  }
  alloc_or_stop("all uu", [&] { u.assign(static_cast<size_t>(r) * std::max(nlev, 0), 0.0); });
  for (int32_t i = 1; i <= nlev; ++i)
    for (int32_t s = 1; s <= r; ++s) {
      const int32_t e = eq_of(k, r, i, s);
      u[static_cast<size_t>(i - 1) * r + s - 1] = e > 0 ? st.c.sol.solns(e) : 0.0;
    }
  // a sex-linked inverse reads "NRM" but does not follow the autosomal
  // rules: its stored elements
  const std::string code = sexlinked_effect(k) ? std::string("SEX") : model.kovrnd(k);
  irel = 0;
  if (code == "IDE") {
    add1quads(st, k, r, nlev, u);
  } else if (code == "NRM") {
    // u' A^-1 u = (T u)' D^-1 (T u), T = I - P: one backward pass over the
    // pedigree, parents before their progeny
    const int32_t p = pedigreelist.iranno(k);
    irel = p;
    const double fdam = options.siremodel ? 0.25 : 0.5;
    const auto& jd = pedigreelist.jdwec;
    const auto& kd = pedigreelist.kdwec;
    const int32_t nped = std::min<int32_t>(nlev, static_cast<int32_t>(jd.extent(1)));
    for (int32_t i = nped; i >= 1; --i) {
      double* ui = &u[static_cast<size_t>(i - 1) * r];
      const int32_t sire = jd(i, p), dam = kd(i, p);
      if (sire >= 1)
        for (int32_t s = 0; s < r; ++s) ui[s] -= 0.5 * u[static_cast<size_t>(sire - 1) * r + s];
      if (dam >= 1)
        for (int32_t s = 0; s < r; ++s) ui[s] -= fdam * u[static_cast<size_t>(dam - 1) * r + s];
    }
    std::vector<double> w;
    mendelian_weights(k, p, nlev, w);
#pragma omp parallel for schedule(static)
    for (int32_t i = 1; i <= nlev; ++i) {
      const double d = w[static_cast<size_t>(i - 1)];
      if (d == 1.0) continue;
      const double f = d > 0 ? std::sqrt(d) : 0.0;
      for (int32_t s = 0; s < r; ++s) u[static_cast<size_t>(i - 1) * r + s] *= f;
    }
    add1quads(st, k, r, nlev, u);
  } else if (code == "SEX" || code == "GIN") {
    // every stored element of the inverse, the off-diagonal ones also for a
    // diagonal covariance matrix
    if (code == "SEX") irel = pedigreelist.iranno(k);
    else irel = geninverse.ginno_den.allocated() && geninverse.ginno_den(k) >= 1 ? geninverse.ginno_den(k)
                                                                                 : 0;
    const auto sink = [&](int32_t l1, int32_t l2, double a) {
      if (l1 < 1 || l2 < 1 || l1 > nlev || l2 > nlev || a == 0.0) return;
      add_quad_element(st, k, r, u, l1, l2, a);
    };
    if (code == "SEX") nrm44(k, st.c.src, sink);
    else gin45(k, st.c.src, sink);
  }
}

void mmmtraces(emstate_t& st, int32_t k, int32_t& irel, int32_t r, int32_t nlev) {
  const bool diag = diagonal_of(k);
  const std::string& code = model.kovrnd(k);
  irel = 0;
  if (code == "IDE") {
    for (int32_t i = 1; i <= nlev; ++i)
      for (int32_t s = 1; s <= r; ++s)
        for (int32_t t = s; t <= (diag ? s : r); ++t) {
          const double c = cinv(st.c, eq_of(k, r, i, s), eq_of(k, r, i, t));
          if (c != 0.0) at(st.tt, s, t, r, k) += c;
        }
    return;
  }
  // one stored element a of the structure inverse for levels i and j
  const auto add2traces = [&](int32_t i, int32_t j, double a) {
    if (i < 1 || j < 1 || i > nlev || j > nlev || a == 0.0) return;
    bool found = true;
    if (i == j) {
      for (int32_t s = 1; s <= r; ++s)
        for (int32_t t = s; t <= (diag ? s : r); ++t) {
          const int32_t ea = eq_of(k, r, i, s), eb = eq_of(k, r, i, t);
          const double c = cinv(st.c, ea, eb, &found);
          if (c == 0.0) missing("add2tr", k, hpos(s, t, r), i, j, s, t, ea, eb);
          else at(st.tt, s, t, r, k) += a * c;
        }
      return;
    }
    for (int32_t s = 1; s <= r; ++s) {
      const int32_t ea = eq_of(k, r, i, s), eb = eq_of(k, r, j, s);
      const double c = cinv(st.c, ea, eb, &found);
      if (c == 0.0) missing("add2tr1", k, hpos(s, s, r), i, j, s, s, ea, eb);
      else at(st.tt, s, s, r, k) += 2.0 * a * c;
    }
    if (diag) return;
    for (int32_t s = 1; s <= r; ++s)
      for (int32_t t = s + 1; t <= r; ++t) {
        const int32_t e1 = eq_of(k, r, i, s), e2 = eq_of(k, r, j, t);
        const int32_t e3 = eq_of(k, r, i, t), e4 = eq_of(k, r, j, s);
        const double c1 = cinv(st.c, e1, e2, &found), c2 = cinv(st.c, e3, e4, &found);
        if (c1 == 0.0) missing("add2tr3a", k, hpos(s, t, r), i, j, s, t, e1, e2);
        if (c2 == 0.0) missing("add2tr3b", k, hpos(s, t, r), i, j, t, s, e3, e4);
        at(st.tt, s, t, r, k) += a * (c1 + c2);
      }
  };
  if (code == "NRM" || code == "SEX") {
    irel = pedigreelist.iranno(k);
    nrm44(k, st.c.src, add2traces);
  } else if (code == "GIN") {
    irel = geninverse.ginno_den.allocated() && geninverse.ginno_den(k) >= 1 ? geninverse.ginno_den(k) : 0;
    gin45(k, st.c.src, add2traces);
  } else if (spline_of(k)) {
    const int32_t isp = model.semipno(k), m = spline_rows(k, r);
    // element k_ij of the penalty against C^-1 between coefficients i and j
    // of every pair of combinations (h, g), both triangles of the penalty
    const auto add2traces_cov = [&](int32_t i, int32_t j, double a) {
      if (a == 0.0) return;
      for (int32_t h = 1; h <= m; ++h)
        for (int32_t g = h; g <= m; ++g) {
          const int32_t e1 = spline_eq(isp, h, i), e2 = spline_eq(isp, g, j);
          double c = cinv(st.c, e1, e2);
          if (c == 0.0) missing("add2trcv", k, hpos(h, g, r), i, j, h, g, e1, e2);
          if (i != j) {
            const int32_t e3 = spline_eq(isp, h, j), e4 = spline_eq(isp, g, i);
            const double c2 = cinv(st.c, e3, e4);
            if (c2 == 0.0) missing("add2trcv", k, hpos(h, g, r), j, i, h, g, e3, e4);
            c += c2;
          }
          at(st.tt, h, g, r, k) += a * c;
        }
    };
    double det = 0;
    semip_elements(k, det, add2traces_cov);
  }
}

void covariances(emstate_t& st, int32_t k, int32_t r, int32_t nlev, int32_t& ipos) {
  if (options.principal) pxempc.alpha.fill(0.0);
  double n = nlev > 0 ? static_cast<double>(nlev) : 1.0;
  // a penalised spline: every level carries the coefficients of its spline,
  // as many random as the rank of the penalty
  if (spline_of(k)) n *= std::max(semip_rank(k), 1);
  const bool diag = diagonal_of(k);
  // a diagonal matrix holds its r variances only
  const bool diag_only = diag && estimates.nnparm(k) == r;
  const bool plain = !options.pxem || st.plainem || diag;
  const auto& fixed = fixparameters.fixcovparm;
  int32_t f = 0;
  for (int32_t s = 1; s <= r; ++s)
    for (int32_t t = s; t <= r; ++t) {
      ++f;
      const double w = (at(st.qq, s, t, r, k) + at(st.tt, s, t, r, k)) / n;
      if (options.principal) {
        if (options.verbose) screen() << ff("var(u*)", s, t, w) << '\n';
        pxempc.alpha(s, t) = pxempc.alpha(t, s) = w;
      } else if (plain) {
        if (diag_only && s != t) continue;
        const int32_t q = ipos + (diag_only ? s : f);
        // a component held fixed keeps its value
        if (fixed.allocated() && q <= fixed.ubound() && fixed(q)) continue;
        const double old = st.s.est.parvec(q);
        st.s.est.parvec(q) = w;
        if (options.verbose) print_estimate_line(q, old, w);
      } else {
        pxempc.hh(s, t) = pxempc.hh(t, s) = w;
      }
    }
  ipos += diag_only ? r : r * (r + 1) / 2;
}

}  // namespace tvn::em_detail
