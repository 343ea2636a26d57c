// SNP-by-SNP analyses: the SNP covariables of each trait.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct snp_analyses_t {
  int32_t nqtl = 0;            // number of SNP covariables
  Array<int32_t, 2> qtleff;    // (MAXTRAIT, 29): covariable number of each SNP covariable
  bool qtlname = false;        // a name line precedes each SNP in the count file
  bool snapcovs = false;       // write "SNPCovariances.dat"
  // ---- dense storage: the SNP equations numbered after all others
  Vec<int32_t> qtlskip;        // (29 nq): equations of the SNP covariables
  int32_t nskip = 0;           // entries of qtlskip
  int32_t mskip = 0;
  int32_t nsrow1 = 0;          // equations kept without the SNP equations
  int32_t nsrow2 = 0;
  bool skip_qtls = false;      // the SNP equations are set aside while the equations are ordered
};

extern snp_analyses_t snp_analyses;

}  // namespace tvn
