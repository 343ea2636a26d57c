#include "estimation/likefns.h"

namespace tvn {

likefns_t likefns;

}  // namespace tvn
