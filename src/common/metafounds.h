// Metafounder settings read from the parameter file.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct metafounds_t {
  std::string mfou_missinfo = "SETUNITY";
  double trunc_qa22q = 1e-8;
  int32_t mf_itsem = 200;     // iterations of the Gamma estimate (HINV MET ... ITS)
};

extern metafounds_t metafounds;

}  // namespace tvn
