// Random effects treated as fixed.
#pragma once

namespace tvn {

struct randasfix_t {
  bool ggmatrix = false;
};

inline randasfix_t randasfix;

}  // namespace tvn
