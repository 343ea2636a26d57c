// Pooling of part-analysis estimates by penalised likelihood.
#pragma once

#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct plpool_t {
  bool pseuped_set = false;  // a pseudo-pedigree design was given
  double part_small = 1e-4;  // floor for eigenvalues of pooled matrices
  // ---- set from the parameter file (option blocks)
  std::string pseudoped;            // design keyword (7 characters)
  bool pseuped_inbuilt = false;     // one of the inbuilt designs
  int32_t nfam = -1;                // family size of the design; -1 before one is read
  int32_t nff = 0;                  // nfam(nfam+1)/2
  int32_t lsire = 1;
  int32_t ldam = 1;
  int32_t lpro = 1;
  int32_t igen = -1;                // covariance matrices of the design; -1 none
  int32_t icsq = -1;
  int32_t imat = -1;
  int32_t ires = 0;                 // residual matrix of the design
  Array<double, 2> pseucov;         // (nff, 0:krand): coefficient matrices, half-stored
  Vec<int32_t> kqvec;               // (0:krand)
  double part_deltal = 0.005;       // convergence criterion of the pooling cycle
  bool part_singlin = false;        // all part estimates in one file
  bool make_pentarget = false;      // shrinkage target from the pooled matrices
};

extern plpool_t plpool;

}  // namespace tvn
