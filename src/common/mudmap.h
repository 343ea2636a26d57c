// Mapping of the model onto the data columns. The parameter-file reader
// fills only the trait positions of the "NUM" lines; the model mapping owns
// the rest.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"

#include "common/tvn_array.h"

namespace tvn {

struct mudmap_t {
  Vec<int32_t> trno_pos;  // (nq): value of the "NUM" line per trait; 1 by default
  // ---- model map (fields of the model-to-data map, until it is merged)
  Vec<int32_t> tr_dcolno;  // (nq): column of the trait's observation
  Vec<int32_t> subject;    // (nq): column of the subject identifier; -1 none (yet)
  Mat<int32_t> fx_dcolno, fx_dcolno2;
  Mat<logical> fx_interact;
  Mat<int32_t> ex_dcolno;
  Mat<int32_t> cv_dcolno;
  Mat<std::string> cv_type;
  Mat<int32_t> cv_nesteffno;
  Mat<int32_t> rn_dcolno;
  Mat<int32_t> mm_dcolno;
  Vec<int32_t> peq_dcolno;
};

inline mudmap_t mudmap;

}  // namespace tvn
