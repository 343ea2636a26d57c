// The estimation driver and the maximisation algorithms of REML.
//
// For every estimating run (step 14 of ARCHITECTURE.md), and for the
// pooling searches, which share the moves of simplex and Powell. The driver
// evaluates the start, runs the search of maximise.search_type (by default
// maximise.ncycle cycles of EM then AI-REML), the optional derivative-free
// check, and at the final point the AI matrix with its files ("Iterates",
// "AvInfoParms", "AvInfoCovs"; Powell also "directions"). After an AI-REML
// search, variances left at the floor of the parameterisation, and matrices
// whose factor has every diagonal there (rank 0), are compared with the
// model that holds them at 0 (their effects out of the data part,
// estimates.atzero): its other parameters are maximised again, and the
// higher maximum is the result.
//
// Every search evaluates the likelihood only through the likefns_t passed
// in (estimation/likefns.h: the interface of an evaluation object; likefns,
// the set in force, by default), which the driver binds to the analysis'
// object (bind_likelihood, app/likebind.h) and tests to objects or dense
// computations of their own. AI-REML, EM and Powell keep their iterate
// state in the object that set is bound to (estimates_of, derivs_of); the
// EM M-step solves and inverts the factor in its context's storage (the
// elements of the inverse that the PX regressions read outside the pattern
// solved for with the factor first) and calls the PX-EM M-step of pxem.
//
// The interface: this header (the driver), estimation/likefns.h (the
// evaluation object), estimation/simplex.h and estimation/powell.h (the
// derivative-free maximisers and their moves).
//
// Status: a search stopped at its limit of iterates without converging
// writes the results of its best point and ends the run with exit status 2;
// the searches write maximise.converged and maximise.cchanges.
#pragma once

#include <cstdint>

#include "estimation/likefns.h"

namespace tvn {

// Maximises log L from estimates.parvec by the search of
// maximise.search_type and evaluates the final point, every evaluation
// through lf (the set in force unless another is passed).
void get_estimates(const likefns_t& lf = likefns);

namespace getest_detail {
// The automatic number of AI-REML iterates for nparm parameters.
int32_t auto_aireml_its(int32_t nparm);
}  // namespace getest_detail

}  // namespace tvn
