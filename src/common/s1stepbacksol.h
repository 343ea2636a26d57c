// Back-solving for SNP effects after a single-step analysis.
#pragma once

#include <cstdint>

namespace tvn {

struct s1stepbacksol_t {
  int32_t krndback = -1;      // the random effect back-solved; -1 none
  bool reconst_uhat = false;
  bool compound_ebv = false;
};

extern s1stepbacksol_t s1stepbacksol;

}  // namespace tvn
