// The block of the explicit genetic groups by the equations before them
// (Q91), gathered during the assembly passes for add991 of mme: its pattern
// in the structure pass (ll91), its values in the values pass (qq91).
#include <cstdint>

#include "common/geneticgroups.h"
#include "solvers/solvers.h"

namespace tvn {

bool s5_group_eq(int32_t w) {
  const auto& g = geneticgroups;
  return g.kghg1 >= 1 && w >= g.kghg1 && w <= g.kghg2;
}

void s5_q91_add(int32_t c, int32_t w, bool values, double v) {
  auto& g = geneticgroups;
  if (v == 0.0) return;
  if (values) g.qq91(c, w) += v;
  else g.ll91(c, w) = true;
}

}  // namespace tvn
