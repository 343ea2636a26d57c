// Marker data and the hybrid marker model.
#pragma once

#include <string>

namespace tvn {

struct mems_t {
  std::string how_poly = "allanis";  // polygenic effect for all animals, or "a22only"
};

inline mems_t mems;

}  // namespace tvn
