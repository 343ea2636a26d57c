// The row-linked sparse store: one triangle of a symmetric matrix whose
// pattern emerges while it is built. Each row is a chain of elements through
// `inext`, columns ascending; elements take the next free slot and never move
// until the store is compressed into contiguous rows. Slots are counted in
// 64 bits (a store can pass 2^31 elements); rows and columns in 32.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/tvn_array.h"

namespace tvn {

// Search index of the long rows of one store, kept by its insertion routine:
// the slots of a row in column order, so that the place of a new column is
// found by bisection instead of a walk along a chain that can hold thousands
// of elements (the row of a sire with many mates). It changes nothing in the
// store and is dropped whenever the store may have changed behind it.
struct lnk_rowindex_t {
  const int32_t* store = nullptr;  // the column array the index belongs to
  int64_t nrczhz = -1;             // slots in use after the last insertion
  std::unordered_map<int32_t, std::vector<int64_t>> rows;  // row -> slots
  std::unordered_set<int32_t> unordered;  // rows whose chain is out of column order
};

struct linked_list_t {
  Vec<int64_t> ifirst;  // 1..nrows+1: head of each row (0 = empty); row pointers after compression
  Vec<int64_t> inext;   // 1..capacity: next element of the same row, 0 = last
  Vec<int32_t> ivcol;   // 1..capacity: column of the element
  Vec<double> zhz;      // 1..capacity: value (allocated only when values are kept)
  int64_t nrczhz = 0;   // slots in use
  int64_t lmxcol = 0;   // capacity
  int32_t lmx1st = 0;   // nrows + 1
  int64_t lnkint = 2000000;              // progress interval in elements
  std::string lnktxt = "LNKZHZ      ";   // name of the current use, 12 characters
  Vec<double> dia;      // a diagonal some users keep beside the store
  lnk_rowindex_t rowindex;
};

extern linked_list_t linked_list;

// Chains of n lists (heads head(1..n), links next, 0 ending a chain) moved
// in place into consecutive positions in list order, each chain in its own
// order; swap(a, b) exchanges the contents of positions a and b. head(1..n+1)
// become the starts, head(n+1) one past the last element.
template <class Swap>
void compact_chains(int64_t n, Vec<int64_t>& head, Vec<int64_t>& next, Swap swap) {
  int64_t last = 0;
  for (int64_t i = 1; i <= n; ++i) {
    int64_t count = 0, e = head(i);
    while (e > 0) {
      const int64_t q = last + 1;
      // an element moved away earlier left its new position behind
      while (e < q) e = next(e);
      const int64_t x = next(e);
      if (e != q) {
        next(e) = next(q);
        swap(e, q);
        next(q) = e;
      }
      last = q;
      ++count;
      e = x;
    }
    head(i) = count;
  }
  int64_t s = 1;
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t d = head(i);
    head(i) = s;
    s += d;
  }
  head(n + 1) = s;
}

}  // namespace tvn
