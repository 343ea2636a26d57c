// Helpers shared by the readers and writers of the invert-only run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fformat.h"

namespace tvn::inv {

// The operational zero of the inversions (numbers.zero12).
inline constexpr double zero12 = 1e-12;

// Labelled summary lines, "=" in column 52.
inline std::string f0(std::string_view label, std::string_view text = "") {
  return fformat("(1x,a,t52,4a)", {label, text});
}
inline std::string f1(std::string_view label, double v) {
  return fformat("(1x,a,t52,'=',3g13.6)", {label, v});
}
inline std::string f2(std::string_view label, int64_t v) {
  return fformat("(1x,a,t52,'=',(t53,5i13))", {label, v});
}
inline std::string f3(std::string_view label, std::string_view text) {
  return fformat("(1x,a,t52,'= ',5a)", {label, text});
}
inline std::string f4(std::string_view label, bool v) {
  return fformat("(1x,a,t52,'= ',L1)", {label, v});
}
inline std::string dq(std::string_view s) {
  std::string q(1, '"');
  q += s;
  q += '"';
  return q;
}

// Prints the lines on the screen and in the log and empties the list.
void print_lines(std::vector<std::string>& lines);

// Free-format line of a result file: one blank, then the items separated by
// one blank; reals in the shortest form that reads back exactly
// (append_real of common/freefmt.h).
void append_element(std::string& line, int64_t i, int64_t j, double v);
void append_element(std::string& line, int64_t i, double v);
std::string element_line(int64_t i, int64_t j, double v);
std::string element_line(int64_t i, double v);
// The line of a ".det" file: the log determinant, then what it is of.
std::string det_line(double logdet, std::string_view input);

}  // namespace tvn::inv
