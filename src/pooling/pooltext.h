// Lines of "PoolEstimates.out" shared by its writers (internal to pooling).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/freefmt.h"

namespace tvn::pool_text {

// A rule of 78 fill characters with the title written from column 6 in a
// blank-padded field of width characters.
inline std::string rule_title(char fill, std::string_view title, size_t width) {
  std::string l = std::string(5, fill) + padto(title, width);
  if (l.size() < 78) l += std::string(78 - l.size(), fill);
  return l;
}

// The title of random effect k: text, k in 3 columns, three blanks, the
// name in double quotes and two blanks.
inline std::string effect_title(std::string_view text, int32_t k, std::string_view name) {
  return std::string(text) + fmt_i(k, 3) + "   \"" + rtrim(name) + "\"  ";
}

}  // namespace tvn::pool_text
