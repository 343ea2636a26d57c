// Helpers shared by the general-inverse readers, the kernel, the add-on
// block and the metafounder builder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/recfile.h"

namespace tvn::gin {

// Labelled lines with "=" in column 52, in the program's shared layouts.
inline std::string f0(std::string_view label, std::string_view text) {
  return fformat("(1x,a,t52,4a)", {label, text});
}
inline std::string f1(std::string_view label, double v) {
  return fformat("(1x,a,t52,'=',3g13.6)", {label, v});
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
inline std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Trimmed name of random effect k.
std::string effect_name(int32_t k);
// File names of effect k's general inverse: name + ext.
std::string gin_name(int32_t k, std::string_view ext);

// The dense genomic inverse that serves every general inverse when present
// (read on GinFiles::grm145).
inline constexpr const char* full_grm = "FullGRMInv.BIN";


// Rounds half away from zero.
inline int64_t nint(double x) { return static_cast<int64_t>(x >= 0 ? x + 0.5 : x - 0.5); }

}  // namespace tvn::gin

namespace tvn::gin {
// Stops the run: element (col, row) of the file (or of the file and its
// dense block `other`) is given more than once.
[[noreturn]] void repeated_element(const std::string& file, int32_t col, int32_t row,
                                   const std::string& other = "");
// Level matching of effect ieff's general inverse of order n (the codes file).
void gin_levels(int32_t ieff, int32_t n);
}  // namespace tvn::gin
