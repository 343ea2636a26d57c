// Handle and settings of the sparse direct solver of A^11. The fields keep
// the solver interface its callers speak; the factorisation behind it is
// CHOLMOD.
#pragma once

#include <array>
#include <cstdint>

namespace tvn {

struct my_pardiso_t {
  std::array<void*, 64> par_pt{};     // the solver's handle; zero before the first analysis
  std::array<int32_t, 64> par_iparm{};  // the solver's parameter array
  int32_t par_mtype = 2;              // real symmetric positive definite
  int32_t par_maxfct = 1;             // factors kept
  int32_t par_mnum = 1;               // factor used
  int32_t par_nrhs = 250;             // right-hand sides per solve
  int32_t msglvl = 1;                 // message level; 0 silent
  int32_t par_phase = 0;              // 11 analysis, 12 with factorisation, 22 factorisation,
                                      // 33 solve, 331 forward only, -1 release
  int32_t par_ierr = 0;               // error code of the last call
};

extern my_pardiso_t my_pardiso;

}  // namespace tvn
