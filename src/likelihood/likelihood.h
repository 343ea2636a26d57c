// Likelihood set-up, factorisation, log likelihood and derivatives.
#pragma once

namespace tvn {

void checkraw();
void tweak_more();
void setup4like();
void setupdense();
void setup4mmm();
void alloc_resids();

}  // namespace tvn
