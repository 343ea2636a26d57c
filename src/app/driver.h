// The run: start-up, run options, parameter file, then one run mode or the
// standard chain of set-up, estimation and output.
#pragma once

namespace tvn {

// Runs tavrin with the process arguments; returns the exit status.
int tavrin_main(int argc, char** argv);

}  // namespace tvn
