// Auxiliary run modes.
#pragma once

namespace tvn {

// The invert-only run (runmodes/inverse_only.h): the matrix named by
// filenames.invinfile inverted and written; ends the run.
[[noreturn]] void inverse_only();
void split_analyses();
void sample_aimatrix();
void quad_approx();

}  // namespace tvn
