#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

// The elements lo..hi of a vector for the inner loops of the kernels:
// element i at v[i], no pointer formed outside the storage. The bounds are
// checked in debug builds (TAVRIN_BOUNDS_CHECK) as Array's are.
template <class T>
class BoundedView {
 public:
  BoundedView(T* first, int64_t lo, int64_t hi) : d_(first), lo_(lo), hi_(hi) {}
  template <class U>
  explicit BoundedView(const Array<U, 1>& a) : BoundedView(a.data(), a.lbound(), a.ubound()) {}
  template <class U>
  explicit BoundedView(Array<U, 1>& a) : BoundedView(a.data(), a.lbound(), a.ubound()) {}
  T& operator[](int64_t i) const {
#ifdef TAVRIN_BOUNDS_CHECK
    if (i < lo_ || i > hi_)
      throw std::out_of_range("index " + std::to_string(i) + " outside " + std::to_string(lo_) + ":" +
                              std::to_string(hi_));
#endif
    return d_[i - lo_];
  }

 private:
  T* d_;
  int64_t lo_, hi_;
};
template <class U>
BoundedView(const Array<U, 1>&) -> BoundedView<const U>;
template <class U>
BoundedView(Array<U, 1>&) -> BoundedView<U>;

}  // namespace tvn
