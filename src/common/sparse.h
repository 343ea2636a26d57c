// The mixed model matrix in compressed factor storage.
#pragma once

namespace tvn {

struct sparse_t {
  double denseprop = 0.0;
  bool mmdense = false;
};

inline sparse_t sparse;

}  // namespace tvn
