// The evaluations a maximiser asks of the likelihood, as one set of callables:
// the interface of an evaluation object. An analysis binds it to its
// likelihood context and search state (the default), tests bind it to
// objects of their own or to dense computations. Every search of this stage
// takes the set it evaluates through (the set in force, `likefns`, unless a
// caller passes another) and calls the likelihood only through it. Their
// iterate state stays in the shared records: estimates.parvec, the best
// point estimates.xbest/parbest that AI-REML and EM return to and Powell
// starts from, and the derivs_t `derivs` of the Newton step. An object that
// drives those searches has `estimates` as the best point of its search
// state and `derivs` as the derivatives of its context; the simplex reads
// neither.
#pragma once

#include <cstdint>
#include <functional>

#include "likelihood/likelihood.h"

namespace tvn {

struct likefns_t {
  // -2 log L and log L at x (nparm elements); iopt as the likelihood takes it
  // (0 plain, 1 with derivative matrices, -1 no cache look-up, -2 validation).
  // Keeps the counters (likelihoods.lcall, ncall), likelihoods.improved and the
  // best point (estimates.xbest, parbest, "BestPoint") of its search state.
  std::function<void(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt)> loglike;
  // Gradient of log L at the point of the last evaluation with derivative
  // matrices, on the covariance scale: devl1 and its norm lnorm.
  std::function<void()> derivatives;
  // The average-information matrix at that point, on the covariance scale:
  // devl2 = -0.5 x the AI matrix of -2 log L (half-stored); the argument is
  // not read.
  std::function<void(int32_t& ignored)> average_info;
};

// The set in force; empty members are bound to the analysis' evaluation
// object when the analysis starts (bind_likelihood, in the driver).
extern likefns_t likefns;

// The set of the evaluation object c with search state s (their records
// must outlive the set): loglike, derivatives_mmm and average_info on them,
// the re-orderings made as loglike makes them.
likefns_t likefns_of(likectx_t c, searchstate_t s);

// Calls of the members of lf; a member left empty stops the run with an
// internal-error message naming it. The forms without lf call the set in
// force.
void call_loglike(const likefns_t& lf, double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt);
void call_derivatives(const likefns_t& lf);
void call_average_info(const likefns_t& lf, int32_t& ignored);
void call_loglike(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt);
void call_derivatives();
void call_average_info(int32_t& ignored);

}  // namespace tvn
