// Social-interaction effects.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct socialeffects_t {
  int32_t kksocial = -1;  // -1: no such effect
  bool dilset = false;
  // ---- model map
  std::string social_group;  // social-group column (20 characters)
  Mat<logical> social;       // (mrand, nq): the term is a social effect
};

inline socialeffects_t socialeffects;

}  // namespace tvn
