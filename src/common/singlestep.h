// Genotyped-animal bookkeeping of single-step analyses, and the thread count
// requested by options or the parameter file.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct singlestep_t {
  int32_t nthread = -1;  // requested threads; 0 or less: half the processors
  std::string how_precond = "imprssor ";  // preconditioner, 9 characters
  int32_t krndgin = -1;   // genomic random effect
  int32_t krndmark = -1;  // random effect carrying the marker effects
};

inline singlestep_t singlestep;

}  // namespace tvn
