// The evaluations a maximiser asks of the likelihood, as one set of callables:
// an analysis binds them to the likelihood stage (the default), tests bind
// them to dense computations of their own. Every search of this stage calls
// the likelihood only through the set in force.
#pragma once

#include <cstdint>
#include <functional>

namespace tvn {

struct likefns_t {
  // -2 log L and log L at x (nparm elements); iopt as the likelihood takes it
  // (0 plain, 1 with derivative matrices, -1 no cache look-up, -2 validation).
  // Keeps the counters (likelihoods.lcall, ncall), likelihoods.improved and the
  // best point (estimates.xbest, parbest, "BestPoint").
  std::function<void(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt)> loglike;
  // Gradient of log L at the point of the last evaluation with derivative
  // matrices, on the covariance scale: derivs.devl1 and its norm derivs.lnorm.
  std::function<void()> derivatives;
  // The average-information matrix at that point, on the covariance scale:
  // derivs.devl2 = -0.5 x the AI matrix of -2 log L (half-stored); the
  // argument is not read.
  std::function<void(int32_t& ignored)> average_info;
};

// The set in force; empty members are bound to the likelihood stage when the
// analysis starts (bind_likelihood, in the driver).
extern likefns_t likefns;

// Calls of the members in force; a member left empty stops the run with an
// internal-error message naming it.
void call_loglike(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt);
void call_derivatives();
void call_average_info(int32_t& ignored);

}  // namespace tvn
