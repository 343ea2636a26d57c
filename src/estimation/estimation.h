// Estimation driver and maximisation algorithms.
#pragma once

namespace tvn {

void get_estimates();
// The end of the single-evaluation run (search type 0) once log L at the
// starting values is known: the value on the screen, the best point in
// "LogLikeOnly", then the normal end of the run.
[[noreturn]] void single_evaluation(double logl);

}  // namespace tvn
