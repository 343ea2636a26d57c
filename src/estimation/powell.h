// Derivative-free maximisation of log L by Powell's method of conjugate
// directions, minimising f = -2 log L through the loglike of a likefns_t. The search
// works on a scaled vector s: parameter i is s(i) times its starting value.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/tvn_array.h"
#include "estimation/likefns.h"

namespace tvn {

// fout: f at the point returned. x (nparm): the starting parameters on
// entry, the final ones on return. limit: iterations (below 1: nparm + 10).
// status: 1 when a convergence test was met, 0 when the limit ended it.
// Appends one line per searched direction to "directions" and one per
// iteration to "Iterates". Evaluates through lf; starts from the best point
// of its object (estimates_of(lf).xbest).
void powell(double& fout, double* x, int32_t nparm, int32_t limit, int32_t& status,
            const likefns_t& lf = likefns);

// The search and its line search, shared with the Powell search of pooling.
namespace powell_detail {

struct search_t;
// f at the search vector v (nparm elements); the parameters of the point
// may be left in st.p.
using value_fn = std::function<double(search_t& st, const double* v)>;

// What the search and its line search share.
struct search_t {
  int32_t nparm = 0;
  Vec<double> p0;      // starting parameters
  Vec<double> s;       // search vector: parameters s(i) p0(i)
  Vec<double> p;       // parameters of the last trial point
  Vec<double> u;       // direction of the line search
  Vec<double> trial;   // search vector of the trial point
  double fc = 0.0;     // f at s
  double stepcap = 0.0;
  double curvature = 0.0;  // second derivative of f along u found by the last line search
  double tol = 0.0;        // smallest meaningful difference of steps along u
  value_fn value;          // f; empty: the REML likelihood at x2par(v) through lf
  const likefns_t* lf = &likefns;
  // ---- rules of the line search (the REML search: all off)
  bool flat_band = false;  // a first trial within +-numbers.zero of fc counts as no change
  int32_t tries = 0;       // evaluations of one interpolation point while invalid; 0: no bound but the search's
  bool quiet = false;      // no screen lines; a parabola's minimum far beyond both ends ends the search
};

// Parameter i of the search: estimated, its direction searched.
bool estimated(int32_t i);
// The estimated parameters, in order.
std::vector<int32_t> estimated_list(int32_t nparm);
// The vectors of st at nparm elements.
void alloc_search(search_t& st, int32_t nparm);

// st.p = v p0 element by element; canonical eigenvalues of a penalised
// canonical-decomposition run kept within their bounds.
void x2par(search_t& st, const double* v);

// Rounds of Powell's method from st.s (value st.fc) over the estimated
// parameters est: the direction set starts as 0.1 scale times the unit
// vectors, with steps scale; each round searches every direction, then may
// replace the direction of largest decrease by the round's overall step.
// Ends when f changed by less than fdiff in a round, when the largest
// relative change of a parameter (absolute where it started the round at
// zero), in percent, is below conv, or after limit rounds.
struct rounds_t {
  double scale = 0.2, fdiff = 1e-4, conv = 0.5;
  int32_t limit = 1;
  std::function<void(int32_t round)> round_start;                  // may be empty
  std::function<void(int32_t round, int32_t dir)> direction_done;  // may be empty
  // test: 0 none met, 1 the change of f, 2 the change of the parameters
  std::function<void(int32_t round, double fstart, double pc, int32_t test)> round_done;  // may be empty
};
// 1 when a convergence test ended the search, 0 when the limit did.
int32_t rounds(search_t& st, const std::vector<int32_t>& est, const rounds_t& rr);

// Line search of f along st.u from st.s by quadratic interpolation through a
// triplet of points. mode 0: a direction of the set, with its step h; mode
// -1: the triplet of steps (-1, 0, 1) with values (fs, st.fc, fe) is known.
// On return st.s is at the lowest point found and st.fc its value.
void dflmin(search_t& st, int32_t mode, double& h, double fs = 0.0, double fe = 0.0);

}  // namespace powell_detail

}  // namespace tvn
