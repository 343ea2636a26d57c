// The elements of the NRM inverse that the blocks of the genotyped animals
// are built from (internal to the genomic stage).
#pragma once

#include <cstdint>

#include "mme/mme.h"

namespace tvn {

// Every element (row animal, column animal, value) of the NRM inverse of
// effect ieff (iped < 1: its own relationship matrix), from the in-core copy
// or from its file as nrm44 reads it (element count, short records, levels
// checked). Its order must be nanim = numbers.nanim, and every element must
// have 1 <= column <= row <= nanim: otherwise the run stops naming the source.
void for_nrm_elements(int32_t ieff, int32_t iped, int32_t nanim, element_sink put);

}  // namespace tvn
