// Layout of the pedigree file as declared on the pedigree line, and
// pedigree settings shared with the relationship set-up.
#pragma once

#include <cstdint>

namespace tvn {

struct pedigreelist_t {
  int32_t nidin = 3;          // leading pedigree columns read: animal, sire, dam (+ codes)
  bool inbrpredef = false;    // "+INBR": inbreeding coefficients given
  int32_t ivarinbr = 0;       // ... in this column
  bool sexpredef = false;     // "+SEX": sex given
  int32_t ivarsex = 0;        // ... in this column
  bool dosage = false;        // dosage compensation (factor written after "+SEX")
  double dc_gamma = 0.0;      // ... factor for males (absolute value)
  bool dose_ainv = false;     // ... negative factor: A-inverse scaled as well
  int32_t nmfou = 0;          // metafounders (their records come first)
  double mf_gamma1 = 0.0;     // Gamma of a single metafounder; negative: estimate it
  int32_t limupp = 2147483647;
};

inline pedigreelist_t pedigreelist;

}  // namespace tvn
