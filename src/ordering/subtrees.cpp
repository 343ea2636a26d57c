// The cut of the supernodal tree into subtrees that threads take whole.
#include <algorithm>
#include <numeric>

#include "common/messages.h"
#include "ordering/ordering.h"

namespace tvn {

// Sums work, node counts and bars up the tree, then walks from the parents down and cuts at the
// first node whose whole subtree qualifies. Parents must be numbered before their children, since
// both loops rely on it; parent 0 marks a root.
void cut_subtrees(int32_t nn, const std::vector<int32_t>& parent, const std::vector<double>& work,
                  const std::vector<char>& barred, double share, subtree_cut_t& cut) {
  cut = subtree_cut_t{};
  std::vector<double> sum;
  std::vector<int32_t> count, last;
  std::vector<char> bar;
  alloc_or_stop("subtree cut", [&] {
    sum.assign(work.begin(), work.begin() + nn + 1);
    count.assign(static_cast<size_t>(nn) + 1, 1);
    last.resize(static_cast<size_t>(nn) + 1);
    std::iota(last.begin(), last.end(), 0);
    bar.assign(barred.begin(), barred.begin() + nn + 1);
    // 0 stays the mark of a node in the top.
    cut.of.assign(static_cast<size_t>(nn) + 1, 0);
  });
  // the totals of each subtree, children before their parents
  for (int32_t k = nn; k >= 1; --k) {
    const size_t p = static_cast<size_t>(parent[static_cast<size_t>(k)]), kk = static_cast<size_t>(k);
    if (p == 0) continue;
    sum[p] += sum[kk];
    count[p] += count[kk];
    last[p] = std::max(last[p], last[kk]);
    // One barred node bars all its ancestors, so no subtree taken contains one.
    bar[p] = static_cast<char>(bar[p] | bar[kk]);
  }
  for (int32_t k = 1; k <= nn; ++k) {
    const size_t kk = static_cast<size_t>(k), p = static_cast<size_t>(parent[kk]);
    if (p != 0 && cut.of[p] != 0) {
      cut.of[kk] = cut.of[p];
    } else if (k > 1 && !bar[kk] && sum[kk] <= share && last[kk] - k + 1 == count[kk]) {
      cut.root.push_back(k);
      cut.size.push_back(count[kk]);
      cut.work.push_back(sum[kk]);
      cut.of[kk] = cut.count();
    } else {
      cut.top.push_back(k);
    }
  }
  cut.order.resize(cut.root.size());
  std::iota(cut.order.begin(), cut.order.end(), 0);
  // Largest work first; equal ones keep ascending roots.
  std::stable_sort(cut.order.begin(), cut.order.end(),
                   [&](int32_t a, int32_t b) { return cut.work[static_cast<size_t>(a)] > cut.work[static_cast<size_t>(b)]; });
}

}  // namespace tvn
