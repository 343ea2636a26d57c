// Genotypes, genomic relationships and the single-step H-inverse.
#pragma once

namespace tvn {

void hinverse();

}  // namespace tvn
