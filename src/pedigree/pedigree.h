// Pedigree input, reduction and pruning.
//
// For every run whose model has pedigree-based random effects: the driver
// calls the four steps below after the data checks (step 7 of
// ARCHITECTURE.md). They read the pedigree file named in the parameter file
// (datafile, model, mudmap) and leave the pedigree list, the genetic groups
// and the animals' hash tables in the shared records pedigreelist,
// geneticgroups and hash_tables, for the relationship inverses of relinv.
// Files: "SumPedigree.out", "ReducedPedFile.dat", "PrunedPedFile<k>.dat".
//
// Status: a record that cannot be read, a duplicate animal, a parent that is
// both sire and dam or a pedigree out of order stops the run naming the
// file, the line or record and the animal.
//
// Threads: the stage holds a pedigree file's records in memory and reads
// and checks them by the team in fixed blocks (PedReader,
// pedigree/ped_internal.h), for the reduction, the pedigree list, the
// identity list and the slot counts; a file with a repeated identity, a
// refused record or too many animals goes through the record-by-record
// passes, for their notes and stops.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace tvn {

class LineReader;

// The animals of the data and all their ancestors into the reduced pedigree
// file, which replaces the run's pedigree file when it holds fewer animals.
void reducepeds();
// The pedigree list: every identity of the pedigree and of the data, sorted,
// with its parents' running numbers, sex codes, inbreeding, animal types and
// genetic groups; the head of "SumPedigree.out".
void pedigree_list();
// One pedigree per relationship matrix, pruned to the animals that matter
// for its random effect ("PrunedPedFile<k>.dat"), with its statistics.
void secateurs();
// Without a pedigree file: the head of "SumPedigree.out" alone.
void ginit_list();

// ---- the pedigree file
// Layout of a pedigree record: an integer block (animal, sire, dam, with
// "SIRE+MGD" the maternal grand-dam, where needed the animal-type column),
// then the items the qualifiers declare.
struct PedLayout {
  enum class Tail { none, inbr, gprops, upgcodes };
  int nint = 3;            // integers of the block: 3, 4 or 5
  bool mgd = false;        // column 4 holds the maternal grand-dam
  bool type_col = false;   // the last column of the block is the animal type (or the sex code)
  int sex_col = 0;         // column of the sex code within the block; 0 = not in the block
  Tail tail = Tail::none;  // what follows the block
  bool sex_after_inbr = false;  // with Tail::inbr: the sex code follows the inbreeding value
  int ntail = 0;           // items after the block
  int nitems() const { return nint + ntail; }
};
PedLayout ped_layout();

// Opens filenames.pedfile on a unit at its first record; the first opening
// after pedigreelist.pheadset was cleared counts the header and checks the file.
void open_pedfile(int iunit);
// on: the readers of the pedigree records (and the check of the file) read
// a file of at most 1 GiB from its text held in memory, its integer lines
// converted once by the threads; off (the start): the memory is returned
// and they read the file.
void hold_pedfile_text(bool on);
// Back to the first record of a unit already open.
void rewind_pedfile(int iunit);
void close_pedfile(int iunit);
// The lines of an open unit.
LineReader& ped_lines(int iunit);
// Next non-blank line of the unit (trailing carriage return removed); false at the end.
bool next_pedline(int iunit, std::string& line);
// Checks every record of the file; stops at the first bad one.
void check_pedfile(int iunit);

// A pedigree file the program wrote itself (no header lines) becomes the
// pedigree file of the run; intermediate: the metafounder set-up's file,
// read with the integer block only. Returns the state it replaces.
struct PedfileState {
  std::string name;
  int32_t nskip_precs = 0;
  bool pheadset = false;
  bool intermediate = false;
};
PedfileState use_own_pedfile(const std::string& name, bool intermediate);
void restore_pedfile(const PedfileState& s);

// Reports unknown-parent-group codes that disagree with the parents of an
// animal (running numbers; 0 = unknown parent); screen only, pauses unless
// in batch mode, never stops.
void check_upgcodes(int32_t ianim, int32_t isire, int32_t idam, int32_t iupgs, int32_t iupgd);

}  // namespace tvn
