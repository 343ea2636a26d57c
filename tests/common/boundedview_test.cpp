// The view of a bounded vector for the kernels' inner loops: element i of
// a(lo..hi) at v[i] for every lower bound, writes through to the array,
// a view of a plain buffer of n elements from 1, and in builds that check
// bounds an index outside lo..hi refused rather than read.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/boundedview.h"
#include "common/tvn_array.h"

namespace {

using tvn::Bounds;
using tvn::BoundedView;
using tvn::Vec;

TEST(BoundedView, ElementIAtIndexIForEveryLowerBound) {
  for (const int64_t lo : {-2, 0, 1, 5}) {
    Vec<double> a;
    a.alloc_b(Bounds{lo, lo + 3});
    for (int64_t i = lo; i <= lo + 3; ++i) a(i) = 10.0 * static_cast<double>(i);
    const BoundedView v(a);
    for (int64_t i = lo; i <= lo + 3; ++i) EXPECT_EQ(v[i], a(i)) << "lo " << lo << " i " << i;
    BoundedView w(a);
    w[lo + 1] = -1.0;
    EXPECT_EQ(a(lo + 1), -1.0);
  }
}

TEST(BoundedView, PlainBufferFromOne) {
  std::vector<double> x{1.0, 2.0, 3.0};
  const BoundedView<double> v(x.data(), 1, 3);
  v[3] += 1.0;
  EXPECT_EQ(v[1], 1.0);
  EXPECT_EQ(x[2], 4.0);
}

#ifdef TAVRIN_BOUNDS_CHECK
TEST(BoundedView, OutsideTheBoundsRefused) {
  Vec<int32_t> a(4);
  const BoundedView v(a);
  EXPECT_THROW((void)v[0], std::out_of_range);
  EXPECT_THROW((void)v[5], std::out_of_range);
  EXPECT_NO_THROW((void)v[4]);
  Vec<int32_t> none;
  const BoundedView e(none);
  EXPECT_THROW((void)e[1], std::out_of_range);
}
#endif

}  // namespace
