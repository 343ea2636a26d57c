// Gibbs-sampler settings (no sampler is provided; a run asking for one stops).
#pragma once

#include <cstdint>

namespace tvn {

struct ggibbs_t {
  int32_t nrgibbs = 12500;
  int32_t nburn = 2500;
  int32_t nthin = 50;
  int32_t ninter = 250;
  int32_t ndump = 20;
  bool muvsample = false;
  bool blox = false;
};

extern ggibbs_t ggibbs;

}  // namespace tvn
