// Backtracking line search of AI-REML along the Newton step: f = -log L is
// minimised along estimates.parvec + alpha derivs.newtsteps with a
// sufficient-decrease test and quadratic, then cubic interpolation of alpha,
// after plain reductions while the trial point is invalid.
#pragma once

#include "estimation/likefns.h"

namespace tvn {

// Constants of the search (once per AI-REML run).
void linesrch_init();

// logl: log L at estimates.parvec; trial: log L at the full step on entry,
// of the last trial point on return (estimates.parnew, factor
// aireml_terms.alpha). The step may be shortened in place to the longest
// allowed. False when the search failed (after the line "line search
// failed"); a slope or step that is not a finite number fails at once.
// Evaluates through lf, on the parameter vector and step of its object
// (estimates_of, derivs_of).
bool line_search(double logl, double& trial, const likefns_t& lf = likefns);

}  // namespace tvn
