// The residuals file "Residuals.dat" with the residual sums per trait.
#pragma once

#include "output/outlier.h"

namespace tvn {

// The writer (write_residuals in output/output.h) with the Cholesky factor
// of the coefficient matrix at the estimates given, from which the outlier
// statistics of the records (options.aomres) are formed. The form without
// it makes the analysis' factor current first. adjusted: the column of
// phenotypes adjusted for fixed effects and covariables.
void write_residuals(bool adjusted, const cfactor_t& factor);

}  // namespace tvn
