// The files of the average-information matrix with the parameterisation it
// belongs to: "AvInfoParms" (scale of the estimated parameters) and
// "AvInfoCovs" (covariance scale), for sampling errors in this or a later run.
#pragma once

#include "common/derivs.h"
#include "common/estimates.h"

namespace tvn {

// Rewrites both files for log L logl ("AvInfoCovs" only in AI-REML runs of
// full-rank models). Each file is written under a temporary name and renamed
// over the old one when complete, so that a reader meets the old file or the
// new one, never a part. The form with e and d writes the matrices of d.
void write_avinfo(double logl);
void write_avinfo(double logl, const estimates_t& e, const derivs_t& d);

}  // namespace tvn
