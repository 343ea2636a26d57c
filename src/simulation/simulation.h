// Data simulation.
#pragma once

namespace tvn {

void simulate_data();

}  // namespace tvn
