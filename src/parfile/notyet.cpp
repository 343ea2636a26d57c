// Blocks of the parameter file not built yet: each stops with the
// work-in-progress report.
#include "common/messages.h"
#include "parfile/reader.h"

namespace tvn {

}  // namespace tvn
