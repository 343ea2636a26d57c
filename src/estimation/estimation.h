// Estimation driver and maximisation algorithms.
//
// The derivative-free maximisers (estimation): `simplex` (`estimation/simplex.h`)
// and `powell` (`estimation/powell.h`) minimise -2 log L over the parameter
// vector passed in, evaluating it only through the `likefns_t` they are given
// (`estimation/likefns.h`; by default the set in force, `likefns`), which the
// analysis binds to its evaluation object (`likefns_of`) and tests to objects
// or functions of their own. Their moves (`simplex_detail`: ranking, one iterate, the variance;
// `powell_detail::rounds` and `dflmin` with the function evaluated in
// `search_t::value`) serve the pooling searches too. They write
// `maximise.converged`, `maximise.cchanges`, reset `likelihoods.lcall`
// (`common/likelihoods.h`) at every iterate, and Powell's search appends to
// "Iterates" and "directions".
//
// The estimation driver `get_estimates` (`estimation/estimation.h`,
// `estimation/getest.cpp`) evaluates the start, runs the search of
// `maximise.search_type` (by default `maximise.ncycle` cycles of EM then
// AI-REML; `maximise.icycle` the current one), the optional derivative-free
// check, and at the final point the AI matrix with its files. After an
// AI-REML search, variances left at the floor of the parameterisation are
// compared with the model that holds them at 0 (their effects out of the
// data part, `estimates.atzero`): its other parameters are maximised again,
// and the higher maximum is the result. `em_algorithm`
// (`estimation/em.h`; `em.cpp` the loop, `em_quad.cpp` the quadratic forms,
// trace terms and random-effect update, penalised splines with the elements of
// their penalty from `semip_elements` of mme, `em_resid.cpp` the residual update from
// one pass over "recoded3.bin", with the residuals of `calc_residuals`) solves and inverts the kept factor (dense
// LAPACK or the sparse inverse of ordering), reads the structure inverses
// through the relationship sources of mme, calls the PX-EM M-step of pxem, and
// keeps the start of each iterate in `estimates.parsave`; the per-subject work
// arrays of the residual update (`em_detail::wcwnw_t`) live for one call.
//
// estimation (`estimation/estimation.h`): `get_estimates` (the search
// types), `ai_reml` with the Jacobian, the modified Newton step, the line
// search, "Iterates", "AvInfoParms", "AvInfoCovs"; `em_algorithm` (em*.cpp,
// with the PX-EM M-steps of pxem); simplex and Powell. They evaluate the
// likelihood only through the `likefns_t` passed in (`estimation/likefns.h`,
// the interface of an evaluation object; `likefns` by default), bound to the
// analysis' object by the driver's `bind_likelihood` (`app/likebind.h`) and
// to objects or dense computations of their own in the tests. AI-REML, EM
// and Powell keep their iterate state in the object that set is bound to
// (`estimates_of`, `derivs_of`: the parameter vector and best point of its
// search state, the derivatives of its context), and the EM M-step solves
// and inverts the factor in its context's storage.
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
