// Estimates, solutions and residuals output.
#pragma once

namespace tvn {

void write_estimates();
void force_solerrors();
void write_fixsolns();
void write_randsolns();
// Residuals of every record to "Residuals.dat" (adjusted: with the
// phenotypes adjusted for the fixed part), sums of squares per trait.
void write_residuals(bool adjusted);
// BLUP-only runs on the sparse and the dense equations; both end the run.
[[noreturn]] void denseblup();
[[noreturn]] void get_ebvs();

}  // namespace tvn
