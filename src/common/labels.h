// Labelled message and summary lines in the program's shared layouts: the
// label from column 2, "=" in column 52, then the values (reals in 13
// columns with 6 significant digits, integers right-aligned in 13 columns).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/fformat.h"

namespace tvn {

inline std::string f0(std::string_view label, std::string_view text) {
  return fformat("(1x,a,t52,4a)", {label, text});
}
inline std::string f1(std::string_view label, double v) {
  return fformat("(1x,a,t52,'=',3g13.6)", {label, v});
}
inline std::string f1(std::string_view label, double v, double w) {
  return fformat("(1x,a,t52,'=',3g13.6)", {label, v, w});
}
inline std::string f1a(std::string_view label, double v, std::string_view tail) {
  return fformat("(1x,a,t52,'=',g13.6,a)", {label, v, tail});
}
inline std::string f2(std::string_view label, int64_t v) {
  return fformat("(1x,a,t52,'=',(t53,5i13))", {label, v});
}
inline std::string f2a(std::string_view label, int64_t v, std::string_view tail) {
  return fformat("(1x,a,t52,'=',i13,10a)", {label, v, tail});
}
inline std::string f2c(std::string_view label, int64_t v, double x, std::string_view tail) {
  return fformat("(1x,a,t52,'=',i13,f8.2,a)", {label, v, x, tail});
}
inline std::string f3(std::string_view label, std::string_view text) {
  return fformat("(1x,a,t52,'= ',5a)", {label, text});
}
// A name in double quotes.
inline std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace tvn
