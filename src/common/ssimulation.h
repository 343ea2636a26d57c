// Settings of simulation and sampling runs.
#pragma once

#include <cstdint>

namespace tvn {

struct ssimulation_t {
  // seed pair of the random-number generator; after setup_randnos the pair
  // stored in "RandomSeeds" for the next run
  int32_t iseed1 = 0;
  int32_t iseed2 = 0;
  bool seeds_set = false;  // the seed pair has been established in this run
};

inline ssimulation_t ssimulation;

}  // namespace tvn
