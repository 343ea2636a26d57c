#pragma once
// Running numbers of sorted animal identities.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvn {

// The running number (from 1) of an identity among n identities sorted
// ascending: a table over their range when it is dense (at most four slots
// per animal), else bisection; 0 for an identity not in the list.
class IdIndex {
 public:
  IdIndex(const int32_t* ids, int32_t n) : ids_(ids), n_(n > 0 ? n : 0) {
    if (n_ < 1) return;
    lo_ = ids[0];
    const int64_t range = int64_t{ids[n_ - 1]} - lo_ + 1;
    if (range > 4 * int64_t{n_} + 1024) return;
    slot_.assign(static_cast<size_t>(range), 0);
    for (int32_t i = 0; i < n_; ++i) slot_[static_cast<size_t>(ids[i] - lo_)] = i + 1;
  }
  int32_t find(int32_t id) const {
    if (!slot_.empty()) {
      if (id < lo_ || int64_t{id} - lo_ >= static_cast<int64_t>(slot_.size())) return 0;
      return slot_[static_cast<size_t>(id - lo_)];
    }
    int32_t a = 0, b = n_;
    while (a < b) {
      const int32_t m = a + (b - a) / 2;
      if (ids_[m] < id) a = m + 1;
      else b = m;
    }
    return a < n_ && ids_[a] == id ? a + 1 : 0;
  }

 private:
  const int32_t* ids_;
  int32_t n_;
  int32_t lo_ = 0;
  std::vector<int32_t> slot_;
};

}  // namespace tvn
