// Derivative-free maximisation of log L by Powell's method of conjugate
// directions, minimising f = -2 log L through likefns.loglike. The search
// works on a scaled vector s: parameter i is s(i) times its starting value.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

// fout: f at the point returned. x (nparm): the starting parameters on
// entry, the final ones on return. limit: iterations (below 1: nparm + 10).
// status: 1 when a convergence test was met, 0 when the limit ended it.
// Appends one line per searched direction to "directions" and one per
// iteration to "Iterates".
void powell(double& fout, double* x, int32_t nparm, int32_t limit, int32_t& status);

namespace powell_detail {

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
};

// Parameter i of the search: estimated, its direction searched.
bool estimated(int32_t i);

// st.p = v p0 element by element; canonical eigenvalues of a penalised
// canonical-decomposition run kept within their bounds.
void x2par(search_t& st, const double* v);

// Line search of f along st.u from st.s by quadratic interpolation through a
// triplet of points. mode 0: a direction of the set, with its step h; mode
// -1: the triplet of steps (-1, 0, 1) with values (fs, st.fc, fe) is known.
// On return st.s is at the lowest point found and st.fc its value.
void dflmin(search_t& st, int32_t mode, double& h, double fs = 0.0, double fe = 0.0);

}  // namespace powell_detail

}  // namespace tvn
