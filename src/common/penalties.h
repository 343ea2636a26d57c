// Penalised-REML settings read from the parameter file.
#pragma once

namespace tvn {

struct penalties_t {
  bool best2phen = false;  // make the shrinkage target from the best point
  // ---- start values of the parameter-file reader
  bool no_canon = false;
  bool kulleib = false;
  bool limitlogl = false;
  bool lrange_set = false;
  bool splitpen = false;
  bool no_unpen = true;
  bool read_pentarget = true;
  double ptune = -1.0;
  double penliklim = 1000.0;
};
struct penpac_t {
  bool pacpac = false;
};

inline penalties_t penalties;
inline penpac_t penpac;

}  // namespace tvn
