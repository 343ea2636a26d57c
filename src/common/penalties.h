// Penalised-REML settings read from the parameter file.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct penalties_t {
  bool best2phen = false;  // make the shrinkage target from the best point
  bool force_check = false;
  bool singlepen = false;
  bool no_canon = false;
  bool modifyrg = true;
  int32_t ipenlty = 0;
  double ptune = -1.0;               // tuning factor; -1 until set
  std::string penchoice = "XXXXXX";  // kind of penalty, 6 characters
  // ---- start values of the parameter-file reader
  bool kulleib = false;
  bool limitlogl = false;
  bool lrange_set = false;
  bool splitpen = false;
  bool no_unpen = true;
  bool read_pentarget = true;
  double penliklim = 1000.0;
  // ---- set from the parameter file (option blocks)
  int32_t npenal = 0;               // tuning factors
  Vec<double> ptvec;                // 0, then the tuning factors in order
  std::string pen_form;             // "ORIGINAL", "LOGARITH", ...
  std::string can_form;
  bool bothlogs = false;
};
struct penpac_t {
  bool pacpac = false;
  // ---- set from the parameter file (option blocks)
  Vec<double> xness;                // (0:1): effective sample size of "KANEIG"
  bool make_target = false;
};

inline penalties_t penalties;
inline penpac_t penpac;

}  // namespace tvn
