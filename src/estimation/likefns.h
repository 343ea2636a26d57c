// The evaluations a maximiser asks of the likelihood, as one set of callables:
// the interface of an evaluation object. An analysis binds it to its
// likelihood context and search state (the default), tests bind it to
// objects of their own or to dense computations. Every search of this stage
// takes the set it evaluates through (the set in force, `likefns`, unless a
// caller passes another) and calls the likelihood only through it. The
// searches keep their iterate state in the object the set is bound to: the
// parameter vector and the best point (estimates.parvec, xbest, parbest,
// parnew, parsave) in the est of its search state, the derivatives of the
// Newton step in the dr of its context, and EM's solve and inverse in the
// context's storage and solutions; a set of functions of its own keeps them
// in the analysis' records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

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
  // The object the members evaluate (likefns_of); empty: the analysis'.
  std::shared_ptr<const likectx_t> ctx;
  std::shared_ptr<const searchstate_t> search;
};

// The context and search state of the object lf is bound to (the analysis'
// when it names none), and from them the records of the iterate state.
likectx_t context_of(const likefns_t& lf);
searchstate_t search_of(const likefns_t& lf);
estimates_t& estimates_of(const likefns_t& lf);
derivs_t& derivs_of(const likefns_t& lf);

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
