// Equation ordering, symbolic factorisation and sparse inverse.
#pragma once

namespace tvn {

void lsq_fixed();
void eqnorders();
void new_eqnnos();

}  // namespace tvn
