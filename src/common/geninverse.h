// User-supplied general inverses and Gaussian-kernel settings.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct geninverse_t {
  int32_t nginprn = 5000000;  // progress interval
  bool ggkernel = false;
  // ---- set from the parameter file (option blocks)
  Vec<logical> gkernel;             // per random effect: Gaussian-kernel effect
  Vec<double> gkband;               // per random effect: bandwidth as given
  bool log_bandw = false;           // bandwidths given as logarithms
  int32_t krndgk = 0;               // the kernel effect
  // --- relationship inverses (added with the relationship-inverse builders)
  Vec<double> detginv;   // (krand) log determinant of the effect's relationship matrix itself
  Vec<int32_t> nnginv;   // (krand) elements of the effect's inverse
  Vec<logical> gincore;  // (krand) general inverse held in core
  Vec<logical> nrmcore;  // (krand) NRM inverse held in core
  // --- end relationship inverses
  // --- general inverses and Gaussian kernels (added with the general-inverse readers)
  Vec<int32_t> ginno_den;   // (krand) dense in-core slot, -1 none
  Vec<int32_t> ginno_spa;   // (krand) sparse in-core slot, -1 none
  Mat<double> ggincore;     // (nd(nd+1)/2, dense slots) half-stored dense inverses
  Mat<int32_t> cor_jfirst;  // (ns+1, sparse slots) row pointers
  Mat<int32_t> cor_jvcol;   // (nz+1, sparse slots) columns, ascending, column <= row
  Mat<double> cor_gzhz;     // (nz+1, sparse slots) values
  bool is_dense = false;    // the inverse last examined is dense
  bool bin45 = false;       // the general-inverse file open on unit 45 is binary
  bool bin4522 = false;     // a dense block file is open on unit 46
  std::string how_bin4522 = "UPPER";  // its storage form, "UPPER" or "LOWER"
  bool jeq_sequen = false;  // level numbers of the block ascend
  int32_t nanim222 = 0;     // order of the block
  Vec<int32_t> jeq22;       // (nanim222) level number of each block position
  bool gin45_1st = true;    // no text header parsed yet in this run
  Vec<logical> ginhead;     // (krand) header of the effect's text file parsed
  int32_t mfgamma_from = 0;     // effect whose file header gave pedigreelist.mf_gamma1
  bool codes_types = false;     // codes files carry the animal type (kept over calls)
  int32_t grm_effect = 0;       // effect served by "FullGRMInv.BIN", 0 none
  int64_t repchk_max = int64_t{1} << 28;  // elements beyond which repeats of an unordered
                                          // file are found only by the in-core loading
  // --- end general inverses
};

extern geninverse_t geninverse;

}  // namespace tvn
