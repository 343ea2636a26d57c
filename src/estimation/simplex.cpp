// Nelder-Mead downhill simplex on f = -2 log L: reflection (coefficient 1),
// expansion (2), outside and inside contraction (0.5) and shrinking towards
// the lowest vertex. Each vertex keeps its value; a failed evaluation returns
// f = 1e36 and so ranks last in every comparison.
#include "estimation/simplex.h"

#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/fixparameters.h"
#include "common/likelihoods.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/triord.h"
#include "common/units.h"
#include "estimation/iterlog.h"
#include "estimation/likefns.h"

namespace tvn {

namespace {

// Sets every parameter tied to another (estimates.kparnos(i,1) > 0) to the
// value of that other one, in parameter order; nothing without equality
// constraints.
void same_xvec(double* x, int32_t nparm) {
  if (!estimates.allsame) return;
  for (int32_t i = 1; i <= nparm; ++i) {
    const int32_t to = estimates.kparnos(i, 1);
    if (to > 0) x[to - 1] = x[estimates.kparnos(i, 2) - 1];
  }
}

double minus2logl(const likefns_t& lf, double* x, int32_t nparm) {
  double m2 = failed_fvalue, l = -failed_fvalue;
  call_loglike(lf, x, nparm, m2, l, 0);
  return m2;
}

// Element i of a logical array that may be unallocated or shorter.
bool flag(const Vec<logical>& v, int32_t i) {
  return v.allocated() && i >= v.lbound() && i <= v.ubound() && bool(v(i));
}

bool fixed_parameter(int32_t i) { return flag(fixparameters.fixcovparm, i); }

// Table of old and new values, one screen line per listed parameter whose
// values are not both zero; only in verbose mode.
void parameter_table(const double* old, const double* xnew, const std::vector<int32_t>& list) {
  for (const int32_t i : list) print_estimate_line(i, old[i - 1], xnew[i - 1]);
}

// The invalid-polytope report: the vertex values on the screen, then in the
// message buffer five to a line, to screen and log.
void report_invalid(const Vec<double>& fv, int32_t nv) {
  std::string all = " ";
  std::vector<FArg> vals;
  for (int32_t j = 1; j <= nv; ++j) {
    all += ff_item(fv(j));
    vals.emplace_back(fv(j));
  }
  screen() << all << '\n';
  errl(1, ff("SIMPLEX: Invalid polytope"));
  int k = 1;
  for (const std::string& l : fformat_lines("(1x,5g23.14)", vals)) {
    if (k >= errorlines_t::nlines - 1) break;
    errl(++k, l);
  }
  errl(++k, ff("Finshing DF search"));
  write_errlines(1, k, false);
}

}  // namespace

namespace simplex_detail {

int32_t lowest(const polytope_t& p) {
  const int32_t nv = p.n + 1;
  int32_t lo = nv;
  for (int32_t j = 1; j < nv; ++j)
    if (p.fv(j) < p.fv(lo)) lo = j;
  return lo;
}

void rank_vertices(const polytope_t& p, int32_t& ihi, int32_t& ilo, int32_t& inhi) {
  const int32_t nv = p.n + 1;
  ihi = ilo = nv;
  for (int32_t j = 1; j <= p.n; ++j) {
    if (p.fv(j) > p.fv(ihi)) ihi = j;
    if (p.fv(j) < p.fv(ilo)) ilo = j;
  }
  const double flo = p.fv(ilo);
  inhi = 0;
  for (int32_t j = 1; j <= nv; ++j)
    if (j != ihi && p.fv(j) > flo && (inhi == 0 || p.fv(j) > p.fv(inhi))) inhi = j;
}

void step(polytope_t& p, int32_t ihi, int32_t ilo, int32_t inhi, double* x, Vec<double>& cen, Vec<double>& xe,
          const point_fn& f) {
  const int32_t nparm = p.nparm, n = p.n, nv = n + 1;
  auto& v = p.v;
  auto& fv = p.fv;
  auto store = [&](int32_t j, const double* y) {
    for (int32_t i = 1; i <= nparm; ++i) v(i, j) = y[i - 1];
  };
  const double flo = fv(ilo), fhi = fv(ihi), fnhi = fv(inhi);

  for (int32_t i = 1; i <= nparm; ++i) {
    double sum = 0.0;
    for (int32_t j = 1; j <= nv; ++j)
      if (j != ihi) sum += v(i, j);
    cen(i) = sum / n;
  }

  // reflection of the highest vertex through the centroid of the others
  for (int32_t i = 1; i <= nparm; ++i) x[i - 1] = 2.0 * cen(i) - v(i, ihi);
  const double fr = f(x);

  if (fr >= flo && fr <= fnhi) {
    store(ihi, x);
    fv(ihi) = fr;
  } else if (fr < flo) {
    for (int32_t i = 1; i <= nparm; ++i) xe(i) = cen(i) + 2.0 * (x[i - 1] - cen(i));
    const double fe = f(&xe(1));
    if (fe < fr) {
      store(ihi, &xe(1));
      fv(ihi) = fe;
    } else {
      store(ihi, x);
      fv(ihi) = fr;
    }
  } else {
    // contraction: outside when the reflected point beats the highest
    // vertex, inside otherwise
    const bool outside = fr < fhi;
    const double fref = outside ? fr : fhi;
    for (int32_t i = 1; i <= nparm; ++i) x[i - 1] = cen(i) + 0.5 * ((outside ? x[i - 1] : v(i, ihi)) - cen(i));
    const double fk = f(x);
    if (fk < fref) {
      store(ihi, x);
      fv(ihi) = fk;
    } else {
      // shrink every vertex towards the lowest
      for (int32_t j = 1; j <= nv; ++j) {
        if (j == ilo) continue;
        for (int32_t i = 1; i <= nparm; ++i) v(i, j) = 0.5 * (v(i, j) + v(i, ilo));
        fv(j) = f(&v(1, j));
      }
    }
  }
}

double variance(const polytope_t& p, double flo) {
  const int32_t nv = p.n + 1;
  double sd = 0.0, sd2 = 0.0;
  for (int32_t j = 1; j <= nv; ++j) {
    const double d = p.fv(j) - flo;
    sd += d;
    sd2 += d * d;
  }
  return (sd2 - sd * sd / nv) / p.n;
}

}  // namespace simplex_detail

void simplex(double& fbest, double* x, int32_t nparm, const likefns_t& lf) {
  using namespace simplex_detail;
  errl(1, ff("Starting DF search using SIMPLEX -- log L =", estimates.xbest));
  write_errlines(1, 1, false);

  if (estimates.allsame) {
    same_xvec(x, nparm);
    double m2 = failed_fvalue, l = -failed_fvalue;
    call_loglike(lf, x, nparm, m2, l, 0);
    estimates.xbest = l;
  } else {
    if (!estimates.kparnos.allocated()) estimates.kparnos.alloc(nparm, 2);
    estimates.kparnos.fill(-9);
  }

  // free parameters: neither a copy of another nor held fixed
  Vec<int32_t> jvec(nparm);
  int32_t n = 0;
  for (int32_t i = 1; i <= nparm; ++i)
    if (estimates.kparnos(i, 1) <= 0 && !fixed_parameter(i)) jvec(i) = ++n;
  {
    std::string l = ff("kparm", n, nparm, " jvec");
    for (int32_t i = 1; i <= nparm; ++i) l += ff_item(jvec(i));
    screen() << l << '\n';
  }
  std::vector<int32_t> listed;
  for (int32_t i = 1; i <= nparm; ++i)
    if (jvec(i) > 0) listed.push_back(i);
  if (nparm > n)
    for (int32_t i = 1; i <= nparm; ++i) listed.push_back(i);

  Vec<double> delta(nparm), old(nparm), cen(nparm), xe(nparm);
  for (int32_t i = 1; i <= nparm; ++i) {
    delta(i) = maximise.simplx_step * x[i - 1];
    old(i) = x[i - 1];
  }

  // the polytope: vertex n+1 the starting point, vertex j the start moved
  // along the j-th free parameter
  const int32_t nv = n + 1;
  polytope_t poly;
  poly.nparm = nparm;
  poly.n = n;
  poly.v.alloc(nparm, nv);
  poly.fv.alloc(nv);
  Mat<double>& v = poly.v;
  Vec<double>& fv = poly.fv;
  auto store = [&](int32_t j, const double* y) {
    for (int32_t i = 1; i <= nparm; ++i) v(i, j) = y[i - 1];
  };
  // tied parameters take their values before every evaluation
  const point_fn f = [&](double* y) {
    same_xvec(y, nparm);
    return minus2logl(lf, y, nparm);
  };

  maximise.converged = false;
  same_xvec(x, nparm);
  fv(nv) = minus2logl(lf, x, nparm);
  store(nv, x);
  for (int32_t i = 1; i <= nparm; ++i) {
    const int32_t j = jvec(i);
    if (j < 1) continue;
    for (int halvings = 0;; ++halvings) {
      if (halvings == 4) {
        errl(1, ff("SIMPLEX: Could not establish initial polytope"));
        write_errlines(1, 1, true);
      }
      x[i - 1] = old(i) + delta(i);
      same_xvec(x, nparm);
      fv(j) = minus2logl(lf, x, nparm);
      if (fv(j) != failed_fvalue) break;
      delta(i) *= 0.5;
    }
    store(j, x);
    x[i - 1] = old(i);
  }

  int32_t iter = 0;
  double var = 0.0;
  for (;;) {
    ++iter;
    likelihoods.lcall = 0;

    // highest and lowest vertex; ties go to the starting point, then the
    // lowest number
    int32_t ihi = nv, ilo = nv, inhi = 0;
    rank_vertices(poly, ihi, ilo, inhi);
    const double flo = fv(ilo);
    const double xref = -0.5 * flo;
    fbest = flo;

    if (inhi == 0) {
      // every vertex but the highest holds the lowest value
      if (options.penalize) return;
      report_invalid(fv, nv);
      const int32_t lo = lowest(poly);
      fbest = fv(lo);
      for (int32_t i = 1; i <= nparm; ++i) x[i - 1] = v(i, lo);
      same_xvec(x, nparm);
      screen() << ff("         max. log likelihood =", -0.5 * fbest) << '\n';
      options.verbose = true;
      parameter_table(old.data(), x, listed);
      if (n == 0) return;
      inhi = ilo;
    }
    step(poly, ihi, ilo, inhi, x, cen, xe, f);

    // variance of the vertex values, shifted by the lowest value of this
    // iteration
    var = variance(poly, flo);

    fbest = fv(lowest(poly));
    const double xlogl = -0.5 * fbest;
    if (iter % 25 == 0) {
      screen() << fformat("('Simplex: Iterate=',i5,2x,'Variance=',g13.5,2x,'log L=',g15.7)",
                          {iter, var, xlogl})
               << '\n';
    }
    for (int32_t c = 1; c <= 4; ++c) {
      maximise.cchanges(1, c) = maximise.cchanges(2, c);
      maximise.cchanges(2, c) = maximise.cchanges(3, c);
    }
    maximise.cchanges(3, 1) = xlogl - xref;
    maximise.cchanges(3, 2) = var;

    if (iter > maximise.simplx_its || var < maximise.simplx_conv) break;
  }

  // converged only when the variance test ended the search, not the limit:
  // the summary, the screen and the exit status of the run follow it
  maximise.converged = var < maximise.simplx_conv;
  maximise.at_limit = !maximise.converged;
  maximise.stalled = false;
  maximise.limit_search = "simplex";
  maximise.limit_its = maximise.simplx_its;
  maximise.limit_cut = 0;
  const int32_t lo = lowest(poly);
  fbest = fv(lo);
  for (int32_t i = 1; i <= nparm; ++i) x[i - 1] = v(i, lo);
  same_xvec(x, nparm);
  screen() << ff("Simplex: no. of iterates     =", iter) << '\n'
           << ff("         max. log likelihood =", -0.5 * fbest) << '\n'
           << measure_line("    Variance of the values at the vertices", var, maximise.simplx_conv, false, true) << '\n';
  options.verbose = true;
  parameter_table(old.data(), x, listed);
}

}  // namespace tvn
