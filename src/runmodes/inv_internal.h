// Helpers shared by the readers and writers of the invert-only run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fformat.h"
#include "common/tvn_array.h"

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

// Stops the run when a pivot of the Cholesky factor of the matrix of order
// n read from input stands at rounding level of its diagonal element
// (pivot_safe, common/pivots.h): singular to working precision. l: the
// factor's diagonal, d: the matrix's, by position; ivperm: the input row
// of each position (none: the input order). The message names the row,
// the pivot and its relative size, and points to the eigen-decomposition.
void check_pivots(std::string_view input, int32_t n, const std::vector<double>& l, const std::vector<double>& d,
                  const Vec<int32_t>* ivperm = nullptr);
// The lines (printed, no stop) of a factorisation that fails at the pivot
// of input row row: not positive definite, and the eigen-decomposition.
void not_pd_lines(std::string_view input, int32_t row, int32_t n);

}  // namespace tvn::inv
