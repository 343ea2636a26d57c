/*
 * Advises huge pages, touches fresh pages from several threads, and hands out zeroed blocks from
 * calloc or mmap depending on their size.
 */
#include "common/bigpages.h"

#include <omp.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace tvn {

void advise_big_pages(void* p, std::size_t n) noexcept {
  constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  // The start is rounded up and the end down to 2 MB: a 5 MB block starting at 1 MB is advised
  // from 2 to 6 MB. Without a whole page inside, hi does not exceed lo.
  const std::uintptr_t lo = (a + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (a + n) & ~(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void touch_pages_team(void* p, std::size_t n) noexcept {
  constexpr std::size_t page = std::size_t{4} << 10;
  auto* c = static_cast<volatile char*>(p);
  const auto np = static_cast<std::int64_t>((n + page - 1) / page);
#pragma omp parallel for schedule(static) if (np >= 2 && !omp_in_parallel())
  for (std::int64_t i = 0; i < np; ++i) c[static_cast<std::size_t>(i) * page] = 0;
}

void* alloc_zeroed(std::size_t n) {
  if (n == 0) n = 1;
  if (n < big_block_bytes) {
    void* p = std::calloc(1, n);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  advise_big_pages(p, n);
  return p;
}

void free_zeroed(void* p, std::size_t n) noexcept {
  if (!p) return;
  if (n == 0) n = 1;
  // The size alone tells calloc blocks from mapped ones, so n must be the value given to
  // alloc_zeroed.
  if (n < big_block_bytes) std::free(p);
  else munmap(p, n);
}

}  // namespace tvn
