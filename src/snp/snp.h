// SNP association analyses: the SNP-by-SNP analysis ("--snap") on equations
// factorised once, the conversion of a marker-count file into a SNP-count
// file ("--mrk2snp") and the back-solving of SNP effects from the breeding
// values of genotyped animals. The first two end the run.
#pragma once

#include <cstdint>

namespace tvn {

struct factor_t;

void convert_mrk2snp();
void snp_vireri();
// SNP effects back-solved from the solutions of the genotyped animals into
// "BackSoln_SNPeffects.dat" (a run that does not ask for them passes
// through; one that cannot do them says why and returns).
void s1sgwas();
// Keeps a copy of the values of the sparse factor of the neq equations (f
// before its inverse replaces it) when the run back-solves SNP effects: the
// block of the genotyped animals reaching outside the factor's pattern is
// then solved for exactly.
void keep_backsolve_factor(const factor_t& f, int32_t neq);

}  // namespace tvn
