// Run options from "RunOptions", the RUNOP line and the command line; the
// thread count; adjustments of incompatible option combinations.
#pragma once

#include <string>
#include <vector>

namespace tvn {

// The process arguments after the program name, as given to tavrin_main.
inline std::vector<std::string> command_args;

void runoptions();
void tavrin_super();
void set_threads(int nthread);
void tweak_options();

}  // namespace tvn
