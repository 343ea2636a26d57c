// Back-solving for SNP effects after a single-step analysis.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct s1stepbacksol_t {
  int32_t krndback = -1;      // the random effect back-solved; -1 none
  bool reconst_uhat = false;  // rebuild the breeding values from the SNP solutions
  bool compound_ebv = false;  // back-solve animal plus genetic-group values
  std::string which_grm;      // what hhinverse.g22 holds: "INV" G-inverse, "MAT" G
  double ssigu = 0.0;         // genetic variance of the current trait
  double ff_scale = 0.0;      // scale factor f of the SNP solutions
  int32_t prnsnp = 1000;      // interval, in SNPs, of the progress line
  Mat<double> qqq;            // (groups, genotyped animals) group proportions
};

extern s1stepbacksol_t s1stepbacksol;

}  // namespace tvn
