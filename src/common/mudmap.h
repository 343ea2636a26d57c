// Mapping of the model onto the data columns. The parameter-file reader
// fills only the trait positions of the "NUM" lines; the model mapping owns
// the rest. Arrays over terms are (term, trait), both from 1; a column is
// counted from 1 within the column list of its trait, the fields ending in
// _trno give the column list in which a name was found.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct mudmap_t {
  Vec<int32_t> trno_pos;  // (nq): value of the "NUM" line per trait; 1 by default

  // ---- model map
  Vec<int32_t> tr_dcolno;  // (nq): column of the trait's observation
  Vec<int32_t> tr_trno;    // (nq): list of the trait name, then of the subject name
  Vec<int32_t> subject;    // (nq): column of the subject identifier; -1 none (yet)
  // fixed effects (mfix, nq); an interaction A*B has its second column in fx_dcolno2
  Mat<int32_t> fx_dcolno, fx_dcolno2, fx_trno;
  Mat<logical> fx_interact;
  Mat<int32_t> ex_dcolno, ex_trno;  // extra effects (mext, nq); only when mext >= 1
  // covariables (mcov, nq): column, basis type ("POL", "LEG", "BSP", "USR"),
  // nesting: the column and the number of the effect (j fixed, -j extra)
  Mat<int32_t> cv_dcolno, cv_trno;
  Mat<std::string> cv_type;
  Mat<logical> cv_nested;
  Mat<int32_t> cv_nestcolno, cv_nesteffno;
  // random effects (mrand, nq): column (-9 genetic groups, -99 unmapped), and
  // whether a covariance matrix claims the term (0) or not (-1)
  Mat<int32_t> rn_dcolno, rn_trno;
  Mat<int32_t> miss_iq;
  Mat<int32_t> mm_dcolno, mm_trno;  // random-regression control variables (mmeta, nq)
  Vec<int32_t> peq_dcolno;          // (nq): record-time column ("TSELECT")
  Vec<int32_t> sg_dcolno;           // (nq): social-group column
  // equation offsets, filled by the equation numbering
  Mat<int32_t> fx_start, cv_start;
  Vec<int32_t> rn_start;
  int32_t cv_start11 = -9;
};

extern mudmap_t mudmap;

}  // namespace tvn
