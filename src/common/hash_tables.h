// Hash lists of integer identities: each distinct identity of a list gets a
// running number in order of first entry. The lists exist only while a step
// needs them (about 72 MB per list).
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct hash_tables_t {
  int32_t mlevels = 6026179;  // usable slots per list (a prime); bounds the identities per list
  int32_t mlists = 1;         // independent lists, set by the user before hash_setup
  // (0:mlevels, mlists): identity in a slot (0 = empty), its running number,
  // and the slot of running number r (row r)
  ZeroedArray<int32_t, 2> hlist;
  ZeroedArray<int32_t, 2> running;
  ZeroedArray<int32_t, 2> position;
  Vec<int32_t> nlevels;  // (mlists): identities entered
  Vec<int32_t> nfull;    // (mlists): identities entered once the list was 90% full
};

extern hash_tables_t hash_tables;

}  // namespace tvn
