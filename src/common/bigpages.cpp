#include "common/bigpages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tvn {

void advise_big_pages(void* p, std::size_t n) noexcept {
  constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (a + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (a + n) & ~(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace tvn
