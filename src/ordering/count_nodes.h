// Supernode partition of a symbolic factor.
#pragma once

#include <cstdint>

#include "common/factor.h"

namespace tvn {

// Splits the n columns of the factor's pattern into supernodes, runs of
// consecutive columns whose diagonal block is dense: fills f.inode (n+1
// entries, the last column of each supernode, decreasing from inode(1) = n,
// inode(nnode+1) = 0) and f.nnode, and reports the number and largest size.
void count_nodes(factor_t& f, int32_t n);
// The same for the analysis' matrix (record sparse).
void count_nodes(int32_t n);

}  // namespace tvn
