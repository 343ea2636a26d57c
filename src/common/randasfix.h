// Levels of random effects treated as fixed (PSEUDOFIX block), and the
// covariance matrix among genetic-group effects.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct randasfix_t {
  bool ggmatrix = false;
  int32_t npsfix = 0;            // entries (at most 399)
  Vec<std::string> psfixname;    // random effect of each entry (20 characters)
  Vec<int32_t> psfixcode;        // level code of each entry
  double psfixfact = 0.0;        // value of the PSEUDOFIX line
  Vec<logical> psfixrand;        // (1:mrand): effect named in the block
  Vec<int32_t> nnpsfix;          // per random effect: levels treated as fixed
  int32_t ggrand = -1;
  // --- relationship inverses (added with the relationship-inverse builders)
  Array<logical> asfixed;        // (0..n) animal treated as fixed, during a build
  // --- end relationship inverses
  // ---- "GGROUP": covariances among genetic-group effects
  int32_t ggfit = 0;             // order of the matrix
  Vec<double> covgg;             // ggfit(ggfit+1)/2 values, upper triangle by rows
  Array<double, 2> siggg;        // (ggfit, ggfit): work matrix, cleared
  Array<logical, 2> llziggg;     // (ggfit, ggfit): non-zero pattern of siggg
};

extern randasfix_t randasfix;

}  // namespace tvn
