// The pedigree in memory and its file options.
#pragma once

#include <cstdint>

namespace tvn {

struct pedigreelist_t {
  bool sexpredef = false;
  bool inbrpredef = false;
  bool dosage = false;
  int32_t limupp = 2147483647;
};

inline pedigreelist_t pedigreelist;

}  // namespace tvn
