// Settings of the matrix-inversion run.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct iinversion_t {
  std::string invmode = "LAP";  // LAP, SPA, DJV, EIG, FIG
  std::string matmode = "FULL";  // FULL or SPAR
  double eigmin = 0;
  bool header = false;
  bool hdiagonal = false;
  bool diainv_out = false;
  bool hchol_out = false;
  bool cholfac_only = false;
  bool inv_out = true;
  std::string spa_order = "YES";  // YES: reorder; NON: input order
  int32_t inv_ngibbs = 55000;
  int32_t inv_nburn = 5000;
  int32_t inv_nthin = 50;
};

extern iinversion_t iinversion;

}  // namespace tvn
