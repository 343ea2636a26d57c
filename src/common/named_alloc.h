// Allocation of a shared array with the program's allocation reports: a
// large array is announced in details mode, success is reported in details
// mode, and a failure is reported with the dimensions and stops the run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "common/options.h"

namespace tvn {

// Runs allocate() (which allocates the array) under the reports, naming
// the array and its dimensions; announce: a large array.
template <class F>
void alloc_reported(std::string_view name, std::initializer_list<int64_t> dims, F&& allocate,
                    bool announce = false) {
  const std::vector<int64_t> d(dims);
  const int lname = static_cast<int>(name.size());
  const int nd = static_cast<int>(d.size());
  if (announce && options.details) tvn_tryalloc(name, lname, nd, d.data());
  try {
    allocate();
  } catch (const std::bad_alloc&) {
    tvn_noalloc(1, name, lname, nd, d.data());
  }
  tvn_noalloc(0, name, lname, nd, d.data());
}

// The array a allocated afresh with extents n... under the reports.
template <class A, class... N>
void alloc_named(A& a, std::string_view name, N... n) {
  alloc_reported(name, {static_cast<int64_t>(n)...}, [&] {
    a.clear();
    a.alloc(n...);
  });
}

}  // namespace tvn
