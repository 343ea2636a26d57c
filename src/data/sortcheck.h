// Shared between the sort check of the data file and the repeated-record
// counts made from its tallies.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

// Tallies of the sort check: used records of each subject (running number
// in order of first appearance) and trait, and the range of record times.
struct RecordTallies {
  ZeroedArray<int32_t, 2> qq;  // (mlevels, nq)
  int32_t nsubjects = 0;        // rows of qq in use
  int32_t tmin = 0;
  int32_t tmax = 0;
};

// Subject identity of a used record: the value of the trait's subject column,
// or, for a trait without one, the previous identity plus 1 (the first gets 1).
// An identity outside 1..2147483647 stops the run.
int32_t record_subject(const Vec<double>& dvec, int32_t iq, int32_t previous);
// Time of recording of a used record ("TSELECT"): the nearest integer to the
// time column; a value that does not round to a 4-byte integer stops the run.
int32_t record_time(const Vec<double>& dvec, int32_t iq);

// Judges the repeated records of the tallies (runs inside the sort check).
void check_for_repeats(const RecordTallies& t);

}  // namespace tvn
