// The pedigree in memory and its file options.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct pedigreelist_t {
  bool sexpredef = false;
  bool inbrpredef = false;
  bool dosage = false;
  int32_t limupp = 2147483647;
  // --- relationship inverses (added with the relationship-inverse builders)
  // full list: sorted identities, running numbers of sire and dam (0 = unknown)
  Vec<int32_t> idvec;
  Vec<int32_t> jdvec;
  Vec<int32_t> kdvec;
  // relationship-matrix number of each random effect (0 = none)
  Vec<int32_t> iranno;
  // per pruned pedigree p: animals, identities, sire and dam (sire model:
  // sire and maternal grandsire), maternal granddam; indexed (animal, p)
  Vec<int32_t> nannew;
  Mat<int32_t> idwec;
  Mat<int32_t> jdwec;
  Mat<int32_t> kdwec;
  Mat<int32_t> ldwec;
  Mat<int32_t> jwsex;   // 1 male, 2 female, -9 missing; only when sexpredef
  Mat<double> jwinbr;   // inbreeding coefficients given; only when inbrpredef
  // dosage compensation factor (with dosage); dose_ainv: the A-inverse too
  bool dose_ainv = false;
  double dc_gamma = 1;
  // metafounders
  int32_t nmfou = 0;
  double mf_gamma1 = 0;
  Mat<double> mfgamma;
  Vec<int32_t> nnmf;    // (krand)
  // --- end relationship inverses
};

inline pedigreelist_t pedigreelist;

}  // namespace tvn
