// Deflated conjugate gradients of the single-step solver.
#pragma once

#include <cstdint>

namespace tvn {

struct deflated_t {
  bool deflate = false;
  bool deflate_gg = false;   // genetic-group equations
  bool deflate_nrm = false;  // pedigree-animal equations
  bool deflate_gen = false;  // genotyped-animal equations
  int32_t nchunk = 0;        // equations per subdomain; -99 after "DEFLATE" in a single-step run
  int32_t nchunk_gg = 0;
  int32_t nchunk_nrm = 0;
  int32_t nchunk_gen = 0;
};

extern deflated_t deflated;

}  // namespace tvn
