// Work pieces of the pedigree stage shared by its files (and its tests).
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/freefmt.h"
#include "common/linetext.h"
#include "common/tvn_array.h"
#include "pedigree/pedigree.h"

namespace tvn::ped {

// A count as an item of a free-format message line: 4-byte while it fits.
inline std::string count_item(int64_t n) {
  return n >= INT32_MIN && n <= INT32_MAX ? ff_item(static_cast<int32_t>(n)) : ff_item(n);
}

// ---- records of the pedigree file

// The records of the pedigree file of the run on a unit, one line each
// (blank lines passed over), counting the lines of the file so that a
// record that cannot be read stops the run naming the file, the record and
// its line. Every pass reads to the end of the file.
class PedReader {
 public:
  explicit PedReader(int unit);  // opens the file (open_pedfile)
  ~PedReader();
  PedReader(const PedReader&) = delete;
  PedReader& operator=(const PedReader&) = delete;
  void rewind();
  // Next record: the first nint integers, then ntail numbers (see read());
  // false at the end of the file.
  bool next(int nint, int ntail, std::vector<int32_t>& ints, std::vector<double>& tail);
  // Next record in the layout of the run: integer block and its tail (a sex
  // code after the inbreeding value is read as an integer).
  bool next(const PedLayout& lay, std::vector<int32_t>& ints, std::vector<double>& tail);
  // The first nint integers of every record left, nint a record in file
  // order, converted by the threads, the reader then at the end of the
  // file as after the last next(); false, with nothing read, unless the
  // file is held in memory and every line left is blank or plain with at
  // least nint values (the other lines take next() for their checks).
  bool blocks(int nint, std::vector<int32_t>& ints);
  int64_t record() const { return nrec_; }
  int64_t line_no() const { return lineno_; }
  std::string_view line() const { return line_; }

 private:
  bool read(int nint, int ntail, int intpos, std::vector<int32_t>& ints, std::vector<double>& tail);
  [[noreturn]] void fail(int item, bool missing) const;
  bool next_line();
  int unit_;
  const linetext::Text* text_ = nullptr;  // the file held in memory, or none
  int64_t next_ = 0;                      // its next line
  int64_t cur_ = -1;                      // its line of the last record
  int64_t nrec_ = 0, lineno_ = 0;
  std::string_view line_;  // in the reader's buffer, until the next line
};

// The text of the pedigree file open on a unit when it is held in memory
// (hold_pedfile_text), else none.
const linetext::Text* held_pedtext(int iunit);
// Whether pedigree texts are held in memory (hold_pedfile_text).
bool holding_pedtext();
// A pedigree file just written from bytes, nint integers a line (those of
// line k at ints[k * nint]), becomes the text held when texts are held.
void hold_written_pedtext(const std::string& path, std::string&& bytes, const std::vector<int32_t>& ints, int nint);

// ---- identity list of the pedigree list

// Capacity of the list: the animal limit times the factor of the run kind,
// in 64-bit arithmetic, at most numbers.ibig - 1.
int64_t idlist_capacity();

// Sorted list of distinct identities. Identities arriving in ascending
// order are appended; others wait in a batch that is sorted and merged
// into the list when it grows as long as the list, so any arrival order
// costs O(n log n). numbers.nanim follows the list after every flush.
class IdList {
 public:
  explicit IdList(int64_t cap) : cap_(cap) {}
  // Enters id (column 1..3 of the pedigree record, for the message).
  void add(int64_t id, int col);
  // Merges the waiting identities; stops when the list would exceed cap.
  void flush();
  // Enters the identities of v (each from 1 to numbers.ibig, 0 passed
  // over) as add and flush would; false, with the list as after the
  // flush, when the list would exceed cap.
  bool add_all(const std::vector<int32_t>& v);
  const std::vector<int32_t>& ids() const { return ids_; }
  int64_t cap() const { return cap_; }

 private:
  // Merges the distinct positive identities of v not listed yet; false,
  // with the list unchanged, when it would exceed cap.
  bool merge(const std::vector<int32_t>& v);
  std::vector<int32_t> ids_;
  std::vector<int32_t> wait_;
  int64_t cap_;
};

[[noreturn]] void toomany_animals(int64_t cap);

// Notes on the screen and in the log the animal IDs of the data that the
// pedigree file does not hold, each a base animal of the analysis: their
// count and the smallest of them; a WARNING with their share when they are
// most of the of_data distinct IDs of the data. Nothing for none.
void note_ids_not_in_pedigree(std::vector<int32_t> ids, int64_t of_data);

// The distinct positive values among v[0], v[stride], v[2 * stride], ...
// in ascending order, by the threads for many; with repeated, whether a
// positive value occurs more than once.
std::vector<int32_t> distinct_ids(const std::vector<int32_t>& v, size_t stride = 1, bool* repeated = nullptr);

// Checks the integer block of a pedigree record (animal, sire, dam, with
// "SIRE+MGD" the maternal grand-dam); stops with the collected lines. With
// the reader of the record, the stop names the file and its line, and a
// parent numbered above its offspring the rule, or the loop it closes.
void ped_check(const std::vector<int32_t>& blk, const PedReader* rd = nullptr);
// A chain of the pedigree file from the animal `from` through parents back
// to it, when `parent` (a parent of `from`) descends from it: the IDs, each
// followed by one of its parents; empty when there is none.
std::vector<int32_t> pedigree_loop(int32_t from, int32_t parent);
// Whether ped_check passes the integer block of n integers at blk, without
// a message.
bool block_ok(const int32_t* blk, size_t n);
// The first (from 0) of the records of nint integers each in all that
// ped_check refuses, found by the threads; the number of records when it
// passes them all.
int64_t first_refused(const std::vector<int32_t>& all, int nint);

// ---- pruning and statistics

struct PruneWork {
  Vec<int32_t> nrecs;   // (0:nanim) records per animal for the effect treated
  Vec<int32_t> nprogs;  // (nanim) offspring per animal before pruning
  Vec<int32_t> newnum;  // (0:nanim) new running numbers, scratch of the statistics
  std::vector<int32_t> minrecs;  // minimum numbers of records of the statistics
  void alloc(int32_t nanim);
};

// Number of pedigree slots: the distinct relationship-matrix numbers in use
// (at least 1).
int32_t slot_count();
// Copies the full list into every slot and releases the full-list parents.
void copy_slots(int32_t npeds);
// Offspring counts of slot p.
void count_progeny(int p, PruneWork& w);
// Removes the animals of slot p that carry no information and renumbers
// the rest; sets and returns nannew(p).
int32_t prune_slot(int p, PruneWork& w);
// Appends the statistics of slot p of random effect k to the summary file
// (channel 9).
void ped_counts(int nminrec, int k, int p, PruneWork& w);
// Distinct positive parent codes among animals 1..n: all of them (mode 0),
// of animals with records (1), of animals with records whose parent has
// records too (2). mark is scratch of at least n + 1 entries.
int32_t count_codes(int32_t n, const std::vector<int32_t>& codes, const Vec<int32_t>& nrecs,
                    int mode, std::vector<char>& mark);

// ---- genetic groups

// Test of the sum of the proportions of one record (scale factor > 0):
// accepted, warned or stopped; returns false after a warning.
bool check_gprops_sum(int32_t id, double sum, double scale);

// Group vector of an animal from its unknown-parent-group codes: column
// ianim of gprops_all from the columns of its sire and dam (0 unknown).
void build_q_codes(int32_t ianim, int32_t isire, int32_t idam, int32_t s, int32_t d);

}  // namespace tvn::ped
