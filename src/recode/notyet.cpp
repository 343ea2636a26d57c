// Stages not built yet: each stops with the work-in-progress report.
#include "recode/recode.h"

#include "common/messages.h"

namespace tvn {

void equation_nos() { tvn_notyet(); }
void data_recode() { tvn_notyet(); }
void write_modelsum() { tvn_notyet(); }

}  // namespace tvn
