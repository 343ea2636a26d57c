// Data held in memory for the passes over the data.
#pragma once

#include "common/tvn_array.h"

namespace tvn {

struct data_incore_t {
  // (record width, records used): the used records of the data file as the
  // record reader leaves them; filled once, kept to the end of the run
  Mat<double> rawdat;
};

inline data_incore_t data_incore;

}  // namespace tvn
