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
  bool mace = false;                // weights from the variance of a random effect each iterate
  bool sirdam = false;              // sire + dam model, residuals scaled by inbreeding
  // ---- set from the parameter file (option blocks)
  std::string weightname;           // weight columns (20 characters)
  std::string weightname2;
  std::string macevar;              // covariance matrices the weights refer to (20 characters)
  std::string sirevar;
  std::string damvar;
  Vec<int32_t> wt_dcolno;           // (nq): data column of the weights
  Vec<int32_t> wt_dcolno2;
  int32_t imace = 0;                // matrix whose variances divide "macewt" weights
  int32_t iwtsir = 0;               // matrices of the sire and dam effects of "sirdam"
  int32_t iwtdam = 0;
  int32_t iisir_add = 0;            // offsets of a trait's row in those matrices
  int32_t iidam_add = 0;
  // ---- first data scan: mean, standard deviation, minimum, maximum of the weights (nq)
  // (wt_dev: the squared deviations from the running mean)
  Vec<double> wt_xbar, wt_var, wt_dev, wt_min, wt_max;
  // ---- recoding: weights of each observation of the subject
  Vec<double> weight;               // (mobs)
  Vec<double> weight2;              // (mobs): second weight of "sirdam"
  // ---- assembly: log determinant of the weights over a data pass
  double detwts = 0.0;
};

extern weightedanal_t weightedanal;

}  // namespace tvn
