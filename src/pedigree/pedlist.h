// The pedigree list and its pruned pedigrees: the routines other stages call.
#pragma once

#include <cstdint>

namespace tvn {

// Running number of an animal identity in the sorted list
// pedigreelist.idvec (1..numbers.nanim), 0 when it is not listed. With an
// odd iopt a missing identity is reported and stops the run.
void find_anim(int32_t id, int32_t& irun, int iopt);

// Reports unknown-parent-group codes that disagree with the parents of an
// animal (running numbers; 0 = unknown parent); screen only, pauses unless
// in batch mode, never stops.
void check_upgcodes(int32_t ianim, int32_t isire, int32_t idam, int32_t iupgs, int32_t iupgd);

// Relationship-matrix number of every random effect (pedigreelist.iranno);
// called by secateurs.
void set_iranno();

}  // namespace tvn
