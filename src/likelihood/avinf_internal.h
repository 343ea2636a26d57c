// Steps shared by the average information and the relationship products.
#pragma once

#include <cstdint>

namespace tvn::average_info_detail {

// datavecs.yvec of the current subject minus its fitted values at
// solutions.solns: the fixed part only, or all effects (e = y - Xb - Zu).
void subject_residuals(bool fixed_only);

}  // namespace tvn::average_info_detail
