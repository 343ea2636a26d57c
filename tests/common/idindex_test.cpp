// Running numbers of sorted identities: the table over a dense range and the
// bisection over a sparse one give every identity its place and 0 to any
// other.
#include "common/idindex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tvn {
namespace {

TEST(IdIndex, EveryIdentityHasItsPlaceAndNoOtherOneHasAny) {
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
  };
  const int32_t big = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {"dense, from a negative identity", {-5, -3, 0, 1, 2, 7, 9, 10, 40}},
      {"sparse, up to the largest identity", {-big, -1000, 3, 1000000, 2000000000, big}},
      {"one identity", {42}},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<int32_t>(c.ids.size());
    const IdIndex index(c.ids.data(), n);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(index.find(c.ids[static_cast<size_t>(i)]), i + 1) << c.name;
    for (const int32_t id : {-big, -6, -4, 4, 8, 41, 43, 999999, 2000000001, big - 1}) {
      bool listed = false;
      for (const int32_t x : c.ids) listed = listed || x == id;
      if (!listed) EXPECT_EQ(index.find(id), 0) << c.name << ": " << id;
    }
  }
  EXPECT_EQ(IdIndex(nullptr, 0).find(1), 0);
}

}  // namespace
}  // namespace tvn
