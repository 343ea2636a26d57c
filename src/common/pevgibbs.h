// Sampled prediction error variances.
#pragma once

namespace tvn {

struct pevgibbs_t {
  bool pevonly = false;
};

extern pevgibbs_t pevgibbs;

}  // namespace tvn
