// Transparent huge pages for large arrays. The factor, its fronts and the
// sparse inverse are arrays of hundreds of megabytes read at scattered
// places and allocated afresh by every call: with 4 KB pages every first
// touch is a page fault and most scattered reads miss the TLB. Advising
// 2 MB pages for a large block cuts both by the factor 512.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace tvn {

// Blocks of at least this many bytes are advised by the executable's
// operator new.
inline constexpr std::size_t big_block_bytes = std::size_t{4} << 20;

// Advises huge pages for the whole 2 MB pages inside [p, p + n); the rest of
// the block keeps normal pages. Only advice: nothing happens where the
// system has huge pages switched off, and the contents are not touched.
void advise_big_pages(void* p, std::size_t n) noexcept;

// Arrays of at least this many bytes made zeroed are first touched by the
// team (touch_pages_team) before they are zeroed.
inline constexpr std::size_t team_touch_bytes = std::size_t{64} << 20;

// One write of zero per 4 KB page of [p, p + n), the pages shared out among
// the threads in fixed contiguous parts: the system's zeroing of fresh pages
// (2 MB at a time under huge pages) runs on all threads instead of on the
// one that fills the block. Inside a parallel region the calling thread
// touches them all. The caller sets the contents after.
void touch_pages_team(void* p, std::size_t n) noexcept;

// Before v is filled with m elements: when they take team_touch_bytes or
// more and v has no room for them, v is given fresh room whose pages the
// team touches first (its contents are dropped; the caller fills it).
template <class T>
void reserve_team_touched(std::vector<T>& v, std::size_t m) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (m < team_touch_bytes / sizeof(T) || v.capacity() >= m) return;
    std::vector<T>().swap(v);
    v.reserve(m);
    touch_pages_team(v.data(), m * sizeof(T));
  }
}

}  // namespace tvn
