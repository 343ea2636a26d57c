// Stages not built yet: each stops with the work-in-progress report.
#include "covariance/covariance.h"

#include "common/messages.h"

namespace tvn {


}  // namespace tvn
