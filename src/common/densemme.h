// Dense storage of the mixed model equations.
#pragma once

#include <string>

namespace tvn {

struct densemme_t {
  std::string how_factor = "dpotrf";  // "dpotrf" full, "dpptrf" packed, "dpftrf" RFP, "direct"
  bool dense_pack = false;  // packed storage in use
};

extern densemme_t densemme;

}  // namespace tvn
