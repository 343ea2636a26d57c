// Data-file settings.
#pragma once

#include <cstdint>

namespace tvn {

struct datafile_t {
  int32_t nd1print = 50000;  // progress interval of data passes
  int64_t nr_only = 0;  // use only the first nr_only records
  bool dheadset = false;
};

inline datafile_t datafile;

}  // namespace tvn
