// Genotyped-animal bookkeeping of single-step analyses, and the thread count
// requested by options or the parameter file.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct singlestep_t {
  // --- pedigree list (pedigree stage)
  Vec<int32_t> itvec;     // (animals) type: 1 plain, 2 genotyped, 3 APY core, 9 phantom group
  // --- end pedigree list
  int32_t nthread = -1;  // requested threads; 0 or less: half the processors
  std::string how_precond = "imprssor ";  // preconditioner, 9 characters
  int32_t krndgin = -1;   // genomic random effect
  int32_t krndmark = -1;  // random effect carrying the marker effects
  // ---- set from the parameter file (option blocks)
  int32_t krndpoly = -1;            // polygenic effect of the hybrid marker model; -1 none
  std::string rr_genomic = "X";     // name of the genomic random effect
  bool h22_incore = false;          // dense add-on block of a "HIN" effect kept in memory
  int32_t nanim33 = 0;
};

inline singlestep_t singlestep;

}  // namespace tvn
