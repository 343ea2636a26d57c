// The pedigree in memory and its file options.
// Layout of the pedigree file as declared on the pedigree line, and
// pedigree settings shared with the relationship set-up.
#pragma once

#include <cstdint>

namespace tvn {

struct pedigreelist_t {
  bool sexpredef = false;
  bool inbrpredef = false;
  bool dosage = false;
  int32_t nidin = 3;          // leading pedigree columns read: animal, sire, dam (+ codes)
  int32_t ivarinbr = 0;       // ... in this column
  int32_t ivarsex = 0;        // ... in this column
  double dc_gamma = 0.0;      // ... factor for males (absolute value)
  bool dose_ainv = false;     // ... negative factor: A-inverse scaled as well
  int32_t nmfou = 0;          // metafounders (their records come first)
  double mf_gamma1 = 0.0;     // Gamma of a single metafounder; negative: estimate it
  int32_t limupp = 2147483647;
};

inline pedigreelist_t pedigreelist;

}  // namespace tvn
