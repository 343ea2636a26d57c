// User-defined functions of covariance components (SE+ block).
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct usrdefcovs_t {
  int32_t naddsigs = 0;           // weighted sums (at most 40)
  Vec<std::string> addcovname;    // name of each sum (14 characters)
  Array<int32_t, 2> icovadd;      // (0:33, 40): row 0 the number of terms, then positions
  Array<double, 2> fcovadd;       // (40, 40): weights
  int32_t naddgps = 0;            // ratios and correlations (at most 120)
  Vec<std::string> addgpname;     // (14 characters)
  Array<int32_t, 2> igpadd;       // (4, 120): kind, then positions
};

extern usrdefcovs_t usrdefcovs;

}  // namespace tvn
