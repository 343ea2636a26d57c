// SNP association analyses: the SNP-by-SNP analysis ("--snap") on equations
// factorised once, the conversion of a marker-count file into a SNP-count
// file ("--mrk2snp") and the back-solving of SNP effects from the breeding
// values of genotyped animals. The first two end the run.
//
// snp (`snp/snp.h`; above likelihood, below output, which calls `s1sgwas`;
// it calls likelihood, ordering, mme, recode, covariance, genomic and relinv)
// holds two run modes that end the run, and the back-solving of SNP effects,
// which returns to its caller. `s1sgwas` (`snp/backsolve.cpp`; kernels in
// `snp/backsolve.h`) runs after the inverse of the coefficient matrix in the
// driver (`force_solerrors`) and in `blup_outputs`: the settings of G of the
// H-inverse run from "HinvMeta" (`hinv_meta` "R"; its genotypes and phantom
// groups checked against this run, the groups of this run kept, its six-digit
// denominator replaced by the exact one of the counts it agrees with); G-inverse or G from
// "GRMInv.dat", the in-core or file general inverse of the effect (all
// animals genotyped) or "GRM.dat" (`get_ginv`, strict lines, indices and
// diagonal); f Gamma Z over wide blocks of SNPs by `gemm_tiled` or `dpotrs`
// panels; the solutions by one product; the block C_uu (`pickout_cuu`,
// `pickout_cqq` with groups) from the dense inverse or from the sparse one,
// whose elements outside the factor's pattern come from solves with the
// factor values that output keeps before inverting (`keep_backsolve_factor`);
// the variances by products of C_uu with blocks of columns.
// "BackSoln_SNPeffects.dat" is written whole (`replace_text_file`). The SNP-by-SNP analysis `snp_vireri`
// ("--snap", after the storage set-up in either storage) builds and
// factorises the base equations once (the SNP equations are ordered last by
// `snp_branch` / `set_jeq4snap`; only L11 is used) and solves t1 = L11^-1 r1;
// per SNP of the count file (`snp/counts.h`: `check_snpcounts`,
// `setup_allelcounts`, `get_allelcounts` on an `allelcounts_t`; strict
// groups, lines as long as the data need) it forms the SNP rows
// (`snp/snprows.h`: `build_mmm_part` into `snp_analyses.xdense` and the SNP
// right-hand sides), eliminates them against L11 (`complete_cholfact`,
// `forward_l11` on an `l11_t`: compressed or dense factor) and solves the
// Schur complement S: "SNPSolutions.dat", "SNPCovariances.dat", both written
// afresh by the run. The SNP rows come from `snp_kernel_t`, the terms each
// subject adds for SNP values of 1, built in one pass over the recoded data
// (the SNP covariables set by the `prepare` hook of `subject_blocks` before a
// subject's rows and weights); when the terms exceed a quarter of the free
// memory, `mmm_data_muv_part` makes a pass over the data per SNP instead.
// Tests and the p-values go through `snp_test` (`snp/snpstat.h`) and
// `normal_two_sided` (`common/normaldist.h`: erfc, with -log10 p from the
// asymptotic expansion where p underflows). `convert_mrk2snp` ("--mrk2snp")
// reads the marker file with genomic's `read_markers` and writes the
// SNP-count file whole through a `TextOut` opened whole.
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
