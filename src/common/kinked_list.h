// A sparse symmetric matrix or the lower triangle of a factor, held as
// row-linked lists while it is read (element (i, j) in row max(i, j) at
// column min(i, j), columns ascending along the links) and compressed in
// place into contiguous rows once complete: then row r occupies positions
// kkfirst(r) .. kkfirst(r+1)-1 and kknext is released.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct kinked_list_t {
  Vec<int64_t> kkfirst;  // (n+1): head of each row (0 empty); after compression row starts
  Vec<int64_t> kknext;   // (capacity): next position of the same row, 0 at the end
  Vec<int32_t> kkvcol;   // (capacity): column of the element
  Vec<double> kkzhz;     // (capacity): its value
  int64_t kkrczhz = 0;   // positions in use
  std::string lnktxt = "KNKZHZ";  // context name of the overflow message
};

extern kinked_list_t kinked_list;

}  // namespace tvn
