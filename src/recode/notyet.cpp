// Stages not built yet: each stops with the work-in-progress report.
#include "recode/recode.h"

#include "common/messages.h"

namespace tvn {}  // namespace tvn
