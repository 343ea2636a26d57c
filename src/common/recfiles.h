// The recoded data files of the run: the units they are open on and the
// layout each was written with, so that a pass can check a file before it
// reads it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/recfile.h"

namespace tvn {

// What a subject block of a recoded file holds: the first extents of its
// arrays and the records present.
struct RecLayout {
  int32_t nq = 0, mobs = 0, meff = 0, mreg = 0, mrand = 0, mmeta = 0, maxngg1 = 0;
  uint32_t parts = 0;  // records present (bit flags of the writer)
  bool operator==(const RecLayout&) const = default;
};

// A recoded file pair as written: layout, subjects and bytes of each file.
struct RecWritten {
  RecLayout layout;
  int64_t nsubject = 0;
  std::string file2;      // name of the second file (empty: combined file)
  int64_t bytes1 = 0;     // size of the first file
  int64_t bytes2 = 0;     // size of the second file
};

struct recfiles_t {
  std::map<int, RecWriter> writers;   // by unit: 52, 53, 55
  std::map<int, RecReader> readers;   // by unit
  std::map<int, RecLayout> wlayout;   // layout of the file being written on a unit
  std::map<int, int64_t> wsubjects;   // subject blocks written on a unit
  std::map<std::string, RecWritten> written;  // by first file name, once closed
  // recoded equation lists in memory while recoding: subject s has the
  // entries jvec_at[s-1] .. jvec_at[s]-1 of jvec_flat
  std::vector<int32_t> jvec_flat;
  std::vector<int64_t> jvec_at;
  // the same for the full-rank codes (lists and design positions)
  std::vector<int32_t> jvec2_flat, ieqnr2_flat;
  std::vector<int64_t> jvec2_at, ieqnr2_at;
};

extern recfiles_t recfiles;

}  // namespace tvn
