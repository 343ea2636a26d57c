// Auxiliary run modes.
#pragma once

namespace tvn {

void inverse_only();
void split_analyses();
void sample_aimatrix();
void quad_approx();

}  // namespace tvn
