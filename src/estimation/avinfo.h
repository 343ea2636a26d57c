// The files of the average-information matrix with the parameterisation it
// belongs to: "AvInfoParms" (scale of the estimated parameters) and
// "AvInfoCovs" (covariance scale), for sampling errors in this or a later run.
#pragma once

namespace tvn {

// Rewrites both files for log L logl ("AvInfoCovs" only in AI-REML runs of
// full-rank models). Each file is written under a temporary name and renamed
// over the old one when complete, so that a reader meets the old file or the
// new one, never a part.
void write_avinfo(double logl);

}  // namespace tvn
