// Supernode partition: a column joins the supernode that follows it when its
// pattern begins with exactly the rows up to the supernode's last column.
#include "ordering/ordering.h"

#include <algorithm>
#include <vector>

#include "common/fformat.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/units.h"

namespace tvn {

void count_nodes(factor_t& f, int32_t n) {
  f.inode.alloc(n + 1);
  f.inode.fill(0);
  int32_t closed = 0;
  int32_t g = n;
  for (int32_t j = n - 1; j >= 1; --j) {
    // rows ascend and exceed j, so the first g-j rows are j+1..g exactly
    // when there are that many and the (g-j)-th of them is g
    const int64_t len = f.ixvec1(j + 1) - f.ixvec1(j);
    const int64_t want = g - j;
    const bool joins =
        len >= want && f.ixsub(f.ixvec2(j) + want - 1) == g;
    if (!joins) {
      f.inode(++closed) = g;
      g = j;
    }
  }
  f.nnode = n >= 1 ? closed + 1 : 0;
  if (n >= 1) f.inode(f.nnode) = g;
  std::vector<int32_t> nsize(static_cast<size_t>(n) + 1, 0);
  int32_t maxsize = 0;
  for (int32_t k = 1; k <= f.nnode; ++k) {
    const int32_t s = f.inode(k) - f.inode(k + 1);
    ++nsize[s];
    maxsize = std::max(maxsize, s);
  }
  if (options.verbose)
    for (int32_t s = 1; s <= n; ++s)
      if (nsize[s] > 0) screen() << fformat("(1x,a,i10,a,i10)", {"node size =", s, " n = ", nsize[s]}) << '\n';
  errl(1, fformat("(1x,a,t52,'=',i13)", {"\"Super-nodes\" :  No. of nodes", f.nnode}));
  errl(2, fformat("(1x,a,t52,'=',i13)", {"                 Max. size ", maxsize}));
  write_errlines(1, 2, false);
}

}  // namespace tvn
