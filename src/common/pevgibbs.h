// Sampled prediction error variances.
#pragma once

namespace tvn {

struct pevgibbs_t {
  bool pevonly = false;
};

inline pevgibbs_t pevgibbs;

}  // namespace tvn
