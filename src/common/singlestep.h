// Genotyped-animal bookkeeping of single-step analyses, and the thread count
// requested by options or the parameter file.
#pragma once

#include <cstdint>

namespace tvn {

struct singlestep_t {
  int32_t nthread = 0;  // requested threads; 0 or less: half the processors
};

inline singlestep_t singlestep;

}  // namespace tvn
