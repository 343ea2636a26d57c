// Small helpers shared by the readers of penalty lines and of the POOL block.
#pragma once

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/parameters.h"
#include "common/ppline.h"
#include "common/units.h"
#include "parfile/parfile.h"

namespace tvn::pen {

// First n characters of a text, upper-cased (shorter texts as they are).
inline std::string upper_n(std::string s, int n) {
  if (static_cast<int>(s.size()) > n) s.resize(static_cast<size_t>(n));
  capitalise(s, n);
  return s;
}

inline bool has_token() { return ppline.i2 <= ppline_t::width; }
inline std::string token() { return has_token() ? pline_text(ppline.i1, ppline.i2) : ""; }
// Text after the current token to the end of the line.
inline std::string after_token() { return has_token() ? pline_text(ppline.i2 + 1, 90) : ""; }
// From the current token to the end of the line.
inline std::string from_token() { return has_token() ? pline_text(ppline.i1, 90) : ""; }
inline bool starts_digit_or_minus() {
  if (!has_token()) return false;
  const char c = ppline.col(ppline.i1);
  return is_digit(c) || c == '-';
}
// The current line as a message line.
inline std::string line_msg() { return ff(ppline.pline); }

// Message lines to screen and log, then the error stop.
[[noreturn]] inline void stop_lines(std::initializer_list<std::string> lines) {
  int k = 0;
  for (const auto& l : lines) errl(++k, l);
  write_errlines(1, k, true);
  throw tavrin_exit{1};  // not reached
}
// Message lines to the screen only, then the error stop.
[[noreturn]] inline void screen_stop(std::initializer_list<std::string> lines) {
  for (const auto& l : lines) screen() << rtrim(l) << '\n';
  stoptavrin();
}

// Covariance matrix 0..krand named exactly so (trailing blanks ignored); -1 none.
inline int32_t find_matrix(const std::string& name, int32_t first = 0) {
  if (!model.krandom.allocated()) return -1;
  const std::string n = rtrim(name);
  const int64_t last = std::min<int64_t>(numbers.krand, model.krandom.ubound());
  for (int64_t k = std::max<int64_t>(first, model.krandom.lbound()); k <= last; ++k)
    if (rtrim(model.krandom(k)) == n) return static_cast<int32_t>(k);
  return -1;
}

// The names of the covariance matrices first..krand, several to a line.
inline std::vector<std::string> matrix_names(int32_t first = 0) {
  std::vector<std::string> out;
  std::string cur = "        ";
  if (model.krandom.allocated()) {
    const int64_t last = std::min<int64_t>(numbers.krand, model.krandom.ubound());
    for (int64_t k = first; k <= last; ++k) {
      const std::string n = " \"" + rtrim(model.krandom(k)) + "\"";
      if (cur.size() + n.size() > 110 && cur.size() > 8) {
        out.push_back(cur);
        cur = "        ";
      }
      cur += n;
    }
  }
  out.push_back(cur);
  return out;
}

// The stop of a matrix name that names no covariance matrix.
[[noreturn]] inline void stop_no_matrix(const std::string& name) {
  errl(1, line_msg());
  errl(2, ff("Penalty: Failed to identify random matrix"));
  errl(3, ff("         looking for ", "\"", rtrim(name), "\""));
  errl(4, ff("         names available :"));
  int k = 4;
  for (const auto& l : matrix_names())
    if (k < 120) errl(++k, l);
  write_errlines(1, k, true);
  throw tavrin_exit{1};  // not reached
}

// Lines holding a label and then values, four values to a line.
inline int value_lines(int first, const std::string& label, const std::vector<double>& v, int maxline = 120) {
  int k = first;
  std::string cur = ff(label);
  int n = 0;
  for (double x : v) {
    if (n == 4) {
      if (k >= maxline) break;
      errl(k++, cur);
      cur = "   ";
      n = 0;
    }
    cur += ff_item(x);
    ++n;
  }
  errl(k, cur);
  return k;
}

// Moves to the next value of a list: the next token, or the first token of
// the next line when this one is used up or the token is the continuation
// symbol.
inline void list_next() {
  next_var(ppline.i1, ppline.i2);
  if (!has_token() || ppline.col(ppline.i1) == parameters.contsymbol[0]) conti_line();
}

}  // namespace tvn::pen
