// Estimation driver and maximisation algorithms.
#pragma once

#include <cstdint>

namespace tvn {

// Maximises log L from estimates.parvec by the search of
// maximise.search_type and evaluates the final point.
void get_estimates();

namespace getest_detail {
// The automatic number of AI-REML iterates for nparm parameters.
int32_t auto_aireml_its(int32_t nparm);
}  // namespace getest_detail

}  // namespace tvn
