// Model-to-data map and data-file scans.
//
// In a run: model map `model2mudmap` (data, `data/data.h`). Writes the records
// `mudmap`, `model`, `levels`, `residualvars`, `semiparam`, `randasfix`,
// `weightedanal`. Reads `datafile`, `socialeffects`, `plpool`.
//
// In a run: data checks `chkdata_sorted`, `read_rawdata` (data). Writes the
// records `datafile`, `hash_tables`, `means`, `data_incore`. Reads `mudmap`,
// `model`, `residualvars`. Files written: "RepeatedRecordCounts".
//
// In a run: first data scan `data_scan1st`, `check_random_levels` (data).
// Writes the records `levels`, `means`, `covmeans`, `datavecs`,
// `legpolynomials`, `phimat`, `socialeffects`, `weightedanal`, `model`. Reads
// `mudmap`, `pedigreelist`, `residualvars`. Files written: covariable bases
// "<name>_<kind><n>.baf".
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "common/tvn_array.h"

namespace tvn {

class LineReader;

void model2mudmap();
void chkdata_sorted();
void read_rawdata();
void data_scan1st();
// A random effect of an estimating run needs two levels with records at
// least (as the last first scan found them): with one, the data say nothing
// of its covariances, which would stay at their starting values and enter
// every ratio as if estimated. Stops naming the effect.
void check_random_levels();

// ---- data-file reader: every pass over the data goes through these
// Outcome of one read_datrec call.
enum class DatRec { used, skip, end };
// Record width: the buffer size of a pass (largest entry of datafile.ndatcol).
int32_t datrec_width();
// True when one record holds all traits (one model for all traits, no renumbering).
bool all_traits_layout();
// Opens the data file on a unit for a new pass, at its first data line (counts the
// header on the first opening of the run). With the data in memory it only resets
// the pass counters.
void open_datfile(int iunit);
// Starts a new pass on a unit already open.
void rewind_datfile(int iunit);
void close_datfile(int iunit);
// Next record of the pass into dvec (at least datrec_width() elements), its trait in iq.
// The passes read a data file of at most 1 GiB from its text held in memory,
// converted once by the threads (the same records, skips and stops as from
// the file); an opening finds the file changed and takes it afresh.
DatRec read_datrec(int iunit, Vec<double>& dvec, int32_t& iq);
// on: the passes read the data file from memory (the start); off: the memory
// is returned and the passes read the file.
void hold_datfile_text(bool on);
// Fatal data-file message after the caller's lines 1..k: ierr 0 not found, 1 cannot
// be opened, 2 read error (nrec records read so far); other codes add nothing.
[[noreturn]] void data_err(int ierr, int64_t nrec, int k);
// Reads lines until n non-blank ones have been read; false at the end of the file.
bool skip_firstn(LineReader& in, int32_t n);
bool blank_line(std::string_view line);

// ---- hash lists of identities (record hash_tables)
void hash_setup();
void hash_deall();
// Running number of id in list l, entering it first when new; 0 for id 0.
int32_t hash_it(int32_t id, int l);
// Running number of id in list l, 0 when absent or id is 0.
int32_t hash_find(int32_t id, int l);
// List 1 from the pruned pedigree of the marker effect.
void idvec2hash();

// ---- pieces of the first scan other stages repeat
// Table of the normalised Legendre polynomials of orders 0..k-1 (legpolynomials).
void setup_legendre(int32_t k);
// Members of the social groups per trait; the data file must be open on iunit and is
// rewound at the end. dvec is the caller's record buffer (ndat values).
void collect_socgroups(int iunit, int32_t ndat, Vec<double>& dvec);
namespace scan1st {
// Number of levels declared for the second column of interaction f of trait t: the
// one the interaction codes are formed with, wherever they are looked up.
int32_t interaction_mlev2(int32_t f, int32_t t);
}  // namespace scan1st

}  // namespace tvn
