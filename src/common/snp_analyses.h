// SNP-by-SNP analyses: the SNP covariables of each trait, the equations
// of the SNP covariables set after all others, the allele counts of the
// current SNP and its rows of the mixed model equations.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct snp_analyses_t {
  int32_t nqtl = 0;            // number of SNP covariables
  Array<int32_t, 2> qtleff;    // (MAXTRAIT, 29): covariable number of each SNP covariable
  bool qtlname = false;        // a name line precedes each SNP in the count file
  bool snapcovs = false;       // write "SNPCovariances.dat"
  // ---- the SNP equations numbered after all others
  Vec<int32_t> qtlskip;        // (29 nq): equations of the SNP covariables
  int32_t nskip = 0;           // entries of qtlskip
  int32_t mskip = 0;
  int32_t nsrow1 = 0;          // equations kept without the SNP equations
  int32_t nsrow2 = 0;          // last SNP equation
  bool skip_qtls = false;      // the SNP equations are set aside while the equations are ordered
  // ---- the SNP-by-SNP run
  int32_t mrec = 0;            // records, the sum over traits of means.nrec
  int32_t mqtl = 0;            // SNPs analysed so far
  // (1:nsrow2, nsrow1+1:nsrow2): column G the coefficients of SNP equation G
  // with every equation; rows 1..nsrow1 become row G of the factor
  Mat<double> xdense;
  // ---- allele-count input
  std::string freqfile;        // the count file found
  bool qtlbin = false;         // one signed byte per count, one record per count line
  bool qtlreal = false;        // real-valued counts in free format
  Mat<int32_t> iqtl;           // (nsubject, nqtl): integer counts of the current SNP
  Mat<double> rqtl;            // (nsubject, nqtl): real-valued counts
  Vec<double> qtlmean;         // (nqtl): mean count of each SNP covariable over the subjects
};

extern snp_analyses_t snp_analyses;

}  // namespace tvn
