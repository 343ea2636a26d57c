// The likelihood stage's average information bound into the maximisers'
// set of callables.
#include "estimation/likefns.h"
#include "likelihood/avinf.h"

namespace tvn {

void bind_average_info() {
  likefns.average_info = [](int32_t& n) { average_info(n); };
}

}  // namespace tvn
