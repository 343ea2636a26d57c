// Estimates, solutions and residuals output.
#pragma once

namespace tvn {

void write_estimates();
void force_solerrors();
void write_fixsolns();
void write_randsolns();
void write_residuals(int mode);
void denseblup();
void get_ebvs();

}  // namespace tvn
