// Powell's conjugate-direction search on f = -2 log L with its quadratic line
// search. Every direction of the set is searched in turn; after each round
// the overall step may replace the direction of largest decrease, and
// directions are rescaled so that f has unit half-curvature along them.
#include "estimation/powell.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/wholefile.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/likelihoods.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/triord.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "estimation/iterlog.h"
#include "estimation/likefns.h"

namespace tvn {

namespace {

// A value this close to 1e36 marks a failed evaluation.
bool invalid(double f) { return std::abs(f - failed_fvalue) < 20.0 * numbers.zero; }

void append_line(const std::string& file, const std::string& line) { append_text_file(file, line + '\n'); }

std::string values_line(const char* label, const double* v, int32_t n) {
  std::string l = ff(label);
  for (int32_t i = 0; i < n; ++i) l += ff_item(v[i]);
  return l;
}

}  // namespace

namespace powell_detail {

bool estimated(int32_t i) {
  const auto& e = estimates.notfixed;
  return !e.allocated() || i < e.lbound() || i > e.ubound() || bool(e(i));
}

void x2par(search_t& st, const double* v) {
  for (int32_t i = 1; i <= st.nparm; ++i) st.p(i) = v[i - 1] * st.p0(i);
  if (!options.penalize || rtrim(penalties.penchoice) != "CANEIG") return;
  const std::string form = rtrim(penalties.can_form);
  const double lo = penalties.ceig_min + 0.1 * numbers.small;
  const double hi = penalties.ceig_max - 0.1 * numbers.small;
  double b1, b2;
  if (form == "ORIGINAL") b1 = lo, b2 = hi;
  else if (form == "LOGARITH") b1 = std::log(lo), b2 = std::log(hi);
  else if (form == "LOGISTIC") b1 = std::log(lo / hi), b2 = std::log(hi / lo);
  else return;  // "NO-CANON": no canonical eigenvalues in the vector
  const int32_t nl = model.kkfit.allocated() ? model.kkfit(1) : 0;
  for (int32_t i = estimates.npreres + 1; i <= std::min(st.nparm, estimates.npreres + nl); ++i)
    st.p(i) = std::clamp(st.p(i), b1, b2);
}

namespace {

double f_at(search_t& st, const double* v) {
  if (st.value) return st.value(st, v);
  x2par(st, v);
  double m2 = failed_fvalue, l = -failed_fvalue;
  call_loglike(*st.lf, st.p.data(), st.nparm, m2, l, 0);
  return m2;
}

double f_step(search_t& st, double t) {
  for (int32_t i = 1; i <= st.nparm; ++i)
    st.trial(i) = estimated(i) ? st.s(i) + t * st.u(i) : st.s(i);
  return f_at(st, st.trial.data());
}

// Point of the triplet with the lowest value (ties: the earlier).
int lowest(const double* F) {
  int k = 0;
  for (int j = 1; j < 3; ++j)
    if (F[j] < F[k]) k = j;
  return k;
}

}  // namespace

void dflmin(search_t& st, int32_t mode, double& h, double fs, double fe) {
  constexpr double open_end = 1e12;  // step of an open end of the triplet
  constexpr int max_evals = 12;      // evaluations of the interpolation loop
  const double zero = numbers.zero;
  h = std::abs(h);
  const double t0 = std::max(std::min(st.stepcap, 0.1 * h), 20.0 * st.tol);
  const double zlimit = 10.0 * t0;
  double T[3], F[3];
  double next = 0.0;
  bool have_next = false;

  if (mode == 0) {
    double t = t0;
    double f = f_step(st, t);
    for (int bad = 1; invalid(f) && bad < 5; ++bad) {
      t *= 0.95;
      f = f_step(st, t);
    }
    double d = f - st.fc;
    while (st.flat_band ? std::abs(d) <= zero : d == zero) {  // f unchanged: widen the step until it tells
      t *= 2.0;
      if (std::abs(t) > zlimit) {
        if (!st.quiet)
          screen() << ff("dflmin : max. change in parameter value does not") << '\n'
                   << ff("         alter function value(s) !!!") << '\n';
        return;
      }
      f = f_step(st, t);
      d = f - st.fc;
    }
    if (d > zero) {  // worse: look on the other side
      T[0] = -open_end, T[1] = 0.0, T[2] = t;
      F[0] = failed_fvalue, F[1] = st.fc, F[2] = f;
      next = -t0;
    } else {
      T[0] = 0.0, T[1] = t, T[2] = open_end;
      F[0] = st.fc, F[1] = f, F[2] = failed_fvalue;
      next = t + t0;
    }
    have_next = true;
  } else {
    T[0] = -1.0, T[1] = 0.0, T[2] = 1.0;
    F[0] = fs, F[1] = st.fc, F[2] = fe;
  }

  int nev = 0;
  for (;;) {
    if (!have_next) {
      // parabola through the triplet
      const double a = T[1] - T[2], b = T[2] - T[0], c = T[0] - T[1];
      const double den = F[0] * a + F[1] * b + F[2] * c;
      if (options.details && !st.quiet) {
        screen() << values_line("", T, 3) << '\n' << values_line("", F, 3) << '\n';
      }
      if (std::abs(den) < zero) {
        if (!st.quiet) screen() << ff("equations undetermined", den) << '\n';
        break;
      }
      const double abc = a * b * c;
      // two equal steps leave the curvature undetermined: take it as flat
      double curv = abc != 0.0 ? -2.0 * den / abc : zero;
      if (std::abs(abc) < zero) curv = std::max(zero, curv);
      st.curvature = curv;
      if (nev >= max_evals) break;
      if (curv < zero) {  // no minimum: go beyond the better end
        next = F[0] < F[2] ? T[0] - zlimit : T[2] + zlimit;
      } else {
        const double ts = 0.5 *
                          ((T[1] * T[1] - T[2] * T[2]) * F[0] + (T[2] * T[2] - T[0] * T[0]) * F[1] +
                           (T[0] * T[0] - T[1] * T[1]) * F[2]) /
                          den;
        const double d1 = T[0] - ts, d3 = T[2] - ts;
        if (std::abs(d1) > zlimit && std::abs(d3) > zlimit) {
          if (ts < T[0] - zlimit) {
            next = T[0] - zlimit;
          } else if (ts > T[2] + zlimit) {
            next = T[2] + zlimit;
          } else {
            if (st.quiet || (options.penalize && penalties.ptune > 0.0)) break;
            screen() << ff("d1,d3", std::abs(d1), std::abs(d3), "   zlimit", zlimit) << '\n'
                     << values_line("", T, 3) << '\n'
                     << values_line("", F, 3) << '\n'
                     << ff("error : should not occur") << '\n';
            next = ts;
          }
        } else {
          if (std::abs(d1) < st.tol || std::abs(d3) < st.tol || std::abs(T[1] - ts) < st.tol) break;
          if (std::abs(ts - T[lowest(F)]) <= 0.03 * std::abs(ts)) break;
          next = ts;
        }
      }
    }
    have_next = false;

    double f = f_step(st, next);
    ++nev;
    for (int32_t tried = 1; invalid(f) && nev < max_evals && (st.tries < 1 || tried < st.tries); ++tried) {
      next *= 0.95;
      f = f_step(st, next);
      ++nev;
    }
    if (F[0] == failed_fvalue && F[2] == failed_fvalue) {
      // a first trial that never became valid closes the bracket on one
      // side, the open end the other: the new point takes the place of the
      // end on its side, and where it fails too the search ends
      if (f == failed_fvalue) break;
      (next < T[1] ? T[0] : T[2]) = next;
      (next < T[1] ? F[0] : F[2]) = f;
      continue;
    }
    int32_t failed = 0;
    triord(F, T, f, next, 0, failed);
    if (failed != 0) {
      const estimates_t& best = st.lf ? estimates_of(*st.lf) : estimates;
      screen() << values_line("lfail", F, 3) << values_line("", T, 3) << '\n'
               << ff(best.xbest) << values_line("", best.parbest.data(), static_cast<int32_t>(best.parbest.size()))
               << '\n'
               << values_line("", st.s.data(), st.nparm) << '\n';
      programmed_pause();
      return;
    }
    if (f == failed_fvalue) break;
  }

  const int k = lowest(F);
  st.fc = F[k];
  for (int32_t i = 1; i <= st.nparm; ++i)
    if (estimated(i)) st.s(i) += T[k] * st.u(i);
}

void alloc_search(search_t& st, int32_t nparm) {
  alloc_or_stop("alloc powell", [&] {
    st.nparm = nparm;
    for (Vec<double>* v : {&st.p0, &st.s, &st.p, &st.u, &st.trial}) v->alloc(nparm);
  });
}

std::vector<int32_t> estimated_list(int32_t nparm) {
  std::vector<int32_t> est;
  for (int32_t i = 1; i <= nparm; ++i)
    if (estimated(i)) est.push_back(i);
  return est;
}

int32_t rounds(search_t& st, const std::vector<int32_t>& est, const rounds_t& rr) {
  const int32_t nparm = st.nparm;
  const double scale = rr.scale;
  Mat<double> D;  // direction set, one direction per column
  Vec<double> h, lim, s0, e;
  alloc_or_stop("alloc powell", [&] {
    for (Vec<double>* v : {&h, &lim, &s0, &e}) v->alloc(nparm);
    D.alloc(nparm, nparm);
  });
  for (int32_t i = 1; i <= nparm; ++i) {
    h(i) = scale;
    lim(i) = 0.1 * scale;
  }
  for (const int32_t i : est) D(i, i) = 0.1 * scale;
  st.stepcap = 0.1 * scale;

  for (int32_t r = 1;; ++r) {
    if (rr.round_start) rr.round_start(r);
    for (int32_t i = 1; i <= nparm; ++i) s0(i) = st.s(i);
    const double fs = st.fc;
    double dmax = 0.0;
    int32_t m = 0;

    for (const int32_t i : est) {
      for (int32_t j = 1; j <= nparm; ++j) st.u(j) = D(j, i);
      const double fprev = st.fc;
      st.curvature = 0.0;
      st.tol = 0.05 * h(i) / scale;
      dflmin(st, 0, h(i));
      if (fprev - st.fc > dmax) {
        dmax = fprev - st.fc;
        m = i;
      }
      if (st.curvature > numbers.zero) {
        const double q = std::sqrt(0.5 * st.curvature);
        for (int32_t j = 1; j <= nparm; ++j) D(j, i) /= q;
        h(i) *= q;
      }
      if (rr.direction_done) rr.direction_done(r, i);
    }

    // extrapolation along the step of this round
    for (int32_t i = 1; i <= nparm; ++i) e(i) = 2.0 * st.s(i) - s0(i);
    const double fe = f_at(st, e.data());

    const auto sq = [](double v) { return v * v; };
    if (fe < fs && (fs - 2.0 * st.fc + fe) * sq(fs - st.fc - dmax) < 0.5 * dmax * sq(fs - fe)) {
      double umax = 0.0;
      for (int32_t i = 1; i <= nparm; ++i) {
        st.u(i) = estimated(i) ? st.s(i) - s0(i) : 0.0;
        if (estimated(i)) umax = std::max(umax, std::abs(st.u(i) / lim(i)));
      }
      // a round that left s where it was gives no new direction
      if (umax > 0.0 && std::isfinite(umax)) {
        const auto at = std::find(est.begin(), est.end(), m);
        for (auto k = at; k != est.end() && k + 1 != est.end(); ++k) {
          for (int32_t j = 1; j <= nparm; ++j) D(j, *k) = D(j, *(k + 1));
          h(*k) = h(*(k + 1));
        }
        const int32_t last = est.back();
        h(last) = scale / umax;
        st.stepcap = 1.0;
        st.curvature = 0.0;
        st.tol = 0.05 * h(last) / scale;
        dflmin(st, -1, h(last), fs, fe);
        if (st.curvature > numbers.zero) {
          const double q = std::sqrt(0.5 * st.curvature);
          for (int32_t j = 1; j <= nparm; ++j) D(j, last) = st.u(j) / q;
          h(last) *= q;
        }
      }
    }

    // largest relative change of a parameter, in percent (absolute where
    // the search vector started the round at zero)
    double pc = 0.0;
    for (const int32_t i : est) {
      const double d = st.s(i) - s0(i);
      pc = std::max(pc, std::abs(s0(i) != 0.0 ? d / s0(i) : d));
    }
    pc *= 100.0;

    const int32_t test = std::abs(fs - st.fc) < rr.fdiff ? 1 : pc < rr.conv ? 2 : 0;
    if (rr.round_done) rr.round_done(r, fs, pc, test);
    if (test != 0) return 1;
    if (r >= rr.limit) return 0;
  }
}

}  // namespace powell_detail

void powell(double& fout, double* x, int32_t nparm, int32_t limit, int32_t& status, const likefns_t& lf) {
  using namespace powell_detail;
  const estimates_t& e = estimates_of(lf);
  likelihoods_t& lk = search_of(lf).lk;
  if (e.allsame) {
    screen() << ff("POWELL 4 SAMEVAR") << '\n';
    tvn_notyet();
  }
  const double scale = maximise.powell_scale;
  if (!(scale > 0.0)) {
    // every step and direction of the search is a multiple of the scale
    errl(1, ff("Routine \"POWELL\": scale of the search vector must be positive; it is", scale));
    write_errlines(1, 1, true);
  }
  if (limit < 1) limit = nparm + 10;

  search_t st;
  st.lf = &lf;
  alloc_search(st, nparm);
  const std::vector<int32_t> est = estimated_list(nparm);

  open_tvnlog(-log_unit);
  if (unit_isopen(log_unit)) {
    unit(log_unit) << ff("Starting DF search using POWELL -- log L =", e.xbest) << '\n';
    unit_close(log_unit);
  }

  for (int32_t i = 1; i <= nparm; ++i) {
    st.p0(i) = x[i - 1];
    st.s(i) = 1.0;
  }

  // no valid evaluation yet when -2 log L is the invalid value (or beyond it)
  double f0 = -2.0 * e.xbest;
  if (!invalid(f0) && f0 < failed_fvalue) {
    screen() << fformat("('Start: log l = ',g20.10)", {e.xbest}) << '\n';
  } else {
    f0 = f_at(st, st.s.data());
    if (invalid(f0)) {
      errl(1, ff("Routine \"POWELL\": Invalid starting point "));
      errl(2, nparm > 0 ? ff(x[0], nparm, x[nparm - 1]) : ff(nparm));
      write_errlines(1, 2, true);
    }
  }
  st.fc = f0;

  rounds_t rr;
  rr.scale = scale;
  rr.fdiff = maximise.powell_fdiff;
  rr.conv = maximise.powell_conv;
  rr.limit = limit;
  rr.round_start = [&lk](int32_t) { lk.lcall = 0; };
  rr.direction_done = [&](int32_t r, int32_t i) {
    const std::string l = fformat("(1x,'IT=',i5,' DIR=',i4,' max.L',g20.11)", {r, i, -0.5 * st.fc});
    screen() << l << '\n';
    append_line("directions", l);
  };
  rr.round_done = [&](int32_t r, double fs, double pc, int32_t test) {
    std::string lines = fformat("(' IT=',i4,3x,'F=',f20.5,3x,'D=',f15.7,'  CH=',f10.3)",
                                {r, -0.5 * st.fc, 0.5 * (fs - st.fc), pc});
    screen() << lines << '\n';
    // the change in log L of the last rounds, for the summary
    auto& cc = maximise.cchanges;
    for (int32_t k = 1; k <= 2; ++k) cc(k, 1) = cc(k + 1, 1);
    cc(3, 1) = 0.5 * (fs - st.fc);
    if (test == 1) {
      lines += '\n' + ff("CONVERGENCE : Change in function value", maximise.powell_fdiff);
      screen() << ff("CONVERGENCE : CHANGE IN FUNCTION VALUE", maximise.powell_fdiff) << '\n';
    } else if (test == 2) {
      lines += '\n' + ff("CONVERGENCE : Change in parameters", maximise.powell_conv, pc);
      screen() << ff("CONVERGENCE : CHANGE IN PARAMETERS", maximise.powell_conv) << '\n';
    }
    if (test != 0) {
      // the measures of the round beside their criteria, either of which ends the search
      for (const std::string& l :
           {measure_line("    Change in -2 log L in the round", fs - st.fc, rr.fdiff, true, test == 1),
            measure_line("    Largest change of a parameter (%)", pc, rr.conv, false, test == 2)}) {
        screen() << l << '\n';
        lines += '\n' + l;
      }
    }
    append_line(filenames.iterates, lines);
  };
  status = rounds(st, est, rr);
  // the summary, the screen and the exit status of the run follow how the
  // search ended: converged, or at its limit of rounds
  auto& mx = maximise;
  mx.converged = status == 1;
  mx.at_limit = status != 1;
  mx.stalled = false;
  mx.limit_search = "Powell";
  mx.limit_its = limit;
  mx.limit_cut = 0;

  fout = st.fc;
  x2par(st, st.s.data());
  for (int32_t i = 1; i <= nparm; ++i) x[i - 1] = st.p(i);
}

}  // namespace tvn
