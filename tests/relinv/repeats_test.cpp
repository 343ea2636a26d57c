// The repeat check of a general inverse whose elements are not in row
// order: the smallest key given twice, over chunks sorted by the team and
// merged, as one sort of all keys finds it, on any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "relinv/ginverse_internal.h"

namespace tvn::test {
namespace {

std::optional<uint64_t> by_one_sort(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  const auto d = std::adjacent_find(keys.begin(), keys.end());
  return d == keys.end() ? std::nullopt : std::optional<uint64_t>(*d);
}

struct RepeatKeys {
  const char* what;
  std::vector<uint64_t> keys;
  size_t chunk;
  std::optional<uint64_t> first;
};

TEST(FirstRepeat, TheSmallestKeyGivenTwiceWithinOrAcrossChunks) {
  const std::vector<RepeatKeys> cases = {
      {"none", {4, 1, 9, 3, 7, 2}, 2, std::nullopt},
      {"no keys", {}, 3, std::nullopt},
      {"one key", {5}, 3, std::nullopt},
      {"across two chunks", {5, 1, 9, 3, 5, 7, 2}, 3, 5},
      {"within a chunk and across", {8, 8, 1, 4, 1, 6}, 3, 1},
      {"within the last, short chunk", {10, 11, 12, 13, 2, 2}, 4, 2},
      {"all the same", {7, 7, 7, 7, 7}, 2, 7},
      {"larger later repeat left", {30, 2, 40, 30, 2, 50}, 2, 2},
  };
  for (const RepeatKeys& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> k = c.keys;
    EXPECT_EQ(gin::first_repeat(k, c.chunk), c.first);
  }
}

// Many random keys with a few repeats planted: the answer of one sort, on
// one to eight threads and with chunks of several sizes.
TEST(FirstRepeat, AgreesWithOneSortOnAnyTeam) {
  std::mt19937_64 g(0xC0FFEE);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<uint64_t> keys(50000);
    for (uint64_t& k : keys) k = (g() % 40000) << 32 | (g() % 40000);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), g);
    for (int r = 0; r < trial; ++r) keys.push_back(keys[g() % keys.size()]);
    std::shuffle(keys.begin(), keys.end(), g);
    const std::optional<uint64_t> want = by_one_sort(keys);
    EXPECT_EQ(want.has_value(), trial > 0);
    const int omp = omp_get_max_threads();
    for (int t : {1, 3, 8})
      for (size_t chunk : {size_t{1}, size_t{777}, size_t{1} << 20}) {
        omp_set_num_threads(t);
        std::vector<uint64_t> k = keys;
        EXPECT_EQ(gin::first_repeat(k, chunk), want) << t << " threads, chunks of " << chunk;
      }
    omp_set_num_threads(omp);
  }
}

}  // namespace
}  // namespace tvn::test
