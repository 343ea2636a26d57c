// Weighted analyses.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct weightedanal_t {
  std::string weigh_type = "XXXXXX";  // X... = unset
  int32_t scale2 = 0;
  bool prescale = false;
  bool useweights = false;
  // ---- model map
  std::string weightname, weightname2;     // weight columns (20 characters)
  std::string macevar, sirevar, damvar;    // covariance matrices the weights refer to
  Vec<int32_t> wt_dcolno, wt_dcolno2;      // (nq): weight columns
  int32_t imace = -1;                      // matrix of the MACE weights; -1 none
  int32_t iwtsir = -1, iwtdam = -1;        // matrices of the sire and dam variances
  int32_t iisir_add = 0, iidam_add = 0;    // nq when the variance is effect B of A+B
};

inline weightedanal_t weightedanal;

}  // namespace tvn
