// The used records of the data file held in memory: read once (a counting
// pass, then a copying pass, so that the store is made once at its exact
// size); every later pass takes its records from memory.
#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/data_incore.h"
#include "common/datafile.h"
#include "common/errorlines.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "data/data.h"

namespace tvn {

namespace {

// Loads the used records of the data file into data_incore.rawdat, one record per column. A first
// pass on the data unit only counts, the array is allocated with that count, and after a rewind a
// second pass fills it. Both passes apply the same skip and limit rules, so their counts must
// agree; a difference stops the run. options.raw_incore is false during the passes and becomes
// true once the array is complete.
constexpr int data_unit = 1;

std::string f2_line(std::string_view label, int64_t v) {
  return padto(" " + std::string(label), 51) + "=" + fmt_i(v, 13);
}

bool limit_reached() { return options.nreconly && datafile.ndatsub >= datafile.nr_only; }

}  // namespace

void read_rawdata() {
  options.raw_incore = false;
  open_datfile(data_unit);
  const int32_t ncol = datrec_width();
  Vec<double> dvec;
  try {
    dvec.alloc(ncol);
  } catch (const std::bad_alloc& e) {
    alloc_failure("dvec raw", alloc_bytes(e));
  }

  int64_t count = 0;
  int32_t iq = 0;
  for (;;) {
    const DatRec r = read_datrec(data_unit, dvec, iq);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    ++count;
    // Tested after counting, so the record that meets the limit is kept; the copying pass does the
    // same.
    if (limit_reached()) break;
  }

  // Clipped for the messages only; the array is sized with the 64-bit count.
  const int32_t ncols32 = static_cast<int32_t>(count > numbers.ibig ? numbers.ibig : count);
  errorlines.m1 = {ncol, ncols32, 0};
  if (options.details) tvn_tryalloc("RAWDAT", 6, 2, errorlines.m1.data());
  int istat = 0;
  try {
    data_incore.rawdat.alloc(ncol, count);
  } catch (const std::bad_alloc&) {
    istat = 1;
  } catch (const std::length_error&) {
    istat = 179;
  }
  errorlines.m1 = {ncol, ncols32, 0};
  tvn_noalloc(istat, "RAWDAT", 6, 2, errorlines.m1.data());

  rewind_datfile(data_unit);
  int64_t k = 0;
  for (;;) {
    const DatRec r = read_datrec(data_unit, dvec, iq);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    // Must precede the copy: one more record would be written beyond the last column.
    if (k == count) stop_tag("rawdat: data file changed");
    ++k;
    std::copy(dvec.begin(), dvec.end(), &data_incore.rawdat(1, k));
    if (limit_reached()) break;
  }
  close_datfile(data_unit);
  if (k != count) stop_tag("rawdat: data file changed");
  dvec.clear();
  options.raw_incore = true;

  errl(1, " Sucessfully read RAW data for in-core storage");
  errl(2, f2_line("No. of records in total", datafile.ndatrec));
  errl(3, f2_line("No. of records in subset to be used", datafile.ndatsub));
  write_errlines(1, 3, false);
}

}  // namespace tvn
