// Penalised-REML settings read from the parameter file.
#pragma once

namespace tvn {

struct penalties_t {
  bool best2phen = false;  // make the shrinkage target from the best point
};
struct penpac_t {
  bool pacpac = false;
};

inline penalties_t penalties;
inline penpac_t penpac;

}  // namespace tvn
