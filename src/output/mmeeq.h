// The listing of the mixed model equations with their solutions.
#pragma once

#include <cstdint>

namespace tvn {

// Writes filenames.eqnosfile ("MMEEqNos+Solns.dat"): one line per equation
// of the solved system (n equations) with what it stands for, its row, the
// diagonal of the coefficient matrix, the right-hand side and the solution,
// from the dense storage (options.dense_mme) or the row-linked lists. With
// stop the run then ends normally.
void write_mme_eq(int32_t n, bool stop);

}  // namespace tvn
