// Names of input and output files with their defaults.
#pragma once

#include <string>

namespace tvn {

struct filenames_t {
  std::string errlogfile = "TAVRIN.log";
  std::string parfile = "tavrin.par";
  std::string runopfile = "RunOptions";
  std::string imputefile = "M1A11M1imputed.BIN";
  std::string invinfile;  // matrix file of the matrix-inversion run
  std::string iterates = "Iterates";
};

inline filenames_t filenames;

}  // namespace tvn
