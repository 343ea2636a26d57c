// Estimation driver and maximisation algorithms.
#pragma once

#include <cstdint>

#include "estimation/likefns.h"

namespace tvn {

// Maximises log L from estimates.parvec by the search of
// maximise.search_type and evaluates the final point, every evaluation
// through lf (the set in force unless another is passed).
void get_estimates(const likefns_t& lf = likefns);

namespace getest_detail {
// The automatic number of AI-REML iterates for nparm parameters.
int32_t auto_aireml_its(int32_t nparm);
}  // namespace getest_detail

}  // namespace tvn
