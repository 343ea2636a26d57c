// Statistics of the first data pass.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct means_t {
  Vec<int64_t> nrecskip;  // (nq): records skipped per trait (counted while options.countskip)
};

inline means_t means;

}  // namespace tvn
