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
  // ---- parameter-file reader and the files it names (parfile branch;
  // block kept last for clean merges). Names are kept whole.
  std::string stvalfile;                    // starting values
  std::string gammafile = "MFGamma.dat";
  std::string me_varfile = "MEVariances";
  std::string ptunefile = "PenTuneFactors";
  std::string newpedfile = "ReducedPedFile.dat";
  std::string sumpedfile = "SumPedigree.out";
  std::string prupedfile = "PrunedPedFile0.dat";
  std::string repeatcounts = "RepeatedRecordCounts";
  std::string nrmfile = "nrminverse.bin";
  std::string inbrdfile = "inbreed.bin";
  std::string h22addfile = "H22grm.bin";
  std::string quapproxfile = "LogL4Quapprox.dat";
  std::string hinvfile1 = "Hinverse-Delta.BIN";
  std::string recdatfil1 = "recoded1.bin";
  std::string recdatfil2 = "recoded2.bin";
  std::string recdatfil3 = "recoded3.bin";
  std::string recdatfil4 = "recoded4.bin";
  std::string recdatfil5 = "recoded5.bin";
  std::string summodfile = "SumModel.out";
  std::string summod2file = "ShortModel.dat";
  std::string fname;                        // scratch names of files being opened
  std::string fname22;
};

inline filenames_t filenames;

}  // namespace tvn
