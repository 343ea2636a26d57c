// The block of the explicit genetic groups by the equations before them
// (Q91), gathered during the assembly passes of the single-step and hybrid
// runs for add991 of mme: its pattern in the structure pass (ll91), its
// values in the values pass (qq91).
#include <algorithm>
#include <cstdint>

#include "common/errorlines.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/tvn_array.h"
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

void q91_start(bool values) {
  auto& g = geneticgroups;
  const int32_t rest = std::max(g.nghg1 - 1, 1), ng = std::max(g.nghg2 - g.nghg1 + 1, 0);
  if (!values) {
    errorlines.m1 = {rest, ng, 0};
    tvn_tryalloc("LL91", 4, 2, errorlines.m1.data());
    alloc_reported("LL91", rest, ng, [&] {
      g.ll91.clear();
      g.ll91.alloc_b(Bounds{1, rest}, Bounds{g.nghg1, g.nghg2});
    });
    g.ll91.fill(false);
    return;
  }
  errorlines.m1 = {rest, ng, 0};
  tvn_tryalloc("QQ91", 4, 2, errorlines.m1.data());
  alloc_reported("QQ91", rest, ng, [&] {
    g.qq91.clear();
    g.qq91.alloc_b(Bounds{1, rest}, Bounds{g.nghg1, g.nghg2});
  });
  g.qq91.fill(0.0);
}

}  // namespace tvn
