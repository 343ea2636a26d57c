// Settings of simulation and sampling runs.
#pragma once

#include <cstdint>

namespace tvn {

struct ssimulation_t {
  int32_t nrepsim = 1;  // replicates or samples
  bool seeds_set = false;
  bool truncate = false;
  bool appendd = false;
  bool fudgeai = false;
};

inline ssimulation_t ssimulation;

}  // namespace tvn
