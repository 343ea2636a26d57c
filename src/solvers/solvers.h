// Iterative and single-step BLUP solvers.
#pragma once

namespace tvn {

void single_step();
void single_step_iod444();
void bits4shm();
void solvit_mme();

}  // namespace tvn
