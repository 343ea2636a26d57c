// AI-REML: iterates of Newton steps on the average-information matrix,
// with the free-parameter map of each step.
#pragma once

#include <cstdint>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/tvn_array.h"
#include "estimation/likefns.h"

namespace tvn {

// At most maxits iterates from estimates.parvec; under the automatic limit
// (maximise.aireml_auto) at most maxits iterates that take the full Newton
// step and aireml_cut_cap(nparm) whose step is cut short (by the line search
// or the limits of one step). iter: running number of
// printed iterates (0 at the start of an analysis); logl: log L at the start
// (overwritten when the best point is read back). Ends with
// estimates.parvec = estimates.parbest. Evaluates through lf and keeps the
// iterate state in its object: the parameter vector and best point of its
// search state (estimates_of), the derivatives of its context (derivs_of);
// the files "AvInfoParms"/"AvInfoCovs" only for a search state that writes
// "BestPoint".
// Whether the AI-REML search that ended at the best point goes on along the
// edge of the parameter space, outside a search along the edge or with
// parameters held at zero: diagonals of factors at their floor there, none
// of which the model can leave out, or a matrix at rank 0 (rank0_nestable),
// whose model without its effect is maximised next.
bool continues_along_edge();
void ai_reml(int32_t maxits, int32_t& iter, double& logl, const likefns_t& lf = likefns);
// The cap of the iterates whose step is cut short under the automatic
// limit, for nparm parameters: max(20, 5 nparm).
int32_t aireml_cut_cap(int32_t nparm);

// The parameters that take part in the Newton step: a pivoted Cholesky
// elimination of the AI matrix der2 (half-stored, order nparm) stops at the
// first pivot below numbers.zero; parameters not reached stay free when they
// are not held fixed and not zero. A variance held at zero (held_at_zero) is
// never a pivot and never free. Sets derivs.fixpar, nparm2, fixpos, vixpos
// (those of d).
void check_hmatrix(int32_t nparm, const Vec<double>& der2, const Vec<double>& parvec);
void check_hmatrix(int32_t nparm, const Vec<double>& der2, const Vec<double>& parvec, derivs_t& d);

// The arrays of derivs and estimates.parnew that AI-REML uses (those of d
// and e), sized for nparm parameters (kept when they already are).
void alloc_aireml(int32_t nparm);
void alloc_aireml(int32_t nparm, estimates_t& e, derivs_t& d);

}  // namespace tvn
