// Data-file settings.
#pragma once

#include <cstdint>
// Layout of the data file: the columns of a record of each trait, the
// missing-value codes and the renumbering of trait codes.

#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct datafile_t {
  int32_t nd1print = 50000;  // progress interval of data passes
  int64_t nr_only = 0;  // use only the first nr_only records
  // (MAXCOLS, MAXTRAIT): name (at most 20 characters, "" = blank) and declared
  // number of levels (-1: none given) of column k of trait t
  Array<std::string, 2> colname;
  Array<int32_t, 2> mlevels;
  // (-1:MAXTRAIT): columns of a record of each trait (entries -1 and 0 stay 0)
  Vec<int32_t> ndatcol;
  // (-1:MAXTRAIT): trait code of the data -> running trait number and back; -1 = not mapped
  Vec<int32_t> iq_newno;
  Vec<int32_t> iq_oldno;
  bool renumber_iq = false;
  Vec<int32_t> missvalue;  // (MAXTRAIT): missing-value code; -123456789 = none
  // range of the random-regression control variable (with options.limit_rrc)
  int32_t rrc_minval = 0;
  int32_t rrc_maxval = 0;
  bool dheadset = false;
  // --- data-file reader
  int32_t nskip_drecs = 0;  // header lines, counted at the first opening
  bool dataheader = false;  // the data file has header lines
  int64_t ndatrec = 0;      // records read in the current pass, used or skipped
  int64_t ndatsub = 0;      // ... of them passing the reading rules
  // --- end data-file reader
};

extern datafile_t datafile;

}  // namespace tvn
