// SNP association analyses: the SNP-by-SNP analysis ("--snap") on equations
// factorised once, the conversion of a marker-count file into a SNP-count
// file ("--mrk2snp") and the back-solving of SNP effects from the breeding
// values of genotyped animals.
//
// For breeders who look for markers with large effects. The first two are
// run modes that end the run; the back-solving returns to its caller (the
// driver after the standard errors of the solutions, and the BLUP-only runs
// of output).
//   snp_vireri       builds and factorises the base equations once, the SNP
//                    equations last, and per SNP of the count file eliminates
//                    its rows against the factor and solves the small Schur
//                    complement: "SNPSolutions.dat", "SNPCovariances.dat".
//                    The SNP rows come from the terms each subject adds, one
//                    pass over the data, or a pass per SNP where the terms
//                    would exceed a quarter of the free memory.
//   s1sgwas          SNP effects and their variances from G (or its inverse)
//                    of the H-inverse run ("HinvMeta", "GRMInv.dat",
//                    "GRM.dat") and the block of the genotyped animals of the
//                    inverse: "BackSoln_SNPeffects.dat".
//   convert_mrk2snp  the marker file read as genomic reads it, the SNP-count
//                    file written whole.
// The pieces: snp/counts.h (the count file), snp/snprows.h (the SNP rows and
// their elimination).
//
// Status: a count file that cannot be read stops the run naming the file
// and line; a back-solve that cannot be done says why and returns; every
// result file is written whole.
#pragma once

#include <cstdint>

namespace tvn {

struct factor_t;

// The SNP-count file of "--mrk2snp" from the marker file; ends the run.
void convert_mrk2snp();
// The SNP-by-SNP analysis of "--snap" (after the storage set-up, in either
// storage); ends the run.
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
