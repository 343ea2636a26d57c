// Penalised REML.
#pragma once

namespace tvn {

void make_starget();
void validation();
void bending();

}  // namespace tvn
