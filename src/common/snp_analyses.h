// SNP association settings.
#pragma once

#include <cstdint>

namespace tvn {

struct snp_analyses_t {
  int32_t nqtl = 0;  // number of SNP covariables
};

inline snp_analyses_t snp_analyses;

}  // namespace tvn
