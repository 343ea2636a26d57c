// Settings of simulation and sampling runs.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct ssimulation_t {
  int32_t nrepsim = 1;  // replicates or samples
  bool seeds_set = false;
  bool truncate = false;
  bool appendd = false;
  bool fudgeai = false;
  // seed pair of the random-number generator; after setup_randnos the pair
  // stored in "RandomSeeds" for the next run
  int32_t iseed1 = 0;
  int32_t iseed2 = 0;
  // ---- set from the parameter file (option blocks)
  std::string simfmt;               // format of simulated record lines (80 characters)
  std::string rr_aimat;             // matrix sampled from the information matrix (20 characters)
};

extern ssimulation_t ssimulation;

}  // namespace tvn
