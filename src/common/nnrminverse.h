// Inverse of the numerator relationship matrix.
#pragma once

#include <cstdint>

namespace tvn {

struct nnrminverse_t {
  int32_t maxgen = 25;  // generations of Tier's algorithm (at most 30)
  int32_t mglen = 33554456;  // 2^maxgen + 24
};

inline nnrminverse_t nnrminverse;

}  // namespace tvn
