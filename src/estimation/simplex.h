// Derivative-free maximisation of log L by the Nelder-Mead downhill simplex,
// minimising f = -2 log L through likefns.loglike.
#pragma once

#include <cstdint>
#include <vector>

namespace tvn {

// fbest: on return f at the vertex returned in x. x (nparm): the starting
// point on entry, the best vertex on return. Parameters held fixed
// (fixparameters.fixcovparm) or copied from another (estimates.kparnos) take
// no part; the copies are restored before every evaluation. Sets
// maximise.converged (only when the variance of the vertex values fell below
// maximise.simplx_conv), maximise.cchanges and options.verbose.
void simplex(double& fbest, double* x, int32_t nparm);

// Table of old and new parameter values, one screen line per listed
// parameter (numbers 1..nparm, in the order given) whose values are not both
// zero; only with options.verbose.
void print_estimates(const double* old, const double* xnew, const std::vector<int32_t>& list);

namespace simplex_detail {
// Sets every parameter tied to another (estimates.kparnos(i,1) > 0) to the
// value of that other one, in parameter order; nothing without
// estimates.allsame.
void same_xvec(double* x, int32_t nparm);
}  // namespace simplex_detail

}  // namespace tvn
