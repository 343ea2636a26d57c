// Counters of the likelihood evaluations.
#pragma once

#include <cstdint>

namespace tvn {

struct likelihoods_t {
  int32_t lcall = 0;  // evaluations in the current iterate (reset by the maximisers)
  int32_t ncall = 0;  // evaluations that made a new factor, over the run
};

extern likelihoods_t likelihoods;

}  // namespace tvn
