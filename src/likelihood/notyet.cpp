// Stages not built yet: each stops with the work-in-progress report.
#include "likelihood/likelihood.h"

#include "common/messages.h"

namespace tvn {

void checkraw() { tvn_notyet(); }
void tweak_more() { tvn_notyet(); }
void setget_cfactor(double*, int32_t, int32_t, bool&, bool, bool, bool&, bool&, double&, double&) {
  tvn_notyet();
}
void write_warnfix(int32_t) { tvn_notyet(); }

}  // namespace tvn
