// Supernode partition: a column joins the supernode that follows it when its
// pattern begins with exactly the rows up to the supernode's last column.
#include "ordering/count_nodes.h"

#include <algorithm>
#include <vector>

#include "common/freefmt.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/sparse.h"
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
      if (nsize[s] > 0) screen() << "node size =" << fmt_i(s, 10) << " n = " << fmt_i(nsize[s], 10) << '\n';
  errl(1, padto("\"Super-nodes\" :  No. of nodes", 51) + "=" + fmt_i(f.nnode, 13));
  errl(2, padto("                 Max. size ", 51) + "=" + fmt_i(maxsize, 13));
  write_errlines(1, 2, false);
}

void count_nodes(int32_t n) { count_nodes(sparse, n); }

}  // namespace tvn
