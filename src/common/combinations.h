// Trait combinations of the records; the parameter file sets the switch below.
#pragma once

namespace tvn {

struct combinations_t {
  bool rrmecovs0 = false;  // "MECOVS0": residual covariances of random regression zero
};

inline combinations_t combinations;

}  // namespace tvn
