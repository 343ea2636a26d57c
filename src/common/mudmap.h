// Mapping of the model onto the data columns. The parameter-file reader
// fills only the trait positions of the "NUM" lines; the model mapping owns
// the rest.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct mudmap_t {
  Vec<int32_t> trno_pos;  // (nq): value of the "NUM" line per trait; 1 by default
  // --- columns read by the data-file passes (filled by the model map)
  Vec<int32_t> tr_dcolno;         // (nq): column of the trait's observation
  Vec<int32_t> subject;           // (nq): column of the subject identifier; -1 = none
  Array<int32_t, 2> cv_dcolno;    // (mcov, nq): column of each covariable
  Array<int32_t, 2> mm_dcolno;    // (mmeta, nq): column of each control variable
  Vec<int32_t> peq_dcolno;        // (nq): record-time column ("TSELECT")
  // --- end columns read by the data-file passes
};

inline mudmap_t mudmap;

}  // namespace tvn
