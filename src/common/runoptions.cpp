// Placeholder until the run-option reader is built.
#include "common/runoptions.h"

#include "common/messages.h"
#include "common/units.h"

namespace tvn {

void runoptions() { unit_close(log_unit); }
void tavrin_super() {}
void set_threads(int) {}
void tweak_options() {}

}  // namespace tvn
