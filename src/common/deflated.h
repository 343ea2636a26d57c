// Deflated conjugate gradients of the single-step and hybrid solvers.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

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
  // ---- the subdomains and coarse matrices of the set-up
  int32_t nother = 0;        // random effects in the remaining-equations subdomain
  int32_t knrm1 = 0, knrm2 = 0;  // equations of the genetic animal effect (hybrid: its non-genotyped animals)
  int32_t kknrm = 0;             // their count (hybrid)
  int32_t kgen1 = 0, kgen2 = 0;  // equations of the genotyped animals
  int32_t nsubdom = 0;       // subdomains
  Mat<double> cs;            // (n, nsubdom) A Z
  Mat<double> scs;           // (nsubdom, nsubdom) the (generalised) inverse of E = Z'AZ
};

extern deflated_t deflated;

}  // namespace tvn
