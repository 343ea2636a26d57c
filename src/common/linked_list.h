// The row-linked sparse store: one triangle of a symmetric matrix whose
// pattern emerges while it is built. Each row is a chain of elements through
// `inext`, columns ascending; elements take the next free slot and never move
// until the store is compressed into contiguous rows.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct linked_list_t {
  Vec<int32_t> ifirst;  // 1..nrows+1: head of each row (0 = empty); row pointers after compression
  Vec<int32_t> inext;   // 1..capacity: next element of the same row, 0 = last
  Vec<int32_t> ivcol;   // 1..capacity: column of the element
  Vec<double> zhz;      // 1..capacity: value (allocated only when values are kept)
  int32_t nrczhz = 0;   // slots in use
  int32_t lmxcol = 0;   // capacity
  int32_t lmx1st = 0;   // nrows + 1
  int32_t lnkint = 2000000;              // progress interval in elements
  std::string lnktxt = "LNKZHZ      ";   // name of the current use, 12 characters
  Vec<double> dia;      // a diagonal some users keep beside the store
};

extern linked_list_t linked_list;

}  // namespace tvn
