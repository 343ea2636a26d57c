// The model-to-data map and the passes over the data file.
//
// For every analysis: after the parameter file, the model map gives every
// term of each trait's model its column of the data file (step 3 of
// ARCHITECTURE.md); the data checks check the records' order and, where the
// run keeps them in memory, read the used records once (step 6); the first scan
// finds the subjects, the levels of every effect and the statistics of the
// traits and covariables, and checks the data against the model and the
// pedigree (step 8). Every later pass over the data file, of any stage,
// goes through the reader below. The results are the shared records mudmap,
// model, levels, means, covmeans, datafile, data_incore, hash_tables and
// their kin. Files: "RepeatedRecordCounts", the covariable bases
// "<name>_<kind><n>.baf".
//
// Status: a data file that cannot be read, a record out of order or a
// value outside what the model allows stops the run naming the file, the
// record and the column.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/bigpages.h"
#include "common/hash_tables.h"
#include "common/tvn_array.h"

namespace tvn {

class LineReader;

// The model map: the data-file column of every term of each trait's model.
void model2mudmap();
// The sort check: the records of a subject consecutive and in ascending
// order of trait; counts per subject and trait, "RepeatedRecordCounts".
void chkdata_sorted();
// The used records of the data file read once into memory at their exact
// size, for every later pass.
void read_rawdata();
// The first complete pass: subjects, levels, statistics and the checks of
// the data against the model and the pruned pedigree; the covariable bases.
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
// The line (from 1) of the data file on which the record last read by
// read_datrec begins, for messages; 0 when the records are held in memory.
int64_t datrec_line();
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
// hash_it and hash_find of one list for a pass that enters many identities:
// the identities below the size of the lists (mlevels) kept in a table
// indexed by identity, the others in the list. The running numbers, counts
// and messages are those of hash_it; the list must hold no identity below
// that size entered otherwise. Valid until the next hash_setup.
class HashDirect {
 public:
  explicit HashDirect(int l) : l_(l), size_(hash_tables.mlevels) {}
  int32_t enter(int32_t id) {
    if (id > 0 && id < size_ && static_cast<size_t>(id) < slot_.size() && slot_[static_cast<size_t>(id)] != 0)
      return slot_[static_cast<size_t>(id)];
    return enter_new(id);
  }
  int32_t find(int32_t id) const {
    if (id <= 0 || id >= size_) return hash_find(id, l_);
    return static_cast<size_t>(id) < slot_.size() ? slot_[static_cast<size_t>(id)] : 0;
  }

 private:
  int32_t enter_new(int32_t id);
  int l_;
  int32_t size_;
  // (0:mlevels - 1) once an identity is entered: fresh memory, touched only
  // where the identities fall
  std::vector<int32_t, zeroed_allocator<int32_t>> slot_;
};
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
