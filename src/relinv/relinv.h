// Relationship-matrix inverses.
#pragma once

namespace tvn {

void gen_inverses();

}  // namespace tvn
