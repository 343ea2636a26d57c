// Steps shared by the average information and the relationship products.
#pragma once

#include <cstdint>

#include "common/ddvecs.h"
#include "common/tvn_array.h"

namespace tvn::average_info_detail {

// datavecs.yvec of the current subject minus its fitted values at the
// solutions s (incidence values of dv): the fixed part only, or all effects
// (e = y - Xb - Zu).
void subject_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s);

}  // namespace tvn::average_info_detail
