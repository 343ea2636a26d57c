// Stages not built yet: each stops with the work-in-progress report.
#include "ordering/ordering.h"

#include "common/messages.h"

namespace tvn {

void lsq_fixed() { tvn_notyet(); }
void eqnorders() { tvn_notyet(); }
void new_eqnnos() { tvn_notyet(); }
void redo_eqnorders() { tvn_notyet(); }
void data2adjac(bool, bool, int32_t) { tvn_notyet(); }
void covar2adjac(bool, int32_t, int32_t&) { tvn_notyet(); }

}  // namespace tvn
