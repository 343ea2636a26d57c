// Derivative-free maximisation of log L by the Nelder-Mead downhill simplex,
// minimising f = -2 log L through likefns.loglike.
#pragma once

#include <cstdint>

namespace tvn {

// fbest: on return f at the vertex returned in x. x (nparm): the starting
// point on entry, the best vertex on return. Parameters held fixed
// (fixparameters.fixcovparm) or copied from another (estimates.kparnos) take
// no part; the copies are restored before every evaluation. Sets
// maximise.converged (only when the variance of the vertex values fell below
// maximise.simplx_conv), maximise.cchanges and options.verbose.
void simplex(double& fbest, double* x, int32_t nparm);

}  // namespace tvn
