// Pooling of part analyses.
#pragma once

namespace tvn {

void itsumcovmat();
void penpooling();

}  // namespace tvn
