// The matrix of the model with variances held at zero (estimates.atzero),
// factorised and inverted without its held block. With a variance held at
// zero its effect leaves the data part: the equations of that effect's held
// rows are linked to no other equation, and their block (the relationship
// inverse times the held inverse variance) stays the same while they are
// held. Its factor and inverse are taken once from a full factorisation and
// inversion; later points factorise and invert only the kept rows, in the
// factor's pattern restricted to them, and splice the held columns back, so
// that the storage holds what the full kernels give: the held columns the
// same bits, the kept ones within rounding, the links between the two 0.
// Every step checks what it relies on (the held rows apart, their block
// unchanged) and leaves the point to the full kernels otherwise.
#pragma once

#include "likelihood/likelihood.h"

namespace tvn {

// After the build of a point, in place of the full factorisation: true when
// the storage now holds the factor (kept rows factorised, held columns
// spliced in). False leaves the factorisation to the caller, marking the
// storage for held_factored when the held rows lie apart.
bool held_factor(likectx_t& c);
// After a full factorisation (of factor c.lk.factor_id): keeps its held
// columns when the build was marked, and ties the mark to the factor.
void held_factored(likectx_t& c);
// In place of the full sparse inverse (iflag 1) of the factor in storage:
// true when the storage now holds the inverse, the kept rows inverted in
// their pattern and the held columns' inverse spliced in.
bool held_inverse(likectx_t& c);
// After a full sparse inverse of the factor in storage: keeps its held
// columns when the factor was marked. Clears the mark.
void held_inverted(likectx_t& c);

}  // namespace tvn
