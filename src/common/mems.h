// Settings of the hybrid marker model and of genotype handling read from the
// parameter file.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct mems_t {
  int32_t nsnp = -1;                  // markers; -1 not given
  int32_t msnp = 0;                   // marker values per genotype record, never below nsnp
  std::string how_poly = "allanis";   // or "a22only"
  std::string how_mmeaa = "separ";    // or "addin"
  std::string how_multa21 = "mklcs";  // products with the block A21
  std::string how_impute = "imppcs";  // "choles", "pardis", "imppcg" or "imppcs"
  bool ignore_genos = false;
  bool ghgblock = false;
  bool no_ghg22 = false;
  // ---- the marker matrix of the hybrid marker model
  int32_t kkmark = 0;                 // equations before the marker equations (markers within traits)
  Mat<double> xmm2;                   // (genotyped animal, marker): centred genotypes
  double xmm2_fac = 1.0;              // scale of the marker solutions, 1/sqrt(nsnp) once read
};

extern mems_t mems;

}  // namespace tvn
