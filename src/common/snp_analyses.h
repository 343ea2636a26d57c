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
};

extern snp_analyses_t snp_analyses;

}  // namespace tvn
