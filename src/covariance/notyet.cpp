// Stages not built yet: each stops with the work-in-progress report.
#include "covariance/covariance.h"

#include "common/messages.h"

namespace tvn {

void covs2parvec(bool first) { tvn_notyet(); }

}  // namespace tvn
