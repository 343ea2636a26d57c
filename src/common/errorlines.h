// The message buffer: 125 lines of 120 characters, blank between messages.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tvn {

struct errorlines_t {
  static constexpr int nlines = 125;
  static constexpr int width = 120;
  std::array<std::string, nlines + 1> lines;  // lines[1..125]; an empty string is a blank line
  std::string errmsg;                         // text of a timing line (80 characters)
  std::array<int64_t, 3> m1{};                // dimensions for allocation reports
  bool print_curline = true;                  // parse-error reports quote the current line
  std::string& errl(int k) { return lines.at(static_cast<size_t>(k)); }
};

extern errorlines_t errorlines;

}  // namespace tvn
