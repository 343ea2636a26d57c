#include "common/bigpages.h"

#include <omp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tvn_array.h"

namespace {

// The system's huge-page mode, "always", "madvise" or "never".
std::string thp_mode() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto a = all.find('['), b = all.find(']');
  return a == std::string::npos || b == std::string::npos ? "never" : all.substr(a + 1, b - a - 1);
}

// Kilobytes of a field ("AnonHugePages:", "Rss:") of the mapping of
// /proc/self/smaps holding address a.
long smaps_kb_at(const void* a, const std::string& field) {
  std::ifstream in("/proc/self/smaps");
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= x && x < hi;
      continue;
    }
    if (inside && line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long huge_kb_at(const void* a) { return smaps_kb_at(a, "AnonHugePages:"); }

// A 64 MB block advised and written is backed by huge pages, and keeps
// what was written at both unaligned ends.
TEST(BigPages, LargeBlockGetsHugePagesAndKeepsItsContents) {
  if (thp_mode() == "never") GTEST_SKIP() << "huge pages switched off on this system";
  const std::size_t n = std::size_t{64} << 20;
  auto* p = static_cast<unsigned char*>(std::malloc(n + 4096));
  ASSERT_NE(p, nullptr);
  unsigned char* q = p + 4096 - 16;  // not on a 2 MB boundary
  q[0] = 7;
  tvn::advise_big_pages(q, n);
  std::memset(q + 1, 1, n - 2);
  q[n - 1] = 9;
  EXPECT_EQ(q[0], 7);
  EXPECT_EQ(q[n / 2], 1);
  EXPECT_EQ(q[n - 1], 9);
  EXPECT_GT(huge_kb_at(q + n / 2), 0);
  std::free(p);
}

// Arrays large enough to be first touched by the team come out zeroed and
// whole: made afresh, made again over values in place, grown, and made on
// each thread of a parallel region.
TEST(BigPages, LargeArraysMadeZeroedOnAnyPath) {
  const int64_t n = static_cast<int64_t>(tvn::team_touch_bytes / sizeof(double)) + 12345;
  const auto zero = [](const tvn::Vec<double>& a) {
    for (const double x : a)
      if (x != 0.0) return false;
    return true;
  };
  tvn::Vec<double> a;
  a.alloc(n);
  ASSERT_EQ(a.size(), n);
  EXPECT_TRUE(zero(a));
  a.fill(2.5);
  a.alloc(n);  // the block in place
  EXPECT_TRUE(zero(a));
  a.fill(1.5);
  a.alloc(n + 1000000);  // a larger block
  ASSERT_EQ(a.size(), n + 1000000);
  EXPECT_TRUE(zero(a));
  tvn::Mat<int32_t> m;
  m.alloc(static_cast<int64_t>(tvn::team_touch_bytes / sizeof(int32_t) / 8) + 3, 8);
  bool mzero = true;
  for (const int32_t x : m) mzero = mzero && x == 0;
  EXPECT_TRUE(mzero);
  std::vector<int> ok(2, 0);
#pragma omp parallel num_threads(2)
  {
    tvn::Vec<double> b;
    b.alloc(n);
    ok[static_cast<size_t>(omp_get_thread_num())] = zero(b) && b.size() == n;
  }
  EXPECT_EQ(ok[0] + ok[1], 2);
}

// A large table made afresh (ZeroedArray) is zero without its pages being
// written: sized by the compiled limits, of which a run uses a few slots, it
// keeps only the pages it touches in memory. Made again over values in place, it
// is zeroed as before.
TEST(BigPages, LargeFreshArrayZeroAndOnlyTouchedPagesResident) {
  const int64_t n = int64_t{48} << 20;  // 192 MB of int32, 48 MB of logicals
  tvn::ZeroedArray<int32_t> a;
  a.alloc(n);
  ASSERT_EQ(a.size(), n);
  EXPECT_EQ(a(1), 0);
  EXPECT_EQ(a(n / 2), 0);
  EXPECT_EQ(a(n), 0);
  a(n / 2) = 5;
  const long rss = smaps_kb_at(&a(n / 2), "Rss:");
  ASSERT_GE(rss, 0);
  EXPECT_LT(rss, 16 * 1024) << "kB resident of a 192 MB array with three elements touched";
  a.fill(3);
  a.alloc(n);
  bool zero = true;
  for (const int32_t x : a) zero = zero && x == 0;
  EXPECT_TRUE(zero);
  tvn::ZeroedArray<tvn::logical> l;
  l.alloc(n);
  bool off = true;
  for (const tvn::logical x : l) off = off && !x;
  EXPECT_TRUE(off);
}

}  // namespace
