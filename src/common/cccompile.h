// Build information printed with the program version.
#pragma once

#include <string>

namespace tvn {

struct cccompile_t {
  bool prcompil = true;  // print the compiler line with the version
  std::string compvers = __VERSION__;
};

extern cccompile_t cccompile;

}  // namespace tvn
