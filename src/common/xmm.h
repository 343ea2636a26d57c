// Right-hand sides and solutions of the sparse solves with the block A^11
// of the NRM inverse.
#pragma once

#include "common/tvn_array.h"

namespace tvn {

struct xmm_t {
  Vec<double> zrhs;    // right-hand sides of a block of solves (solutions when solved in place)
  Vec<double> xmm1;    // (nanim11r * par_nrhs) solutions or work array of a block of solves
  Vec<int32_t> ivperm;  // (nanim11r) permutation handed to the sparse direct solver
  Mat<double> xmm3;    // work matrix of the hybrid marker model
};

extern xmm_t xmm;

}  // namespace tvn
