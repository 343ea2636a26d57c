// The sparse direct solver of the block A^11 of the NRM inverse: its factor
// and the settings its callers speak in (solver phases, right-hand sides per
// solve). The factorisation behind it is CHOLMOD (common/sparse_chol.h).
#pragma once

#include <array>
#include <cstdint>

#include "common/sparse_chol.h"

namespace tvn {

struct my_pardiso_t {
  sparse_cholesky par_pt;             // the factor of A^11; empty before the first analysis
  std::array<int32_t, 64> par_iparm{};  // the solver's parameters, 1..64 at [0..63]
  int32_t par_mtype = 2;              // real symmetric positive definite
  int32_t par_maxfct = 1;             // factors kept
  int32_t par_mnum = 1;               // factor used
  int32_t par_nrhs = 250;             // right-hand sides per solve
  int32_t msglvl = 1;                 // message level; 0 silent
  int32_t par_phase = 0;              // 11 analysis, 22 factorisation, 33 solve, 331 forward
                                      // only, -1 release
  int32_t par_ierr = 0;               // error code of the last call
};

extern my_pardiso_t my_pardiso;

}  // namespace tvn
