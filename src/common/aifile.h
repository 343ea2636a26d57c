// Reader of the files of an average-information (AI) matrix, "AvInfoParms"
// and "AvInfoCovs", for the summary of estimates and the sampling run.
//
// A file has a heading or none, told apart by line 1:
//   - heading: line 1 a comment beginning with "#", line 2 log L and the
//     order n of the matrix;
//   - none: line 1 holds log L as its first value; the order is the largest
//     row or column number of the element lines that follow.
// Then one line per element of the upper triangle: row, column, value. Each
// value is placed at its row and column (in either order), so a file in
// another element order reads the same matrix; every element must be given
// exactly once. What follows the element lines is read line by line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/units.h"

namespace tvn {

// Why the element lines could not be read.
struct AiFault {
  enum class Kind {
    none,
    unreadable,  // a line without row, column and value, or the end of the file
    outside,     // a row or column number outside 1..n
    twice,       // an element given a second time
  };
  Kind kind = Kind::none;
  int64_t read = 0;  // element lines read successfully before the fault
  // the element: for `unreadable` the first one (by rows) not yet given,
  // otherwise the numbers on the faulty line
  int32_t i = 0, j = 0;
};

class AiFileReader {
 public:
  // 0, or the error number when the file cannot be opened.
  int open(const std::string& name);
  // Line 1, and line 2 with a heading; false when log L (or the order)
  // cannot be read from them.
  bool read_head();
  bool has_heading() const { return heading_; }
  double logl() const { return logl_; }
  // From the heading; without one 0 until scan_order.
  int32_t order() const { return n_; }
  // Without a heading: the order from the lines after line 1 that begin
  // with two integers, up to the first that does not; each such pair is
  // handed to seen (may be empty). The next line read is line 2 again.
  template <class F>
  void scan_order(F&& seen);
  // The n(n+1)/2 element lines that come next into a, half-stored (upper
  // triangle by rows). False, with the reason in fault, when they do not
  // give every element of order n exactly once.
  bool read_elements(int32_t n, std::vector<double>& a, AiFault& fault);
  // The next line; false at the end of the file.
  bool next_line(std::string& line) { return in_.next(line); }
  const std::string& name() const { return in_.name(); }

 private:
  void skip_head();
  bool pair_of(const std::string& line, int32_t& i, int32_t& j) const;
  LineReader in_;
  bool heading_ = false;
  double logl_ = 0;
  int32_t n_ = 0;
};

template <class F>
void AiFileReader::scan_order(F&& seen) {
  if (heading_) return;
  std::string line;
  int32_t n = 0, i = 0, j = 0;
  while (in_.next(line) && pair_of(line, i, j)) {
    seen(i, j);
    n = std::max({n, i, j});
  }
  n_ = n;
  skip_head();
}

}  // namespace tvn
