// Elements of the inverse of the coefficient matrix outside the factor's
// pattern, which the sparse inverse does not give: columns of the inverse by
// solves with the factor, before it is inverted in place.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/factor.h"
#include "pxem/pxem.h"

namespace tvn {

namespace {

uint64_t key_of(int32_t g, int32_t h) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(std::min(g, h))) << 32) |
         static_cast<uint32_t>(std::max(g, h));
}

}  // namespace

double pxoutside_t::find(int32_t g, int32_t h, bool& found) const {
  const uint64_t k = key_of(g, h);
  const auto it = std::lower_bound(keys.begin(), keys.end(), k);
  found = it != keys.end() && *it == k;
  return found ? values[static_cast<size_t>(it - keys.begin())] : 0.0;
}

pxoutside_t inverse_elements(const factor_t& f, int32_t n, std::vector<std::pair<int32_t, int32_t>> pairs) {
  for (auto& p : pairs)
    if (p.first > p.second) std::swap(p.first, p.second);
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [n](const auto& p) { return p.first < 1 || p.second > n; }),
              pairs.end());
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::pair<uint64_t, double>> got;
  std::vector<bool> covered(pairs.size(), false);
  std::vector<double> x(static_cast<size_t>(std::max(n, 0)) + 1);
  for (size_t left = pairs.size(); left > 0;) {
    // the equation in most of the pairs left
    std::map<int32_t, int64_t> count;
    for (size_t i = 0; i < pairs.size(); ++i)
      if (!covered[i]) {
        ++count[pairs[i].first];
        ++count[pairs[i].second];
      }
    int32_t h = 0;
    int64_t most = 0;
    for (const auto& [e, c] : count)
      if (c > most) h = e, most = c;
    // column h of the inverse into x(1..n)
    std::fill(x.begin(), x.end(), 0.0);
    x[static_cast<size_t>(h)] = 1.0;
    factor_solve(f, f.dia, f.xspars, n, x.data() + 1, 1);
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (covered[i] || (pairs[i].first != h && pairs[i].second != h)) continue;
      const int32_t other = pairs[i].first == h ? pairs[i].second : pairs[i].first;
      got.push_back({key_of(pairs[i].first, pairs[i].second), x[static_cast<size_t>(other)]});
      covered[i] = true;
      --left;
    }
  }
  std::sort(got.begin(), got.end());
  pxoutside_t out;
  for (const auto& [k, v] : got) {
    out.keys.push_back(k);
    out.values.push_back(v);
  }
  return out;
}

}  // namespace tvn
