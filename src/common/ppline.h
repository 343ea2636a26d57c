// The current line of the parameter file (or of another text file read by
// the same line rules) and the columns of its current token.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct ppline_t {
  static constexpr int width = 90;
  std::string pline = std::string(width, ' ');  // left-adjusted, blank-padded to 90 columns
  int32_t i1 = 1;         // first column of the current token (from 1)
  int32_t i2 = 0;         // last column of the current token; 91: no further token
  int32_t nline = 0;      // lines delivered so far (comments and blank lines not counted)
  bool skip = true;       // still looking for a data line
  bool capital = true;    // upper-case columns 1 to 3 of each delivered line
  bool block_mode = false;  // without capital: upper-case only a closing "END"
  // Column c (1..90) of the current line.
  char& col(int c) { return pline[static_cast<size_t>(c - 1)]; }
  char col(int c) const { return pline[static_cast<size_t>(c - 1)]; }
};

extern ppline_t ppline;

}  // namespace tvn
