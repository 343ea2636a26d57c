// The pedigree in memory and its file options.
// Layout of the pedigree file as declared on the pedigree line, and
// pedigree settings shared with the relationship set-up.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct pedigreelist_t {
  // --- pedigree list (pedigree stage): per animal of the full list
  Vec<int32_t> ldvec;     // running number of the maternal grand-dam ("SIRE+MGD"); 0 unknown
  Vec<int32_t> jsex;      // sex code 1 or 2, -9 without a pedigree record; only when sexpredef
  Vec<double> jnbreed;    // inbreeding coefficient given; 0 without a record; only when inbrpredef
  // --- end pedigree list
  bool sexpredef = false;
  bool inbrpredef = false;
  bool dosage = false;
  int32_t nidin = 3;          // leading pedigree columns read: animal, sire, dam (+ codes)
  int32_t ivarinbr = 0;       // ... in this column
  int32_t ivarsex = 0;        // ... in this column
  double dc_gamma = 0.0;      // ... factor for males (absolute value)
  bool dose_ainv = false;     // ... negative factor: A-inverse scaled as well
  int32_t nmfou = 0;          // metafounders (their records come first)
  // --- pedigree file (header state and the program's own files)
  bool pheadset = false;      // header lines of the current pedigree file counted, file checked
  int32_t nskip_precs = 0;    // header lines: skipped at every opening and rewind
  bool ped_intermediate = false;  // the pedigree file is the metafounder set-up's own
                                  // intermediate file: integer block only
  // --- end pedigree file
  double mf_gamma1 = 0.0;     // Gamma of a single metafounder; negative: estimate it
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
  // metafounders
  Mat<double> mfgamma;
  Vec<int32_t> nnmf;    // (krand)
  // --- end relationship inverses
  // --- metafounders (added with the metafounder builder)
  Mat<double> lgamma;   // (nmfou, nmfou) Cholesky factor of Gamma, later its inverse
  // --- end metafounders
};

extern pedigreelist_t pedigreelist;

}  // namespace tvn
