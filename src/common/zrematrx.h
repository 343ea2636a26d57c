// Switches shared with the likelihood derivatives.
#pragma once

namespace tvn {

struct zrematrx_t {
  bool ginused = false;  // some random effect has a general inverse ("GIN")
};

extern zrematrx_t zrematrx;

}  // namespace tvn
