// Allocation of the likelihood's arrays with the system's reports: large
// arrays are announced in details mode and their outcome reported (a failure
// stops the run after the size report); the arrays of a group share one stop
// tag. An array that exists already counts as a failed allocation.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/errorlines.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/tvn_array.h"

namespace tvn::likealloc {

// Index range 1..n; a count below 1 gives an empty range.
inline Bounds ext(int64_t n) { return Bounds{1, n >= 1 ? n : 0}; }
inline Bounds range(int64_t lo, int64_t hi) { return Bounds{lo, hi}; }

template <class T, int R, class... B>
int try_alloc(Array<T, R>& a, B... b) {
  if (a.allocated()) return 151;
  try {
    a.alloc_b(b...);
  } catch (const std::bad_alloc&) {
    return 1;
  } catch (const std::length_error&) {
    return 179;
  }
  return 0;
}

// Reported through tvn_noalloc, announced first by tvn_tryalloc in details
// mode when announce is set.
template <class T, int R, class... B>
void reported(Array<T, R>& a, std::string_view name, bool announce, B... b) {
  const Bounds bs[] = {b...};
  int32_t dims[R];
  for (int k = 0; k < R; ++k) dims[k] = static_cast<int32_t>(bs[k].extent());
  const int lname = static_cast<int>(name.size());
  if (announce && options.details) tvn_tryalloc(name, lname, R, dims);
  tvn_noalloc(try_alloc(a, b...), name, lname, R, dims);
}

// A member of a group: a failure stops the run with the report of its tag
// (the bytes asked for, the memory of the machine).
template <class T, int R, class... B>
void tagged(Array<T, R>& a, std::string_view tag, B... b) {
  if (a.allocated()) stop_tag(tag);
  alloc_or_stop(tag, [&] { a.alloc_b(b...); });
}

}  // namespace tvn::likealloc
