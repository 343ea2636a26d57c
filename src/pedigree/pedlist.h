// Look-ups in the pedigree list within the pedigree stage (the calls of other
// stages are in pedigree/pedigree.h).
#pragma once

#include <cstdint>

namespace tvn {

// Running number of an animal identity in the sorted list
// pedigreelist.idvec (1..numbers.nanim), 0 when it is not listed. With an
// odd iopt a missing identity is reported and stops the run.
void find_anim(int32_t id, int32_t& irun, int iopt);

// Relationship-matrix number of every random effect (pedigreelist.iranno);
// called by secateurs.
void set_iranno();

}  // namespace tvn
