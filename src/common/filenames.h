// Names of input and output files with their defaults.
#pragma once

#include <string>

namespace tvn {

// Holds one file name per member, preset by the member initialisers, so a default-constructed
// object already carries the defaults and later assignments simply replace them. A member without
// an initialiser starts as an empty string, which is the only sign that no name is set. The
// defaults are bare names without a directory, so opened as they stand they refer to the working
// directory. No two non-empty defaults are equal, and a new one should keep that, or two files
// would share one name.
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
  // Independent of hinvfile2 below, whose default is Hinverse.gin: assigning one leaves the other
  // as it was.
  std::string hinvfile1 = "Hinverse-Delta.BIN";
  // Five separate members rather than an array, so code cannot reach them by index and a sixth
  // name would need its own member.
  std::string recdatfil1 = "recoded1.bin";
  std::string recdatfil2 = "recoded2.bin";
  std::string recdatfil3 = "recoded3.bin";
  std::string recdatfil4 = "recoded4.bin";
  std::string recdatfil5 = "recoded5.bin";
  std::string summodfile = "SumModel.out";
  std::string summod2file = "ShortModel.dat";
  std::string a22impfile = "A21A11A12imput.BIN";
  std::string adjacfile = "adjacency.bin";
  std::string bendfile1 = "PenCanEigvalues.dat";
  std::string bendfile2 = "PenEstimates.dat";
  std::string bendfile3 = "PenBestPoints.dat";
  std::string bendfile4 = "ValidateLogLike.dat";
  std::string bestfile = "BestPoint";
  std::string coeffmatfile = "MMECoeffMatrix.dat";
  std::string eqnosfile = "MMEEqNos+Solns.dat";
  std::string estfile = "SumEstimates.out";
  std::string fixsolfile = "FixSolutions.out";
  std::string mzhzfile = "MaxNonZeros";
  std::string ordersfile = "eqnsorder.bin";
  std::string ptargetfile = "PenTargetMatrix";
  std::string residsfile = "Residuals.dat";
  std::string solnsfile = "AllSolns.bin";
  std::string symfacfile = "symbfact.bin";
  std::string markfrqfile = "MFBaseFreqs.dat";
  // Empty until assigned, unlike its neighbours, so test it with empty() before use.
  std::string h5file;
  std::string hinvfile2 = "Hinverse.gin";  // H-inverse file
  std::string qtlfrqfile = "SNPCounts.dat";
  // Differs from qtlfrqfile in the whole stem, not by a suffix, so neither default can be derived
  // from the other; the R pair below follows the same pattern.
  std::string qtlfrqfileold = "QTLAllels.dat";
  std::string qtlfrqfile2 = "SNPCountsR.dat";
  std::string qtlfrqfile2old = "QTLAllelsR.dat";
  std::string qtlsolnfile = "SNPSolutions.dat";
  std::string qtlcovsfile = "SNPCovariances.dat";
  std::string subsetfile = "SubSetsList";
  std::string pdmatrixfile = "PDMatrix.dat";
  std::string pdbestfile = "PDBestPoint";
  std::string covlstfile = "ListofCovs";
  std::string loglikefile = "LogLikeOnly";
  std::string partbestfile = "PoolBestPoint";
  std::string partestfile = "PoolEstimates.out";
  std::string part_sinfile;
  std::string aicovsfile = "AvInfoCovs";
  std::string aiparsfile = "AvInfoParms";
  std::string sumsampfile = "SumSampleAI.out";
  std::string best2file = "BestSoFar.out";
  std::string best3file = "BestExtended";
  std::string rrvarsfile = "RanRegVariances.dat";
  std::string rrratiosfile = "RanRegVarRatios.dat";
  std::string rrcorrelfile = "RanRegCorrels.dat";
  std::string rrcorallfile = "RanRegCorrAll.dat";
  // Shared by all users of the global object: a second assignment overwrites the first, so copy
  // the name if it is needed later.
  std::string fname;                        // scratch names of files being opened
  std::string fname22;
};

// Declaration only; exactly one source file must define the object. Its strings are built during
// start-up, so constructors of static objects in other source files must not rely on the defaults
// being set.
extern filenames_t filenames;

}  // namespace tvn
