// Identity look-up in the sorted list of the pedigree.
#include <algorithm>

#include "common/messages.h"
#include "common/numbers.h"
#include "common/pedigreelist.h"
#include "pedigree/pedlist.h"

namespace tvn {

void find_anim(int32_t id, int32_t& irun, int iopt) {
  irun = 0;
  const int32_t n = numbers.nanim;
  const auto& idv = pedigreelist.idvec;
  int32_t lo = 1, hi = n + 1, mid = 0;
  const bool inrange = n >= 1 && id >= idv(1) && id <= idv(n);
  if (inrange) {
    // bisection over lo..hi-1
    while (lo < hi) {
      mid = lo + (hi - lo) / 2;
      const int32_t v = idv(mid);
      if (v == id) {
        irun = mid;
        return;
      }
      if (v < id) lo = mid + 1;
      else hi = mid;
    }
  }
  if (iopt == 0) return;
  errl(1, ff("Error in \"find_anim\" : animal/dam code not found !"));
  errl(2, ff("ID in data =", id));
  if (!inrange) {
    const int32_t first = n >= 1 ? idv(1) : 0;
    const int32_t last = n >= 1 ? idv(n) : 0;
    errl(3, ff("pedigree list", int32_t{0}, first, last));
  } else {
    // the position where the search ended and the elements around it
    const int32_t p = std::max<int32_t>(1, std::min<int32_t>(lo, n));
    const int32_t a = p > 1 ? idv(p - 1) : idv(0);
    const int32_t c = p < n ? idv(p + 1) : idv(0);
    errl(3, ff("pedigree list", p, a, idv(p), c));
  }
  write_errlines(1, 3, iopt % 2 != 0);
}

}  // namespace tvn
