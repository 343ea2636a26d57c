// Line layouts of the solution files, as edit descriptors (common/fformat.h).
#pragma once

#include <string>

namespace tvn {

struct formats_t {
  // random-effect solution lines: level, ID, trait, then by layout
  std::string fmt1 = "(i8,i14,i3,2g18.8E3,2f8.3,1x,a,2g18.8E3,f12.5)";
  std::string fmt1a = "(i8,i14,i3,2g18.8E3,f8.3,i4)";
  std::string fmt3 = "(i8,i14,i3,g18.8E3,f8.3,1x,a,2g18.8E3,f12.5)";
  std::string fmt4 = "(i8,i14,i3,2g18.8E3, f8.3, 2g18.8E3,f12.5)";
  std::string fmt5 = "(i8,i14,i3,2g18.8E3,       2g18.8E3,f12.5)";
  std::string fmt5a = "(i8,i14,i3, g18.8E3,      1x,a )";
};

extern formats_t formats;

}  // namespace tvn
