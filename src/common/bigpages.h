// Transparent huge pages for large arrays. The factor, its fronts and the
// sparse inverse are arrays of hundreds of megabytes read at scattered
// places and allocated afresh by every call: with 4 KB pages every first
// touch is a page fault and most scattered reads miss the TLB. Advising
// 2 MB pages for a large block cuts both by the factor 512.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/logical.h"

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

// Before v is filled with m elements: when they take from_bytes or more
// and v has no room for them, v is given fresh room whose pages the team
// touches first (its contents are dropped; the caller fills it).
template <class T, class A>
void reserve_team_touched(std::vector<T, A>& v, std::size_t m, std::size_t from_bytes = team_touch_bytes) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (m < from_bytes / sizeof(T) || v.capacity() >= m) return;
    std::vector<T, A>().swap(v);
    v.reserve(m);
    touch_pages_team(v.data(), m * sizeof(T));
  }
}

}  // namespace tvn

namespace tvn {

// Zeroed memory of n bytes: blocks of big_block_bytes and more are mapped
// from the system afresh (huge pages advised), so that their pages are made,
// zeroed, only when first touched: a large array of which a run uses little
// (a table sized by the compiled limits) costs little. Smaller blocks come
// from calloc. Throws std::bad_alloc when the memory is not there.
void* alloc_zeroed(std::size_t n);
// Releases a block of alloc_zeroed of n bytes.
void free_zeroed(void* p, std::size_t n) noexcept;

// The allocator of ZeroedArray (common/tvn_array.h): zeroed blocks of
// alloc_zeroed, in which an element made without a value (resize) is left
// as the memory holds it when T's zero is all bytes zero: zero on a fresh
// block, with nothing written.
template <class T>
struct zeroed_allocator {
  using value_type = T;
  // the elements left as fresh memory holds them: all bytes zero is T{}
  static constexpr bool zero_bytes = std::is_arithmetic_v<T> || std::is_same_v<T, logical>;
  zeroed_allocator() = default;
  template <class U>
  zeroed_allocator(const zeroed_allocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(alloc_zeroed(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_zeroed(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) {
    if constexpr (!zeroed_allocator<U>::zero_bytes) ::new (static_cast<void*>(p)) U();
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const zeroed_allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tvn
