#include "common/bigpages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The system's huge-page mode, "always", "madvise" or "never".
std::string thp_mode() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto a = all.find('['), b = all.find(']');
  return a == std::string::npos || b == std::string::npos ? "never" : all.substr(a + 1, b - a - 1);
}

// Kilobytes of huge pages in the mapping of /proc/self/smaps holding address a.
long huge_kb_at(const void* a) {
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
    if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
  }
  return -1;
}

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

}  // namespace
