// Data held in memory for the passes over the data.
#pragma once

#include "common/tvn_array.h"

namespace tvn {

struct data_incore_t {
  // (record width, records used): the used records of the data file as the
  // record reader leaves them; filled once, kept to the end of the run
  Mat<double> rawdat;

  // ---- recoded data in memory: column s is subject s
  Mat<int32_t> cor_nos1;            // (k, nsubject): nobs, icombi, kobs (k = 3; with
                                    // random regression nobs only, k = 2 or 1)
  Mat<double> cor_yvec;             // (mobs, nsubject)
  Mat<int32_t> cor_ynq;             // (mobs, nsubject)
  Array<int32_t, 3> cor_imeta;      // (mmeta, mobs, nsubject)
  Mat<double> cor_weight;           // (mobs, nsubject)
  Mat<double> cor_weight2;          // (mobs, nsubject)
  Mat<int32_t> cor_iitime;          // (mobs, nsubject)
  Array<double, 3> cor_xcov;        // (mreg, mobs, nsubject)
  Array<int32_t, 3> cor_icov;       // (mreg, mobs, nsubject)
  Array<int32_t, 3> cor_ieqnr;      // (meff, mobs, nsubject)
  Array<int32_t, 3> cor_iraand;     // (mrand, mobs, nsubject)
  Mat<int32_t> cor_igroup;          // (mobs, nsubject)
  Vec<int32_t> cor_ngg1;            // (nsubject)
  Mat<int32_t> cor_ieqgen;          // (maxngg1, nsubject)
  Mat<double> cor_genprops;         // (maxngg1, nsubject)
  Vec<int32_t> cor_nr;              // (nsubject)
  Mat<int32_t> cor_jvec;            // (maxnr, nsubject): lists in the current equation order
  Mat<int32_t> cor1_jvec;           // (maxnr, nsubject): lists in the numbering order, kept
  // full-rank codes of principal-component (PX-)EM runs, laid out after the
  // recoding pass at the sizes it found: subject s has entries cor2_jat(s)
  // .. cor2_jat(s+1)-1 of cor2_jvec (its cor2_nr(s) equations) and
  // cor2_iat(s) .. cor2_iat(s+1)-1 of cor2_ieqnr (meff2 per record)
  Vec<int32_t> cor2_nr;     // (nsubject)
  Vec<int32_t> cor2_jvec;   // all lists, subject after subject
  Vec<int64_t> cor2_jat;    // (nsubject+1)
  Vec<int32_t> cor2_ieqnr;  // all design positions, subject after subject
  Vec<int64_t> cor2_iat;    // (nsubject+1)
};

extern data_incore_t data_incore;

}  // namespace tvn
