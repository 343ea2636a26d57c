// Pedigree input, pruning and reduction.
#pragma once

namespace tvn {

void reducepeds();
void pedigree_list();
void secateurs();
void ginit_list();

}  // namespace tvn
