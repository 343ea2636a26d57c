// Equation ordering, symbolic factorisation and sparse inverse.
#pragma once

#include <cstdint>

#include "common/factor.h"

namespace tvn {

void lsq_fixed();
void eqnorders();
void new_eqnnos();

// Splits the n columns of the factor's pattern into supernodes, runs of
// consecutive columns whose diagonal block is dense (f.inode, f.nnode), with
// the summary lines.
void count_nodes(factor_t& f, int32_t n);

}  // namespace tvn
