/*
 * Ranks known words by their edit distance to an unknown one and quotes the closest for a message;
 * edit_distance fills its table row by row, and nearest_words sorts on the result.
 */
#include "common/nearest.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace tvn {

int edit_distance(std::string_view a, std::string_view b) {
  const auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const size_t m = a.size(), n = b.size();
  // three rows of the table: i-2, i-1 and i
  std::vector<int> r0(n + 1), r1(n + 1), r2(n + 1);
  std::iota(r1.begin(), r1.end(), 0);
  for (size_t i = 1; i <= m; ++i) {
    r2[0] = static_cast<int>(i);
    for (size_t j = 1; j <= n; ++j) {
      const bool same = low(a[i - 1]) == low(b[j - 1]);
      int d = std::min({r1[j] + 1, r2[j - 1] + 1, r1[j - 1] + (same ? 0 : 1)});
      // A swap costs one edit on top of the cell two rows and two columns back, so "ab" to "ba" is
      // 1, not 2. A swapped pair is not edited again: "ca" to "abc" is 3.
      if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
        d = std::min(d, r0[j - 2] + 1);
      r2[j] = d;
    }
    // After both swaps r0 holds row i-1, r1 row i, and r2 a stale row to overwrite.
    std::swap(r0, r1);
    std::swap(r1, r2);
  }
  return r1[n];
}

std::vector<std::string> nearest_words(std::string_view word, std::span<const std::string> known, size_t most) {
  std::vector<std::pair<int, size_t>> by;
  for (size_t k = 0; k < known.size(); ++k) {
    // This comparison heeds letter case, so "Best" and "best" both stay.
    if (std::find(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(k), known[k]) !=
        known.begin() + static_cast<std::ptrdiff_t>(k))
      continue;
    by.emplace_back(edit_distance(word, known[k]), k);
  }
  std::stable_sort(by.begin(), by.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (size_t k = 0; k < by.size() && out.size() < most; ++k) out.push_back(known[by[k].second]);
  return out;
}

std::string quoted_words(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "\"" : " \"") + w + "\"";
  return s;
}

}  // namespace tvn
