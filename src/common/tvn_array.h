// Arrays with declared lower bounds, column-major like the formulas that use
// them: a(1..n), b(-1..m), c(1..n, 1..k). Bounds are checked in debug builds
// (TAVRIN_BOUNDS_CHECK); release builds index directly.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bigpages.h"

namespace tvn {

// An allocation that failed, with the bytes it asked for (INT64_MAX: more
// than 64 bits can count).
struct alloc_error : std::bad_alloc {
  explicit alloc_error(int64_t b) : bytes(b) {}
  const char* what() const noexcept override { return "allocation failure"; }
  int64_t bytes;
};

struct Bounds {
  int64_t lo = 1;
  int64_t hi = 0;
  int64_t extent() const { return hi >= lo ? hi - lo + 1 : 0; }
};

// A is the allocator of the storage: std::allocator, or zeroed_allocator
// (common/bigpages.h) for large tables of which a run touches little.
template <class T, int R = 1, class A = std::allocator<T>>
class Array {
  static_assert(R >= 1 && R <= 4, "rank 1 to 4");

 public:
  Array() { for (auto& b : bnd_) b = Bounds{1, 0}; }

  // Extents counted from 1: alloc(n) or alloc(n, m).
  template <class... N>
    requires(sizeof...(N) == R && (std::is_integral_v<N> && ...))
  explicit Array(N... n) { alloc(n...); }

  template <class... N>
    requires(sizeof...(N) == R && (std::is_integral_v<N> && ...))
  void alloc(N... n) {
    int k = 0;
    ((bnd_[k++] = Bounds{1, static_cast<int64_t>(n)}), ...);
    reshape();
  }

  // Explicit bounds per dimension: alloc_b({-1, maxtrait}) or alloc_b({1, n}, {0, k}).
  template <class... B>
    requires(sizeof...(B) == R)
  void alloc_b(B... b) {
    int k = 0;
    ((bnd_[k++] = Bounds(b)), ...);
    reshape();
  }

  void fill(const T& v) { std::fill(d_.begin(), d_.end(), v); }
  void clear() {
    d_.clear();
    d_.shrink_to_fit();
    for (auto& b : bnd_) b = Bounds{1, 0};
    alloc_ = false;
  }

  bool allocated() const { return alloc_; }
  int64_t size() const { return static_cast<int64_t>(d_.size()); }
  int64_t lbound(int dim = 1) const { return bnd_[dim - 1].lo; }
  int64_t ubound(int dim = 1) const { return bnd_[dim - 1].hi; }
  int64_t extent(int dim = 1) const { return bnd_[dim - 1].extent(); }

  T* data() { return d_.data(); }
  const T* data() const { return d_.data(); }
  std::vector<T, A>& vec() { return d_; }
  const std::vector<T, A>& vec() const { return d_; }
  auto begin() { return d_.begin(); }
  auto end() { return d_.end(); }
  auto begin() const { return d_.begin(); }
  auto end() const { return d_.end(); }

  template <class... I>
    requires(sizeof...(I) == R)
  T& operator()(I... i) { return d_[offset(static_cast<int64_t>(i)...)]; }
  template <class... I>
    requires(sizeof...(I) == R)
  const T& operator()(I... i) const { return d_[offset(static_cast<int64_t>(i)...)]; }

 private:
  void reshape() {
    int64_t n = 1;
    bool over = false;
    for (int k = 0; k < R; ++k) {
      stride_[k] = n;
      over = over || __builtin_mul_overflow(n, bnd_[k].extent(), &n);
    }
    int64_t bytes = -1;
    if (over || __builtin_mul_overflow(n, static_cast<int64_t>(sizeof(T)), &bytes))
      throw alloc_error(INT64_MAX);
    try {
      const auto m = static_cast<size_t>(n);
      if (fresh_zero && d_.capacity() < m) {
        // fresh memory is zero: nothing written, and the system makes the
        // pages of a large block (zeroed) only where they are touched
        std::vector<T, A>().swap(d_);
        d_.resize(m);
      } else {
        reserve_team_touched(d_, m);
        d_.assign(m, T{});
      }
    } catch (const std::bad_alloc&) {
      throw alloc_error(bytes);
    } catch (const std::length_error&) {
      throw alloc_error(bytes);
    }
    alloc_ = true;
  }

  template <class... I>
  size_t offset(I... i) const {
    const int64_t idx[R] = {i...};
    int64_t off = 0;
    for (int k = 0; k < R; ++k) {
#ifdef TAVRIN_BOUNDS_CHECK
      if (idx[k] < bnd_[k].lo || idx[k] > bnd_[k].hi)
        throw std::out_of_range("array index " + std::to_string(idx[k]) + " outside " +
                                std::to_string(bnd_[k].lo) + ":" + std::to_string(bnd_[k].hi) +
                                " in dimension " + std::to_string(k + 1));
#endif
      off += (idx[k] - bnd_[k].lo) * stride_[k];
    }
    return static_cast<size_t>(off);
  }

  static constexpr bool fresh_zero = std::is_same_v<A, zeroed_allocator<T>> && zeroed_allocator<T>::zero_bytes;
  std::vector<T, A> d_;
  std::array<Bounds, R> bnd_{};
  std::array<int64_t, R> stride_{};
  bool alloc_ = false;
};

template <class T>
using Vec = Array<T, 1>;
template <class T>
using Mat = Array<T, 2>;
// Arrays made zeroed from fresh memory without writing it (zeroed_allocator):
// the tables sized by the compiled limits (hash lists, counts by identity),
// of which a small run touches a few pages.
template <class T, int R = 1>
using ZeroedArray = Array<T, R, zeroed_allocator<T>>;

}  // namespace tvn
