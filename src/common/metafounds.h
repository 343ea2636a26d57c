// Metafounder settings read from the parameter file, and the bookkeeping of
// the Gamma estimate.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct metafounds_t {
  std::string mfou_missinfo = "SETUNITY";  // metafounders without genotype information:
                                           // "SETUNITY" or "CONDENSE"
  double trunc_qa22q = 1e-8;  // diagonal of Q' A22-inverse Q at or below it: no information
  int32_t mf_itsem = 200;     // iterations of the Gamma estimate (HINV MET ... ITS)
  double mfnoest = 0.05;      // diagonal of Gamma for a metafounder without an estimate
  int32_t nmfourd = 0;        // metafounders kept for the estimate
  Vec<int32_t> icondmf;       // (metafounders) position among the kept ones, 0 dropped
};

extern metafounds_t metafounds;

}  // namespace tvn
