// Marker-effects BLUP.
#pragma once

#include <cstdint>

namespace tvn {

struct haploblup_t {
  int32_t mxallel = 0;  // largest number of alleles per marker
};

extern haploblup_t haploblup;

}  // namespace tvn
