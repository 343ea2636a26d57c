// Steps shared by the average information and the relationship products.
#pragma once

#include <cstdint>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/tvn_array.h"

namespace tvn::average_info_detail {

// yvec of the subject held in d (datavecs: the current subject) minus its fitted values at the
// solutions s (incidence values of dv): the fixed part only, or all effects
// (e = y - Xb - Zu).
void subject_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s, datavecs_t& d);
void subject_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s);

}  // namespace tvn::average_info_detail
