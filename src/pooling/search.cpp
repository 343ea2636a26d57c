// The derivative-free searches of the pooling cycle on -2 log L: the
// Nelder-Mead simplex and Powell's method with its quadratic line search,
// both the moves of the REML searches (estimation/simplex.h, powell.h) with
// the steps and the rules of pooling. A parameter that starts at 0 moves by
// the scale of its matrix, so that a covariance started at 0 is estimated.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/plpool.h"
#include "common/triord.h"
#include "common/units.h"
#include "estimation/powell.h"
#include "estimation/simplex.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

constexpr double rel_step = 0.2;      // steps relative to the parameters
constexpr int max_vertex_tries = 10;  // evaluations of one starting vertex

double minus2logl(const poolfn_t& fn, int32_t nparm, double* x) {
  double m2 = failed_fvalue, l = -failed_fvalue;
  fn(nparm, x, m2, l);
  return m2;
}

// The parameters of the Powell search vector v: v p0 where p0 is not 0,
// else (v - 1) times the absolute scale of the parameter.
void x2par(const powell_detail::search_t& st, const std::vector<double>& scale, const double* v, double* p) {
  for (int32_t i = 1; i <= st.nparm; ++i)
    p[i - 1] = st.p0(i) != 0.0 ? v[i - 1] * st.p0(i) : (v[i - 1] - 1.0) * scale[static_cast<size_t>(i - 1)];
}

}  // namespace

double matrix_scale(const double* parvec, int32_t i) {
  int32_t first = 0;
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    const int32_t np = part_nparms(k);
    if (i <= first + np) {
      double ss = 0.0;
      for (int32_t j = first; j < first + np; ++j) ss += parvec[j] * parvec[j];
      const double s = std::sqrt(ss / std::max(model.kkfit(k), 1));
      return s > 0.0 ? s : 1.0;
    }
    first += np;
  }
  return 1.0;
}

void part_simplex(const poolfn_t& fn, double& f, double* parvec, int32_t nparm) {
  using namespace simplex_detail;
  auto& mx = maximise;
  mx.simplx_step = rel_step;
  mx.simplx_its = 300;
  mx.simplx_conv = 1e-7;
  mx.converged = false;
  plpool.part_derivs = false;
  const std::vector<int32_t> est = powell_detail::estimated_list(nparm);
  const int32_t m = static_cast<int32_t>(est.size()), nv = m + 1;

  polytope_t poly;
  poly.nparm = nparm;
  poly.n = m;
  Vec<double> x(std::max(nparm, 1)), cen(std::max(nparm, 1)), xe(std::max(nparm, 1));
  alloc_or_stop("alloc simplex", [&] {
    poly.v.alloc(nparm, nv);
    poly.fv.alloc(nv);
  });
  const point_fn value = [&](double* y) { return minus2logl(fn, nparm, y); };
  auto store = [&](int32_t j, const double* y) {
    for (int32_t i = 1; i <= nparm; ++i) poly.v(i, j) = y[i - 1];
  };
  auto vertex_out = [&](int32_t j) {
    for (int32_t i = 1; i <= nparm; ++i) parvec[i - 1] = poly.v(i, j);
  };

  std::copy(parvec, parvec + nparm, x.data());
  poly.fv(nv) = value(x.data());
  store(nv, x.data());
  for (int32_t j = 1; j <= m; ++j) {
    const int32_t i = est[static_cast<size_t>(j - 1)];
    double step = rel_step * poly.v(i, nv);
    if (step == 0.0) step = rel_step * matrix_scale(&poly.v(1, nv), i);
    for (int32_t tries = 1;; ++tries) {
      for (int32_t r = 1; r <= nparm; ++r) x(r) = poly.v(r, nv);
      x(i) += step;
      poly.fv(j) = value(x.data());
      if (poly.fv(j) != failed_fvalue) break;
      if (tries == max_vertex_tries) return;
      step *= 0.5;
    }
    store(j, x.data());
  }

  for (int32_t iter = 1;; ++iter) {
    int32_t ihi = nv, ilo = nv, inhi = 0;
    rank_vertices(poly, ihi, ilo, inhi);
    const double flo = poly.fv(ilo);
    f = flo;
    if (inhi == 0) {
      // all vertices but the worst at the lowest value: nothing to move
      vertex_out(ilo);
      return;
    }
    step(poly, ihi, ilo, inhi, x.data(), cen, xe, value);
    const double var = variance(poly, flo);
    const int32_t lo = lowest(poly);
    f = poly.fv(lo);
    if (options.details && iter % 50 == 0) screen() << ff("simplex", iter, -0.5 * f) << '\n';
    if (iter > mx.simplx_its || var < mx.simplx_conv) {
      mx.converged = true;
      vertex_out(lo);
      if (options.details) screen() << ff("simplex", iter, f) << '\n';
      return;
    }
  }
}

void part_powell(const poolfn_t& fn, int32_t /*loop*/, double& f, double* parvec, int32_t nparm, int32_t limit) {
  using namespace powell_detail;
  search_t st;
  alloc_search(st, nparm);
  std::vector<double> scale(static_cast<size_t>(nparm), 0.0);
  for (int32_t i = 1; i <= nparm; ++i) {
    st.p0(i) = parvec[i - 1];
    st.s(i) = 1.0;
    if (parvec[i - 1] == 0.0) scale[static_cast<size_t>(i - 1)] = matrix_scale(parvec, i);
  }
  st.value = [&](search_t& s, const double* v) {
    x2par(s, scale, v, s.p.data());
    return minus2logl(fn, nparm, s.p.data());
  };
  st.flat_band = true;
  st.tries = 5;  // as the bracketing: an interpolation point invalid five times ends the search
  st.quiet = true;
  // the start point is not evaluated again, unless no valid point is known:
  // an invalid trial must not count as a decrease from "no value"
  st.fc = -2.0 * estimates.xbest;
  if (!(st.fc < failed_fvalue)) st.fc = st.value(st, st.s.data());

  rounds_t rr;
  rr.scale = rel_step;
  rr.fdiff = 1e-4;
  rr.conv = 0.2;
  rr.limit = limit > 0 ? limit : nparm + 10;
  if (options.details)
    rr.direction_done = [&](int32_t r, int32_t i) {
      screen() << fformat("(1X, A, I5, A, I4, A, G20.11)", {"IT=", r, " DIR=", i, " max.L", -0.5 * st.fc})
               << '\n';
    };
  if (nparm > 0) rounds(st, estimated_list(nparm), rr);
  f = st.fc;
  x2par(st, scale, st.s.data(), parvec);
}

}  // namespace tvn
