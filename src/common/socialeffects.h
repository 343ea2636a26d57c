// Social-interaction effects.
#pragma once

#include <cstdint>

namespace tvn {

struct socialeffects_t {
  int32_t kksocial = -1;  // -1: no such effect
  bool dilset = false;
};

inline socialeffects_t socialeffects;

}  // namespace tvn
