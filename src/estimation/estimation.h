// Estimation driver and maximisation algorithms.
#pragma once

namespace tvn {

void get_estimates();

}  // namespace tvn
