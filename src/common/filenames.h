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
  std::string datfile;                            // data file; blank until given
  std::string pedfile;                            // pedigree file; blank until given
  std::string hmmarkerfile = "MarkerCounts.dat";  // marker-count (genotypes) file
  std::string rnseedfile = "RandomSeeds";         // seed pair of the random-number generator
  // --- relationship inverses (added with the relationship-inverse builders)
  std::string nrmfile = "nrminverse.bin";
  std::string inbrdfile = "inbreed.bin";
  std::string sumpedfile = "SumPedigree.out";
  std::string prupedfile = "PrunedPedFile0.dat";
  // --- end relationship inverses
};

inline filenames_t filenames;

}  // namespace tvn
