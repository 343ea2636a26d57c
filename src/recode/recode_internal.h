// Helpers shared by the routines of the recoding stage.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "common/messages.h"
#include "common/tvn_array.h"

namespace tvn::rec {

// Genetic groups fitted as an effect of their own (not as phantom parents).
bool explicit_groups();
// Records of the subject block present in this model (bit flags).
uint32_t block_parts();
// Weighted analysis, as writer and reader of the recoded files both test it.
bool weighted_block();
bool sirdam_block();

// Name without leading and trailing blanks.
std::string trimmed(const std::string& s);

// A whole column j of a matrix or of the j-th slice of a rank-3 array.
template <class T>
T* col(Mat<T>& a, int64_t j) {
  return a.data() + (j - a.lbound(2)) * a.extent(1);
}
template <class T>
const T* col(const Mat<T>& a, int64_t j) {
  return a.data() + (j - a.lbound(2)) * a.extent(1);
}
template <class T>
T* slice(Array<T, 3>& a, int64_t s) {
  return a.data() + (s - a.lbound(3)) * a.extent(1) * a.extent(2);
}
template <class T>
const T* slice(const Array<T, 3>& a, int64_t s) {
  return a.data() + (s - a.lbound(3)) * a.extent(1) * a.extent(2);
}

// The equation lists of the in-core copies, from the lists collected while
// recoding, with the final numbers.maxnr; the per-subject copies trimmed to
// numbers.nsubject columns.
void finish_datincore();
// Makes room for subject s in the in-core copies.
void grow_datincore(int32_t s);
// The full-rank codes in memory: staging emptied before the pass, laid out
// in data_incore.cor2_* at the sizes found after it.
void start_fullrank_incore();
void finish_fullrank_incore();
// Positions of random effect k of trait t in a full-rank design row.
int32_t full_width(int32_t k, int32_t t);

}  // namespace tvn::rec
