// Settings and results of the matrix-inversion run.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct iinversion_t {
  std::string invmode = "LAP";  // LAP, SPA, DJV, EIG, FIG
  std::string matmode = "FULL";  // FULL or SPAR
  bool header = false;           // the first line of the matrix file is a header
  bool hdiagonal = false;        // diagonal of the inverse as an H-inverse diagonal file
  bool diainv_out = false;
  bool hchol_out = false;        // the sparse Cholesky factor written
  bool cholfac_only = false;     // the run ends after the factor
  bool inv_out = true;           // the sparse partial inverse written
  std::string spa_order = "YES";  // YES: reorder; NON: input order
  // ---- sampled diagonals of the inverse
  int32_t inv_ngibbs = 55000;  // rounds, burn-in included
  int32_t inv_nburn = 5000;    // rounds of burn-in
  int32_t inv_nthin = 50;      // one sample every this many rounds
  int64_t neffs = 0;           // samples kept over all chains
  // ---- eigen-decomposition modes
  double eigmin = 0;           // smallest eigenvalue kept (EIG) or floor (FIG)
  Vec<double> eig;             // (n): eigenvalues, then as the mode leaves them
  double sumeigz = 0;          // trace of the input matrix
  bool negdef = false;         // an eigenvalue below -1e-12
  double eigtop = 0;           // largest eigenvalue
  double eigbot = 0;           // smallest eigenvalue
  double rcond = -1;           // reciprocal condition number estimated by the Cholesky modes; -1 none
};

extern iinversion_t iinversion;

}  // namespace tvn
