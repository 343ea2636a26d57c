// A22, the numerator relationships among the genotyped animals, and its
// inverse: A22 by Colleau's passes without forming A, the blocks of the
// NRM inverse by animal type, the sparse solver of A^11, A22-inverse as
// the Schur complement and the indirect operators A22 x and G x. Part of
// the interface of genomic (genomic/genomic.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvn_array.h"
#include "mme/mme.h"

namespace tvn {

struct linked_list_t;

// ------------------------------------------------------------ A22 by Colleau's method
// hhinverse.a22 (lower triangle computed, then mirrored) with its means,
// without forming A: for every genotyped animal one pass backwards and one
// forwards over the genotyped animals and their ancestors, with the Gamma
// of nmfou metafounders between them; written when hhinverse.a22_out, and
// reduced to the APY parts for "MISZTA2".."MISZTA4". In those forms, unless
// the file (write_file and a22_out) or the base frequencies of the centring
// want the full matrix, the full matrix is never formed: the parts a22core
// and a22diag come from the core animals' columns and the non-core animals'
// paths to their ancestors (order n_c N), within rounding of the full
// matrix's, with its means within rounding and its diagonal's extremes, the
// off-diagonal extremes left unset (a22min above a22max); with the details,
// from every genotyped animal's column, none kept, with the means and
// details lines of the full matrix, bit for bit (its running numbers as
// renumber_genos gives them). Nothing without genotyped animals.
void calc_a22(int32_t nmfou, bool write_file = true);
// calc_a22 with no metafounders and no A22 file (the pedigree of the
// metafounder Gamma estimate); the argument is not read.
void calc_a2222(int32_t unused);
// x (nanim22, in running-number order) <- A22 x by Colleau's passes (one
// each way over the pedigree); the first call prepares a22indirect.mmm and
// nnrminverse.nrmdiag.
void calc_aa22x(int32_t nmfou, std::span<double> x);
// The same for the nb columns of x (nanim22 rows each), side by side on the
// threads.
void calc_aa22x_block(int32_t nmfou, int64_t nb, double* x);
// d (nanim22) <- the diagonal of A22, one column pass per genotyped animal.
void calc_a22diag(int32_t nmfou, std::span<double> d);
// nnrminverse.nrmdiag (1/d per animal) of relationship matrix
// pedigreelist.iranno(1): the in-core column, or record 3 of its file.
void load_nrmdiag();

// ------------------------------------------------------------ blocks of the NRM inverse
// Every element (row animal, column animal, value) of the NRM inverse of
// effect ieff (iped < 1: its own relationship matrix), from the in-core copy
// or from its file as nrm44 reads it (element count, short records, levels
// checked). Its order must be nanim = numbers.nanim, and every element must
// have 1 <= column <= row <= nanim: otherwise the run stops naming the source.
void for_nrm_elements(int32_t ieff, int32_t iped, int32_t nanim, element_sink put);
// Block 1 holds the non-genotyped animals kept (singlestep.mmty marked,
// singlestep.keqkk their running numbers 1..hhinverse.nanim11r): ancestors
// of genotyped animals and descendants, through non-genotyped animals, of
// genotyped or marked ones. Block 2 holds the genotyped animals (types 2 and
// 3, singlestep.ieqkk). The blocks come from the NRM inverse of effect ieff
// (iped < 1: its own relationship matrix) in core or in its file; nanim
// (numbers.nanim) must be the order of that matrix. Every element is
// checked: 1 <= column <= row <= nanim.
void count_related();
// mems.nnz_a11, nnz_a12, nnz_a22 (the A^22 count an upper bound: pairs with
// a group count too) and nnrminverse.nnrm.
void count_aainv(int32_t ieff, int32_t iped, int32_t nanim);
// A^11 of n rows into linked_list (ifirst, ivcol, zhz), tri "LOW" (row >=
// column) or "UPP" (row <= column); count mems.nrc11.
void get_aa11(int32_t ieff, int32_t iped, int32_t n, std::string_view tri);
// A^12 (nrows kept animals by the genotyped ones) into mems.kfirst, kvcol,
// zhza12; count mems.nrc12.
void get_aa12(int32_t ieff, int32_t iped, int32_t nanim, int32_t nrows);
// A^21 (after get_aa12) into mems.kfirst2, kvcol2, zhza21; count back into
// mems.nrc12. An empty A^12 gives an empty block.
void get_aa21(int32_t ieff, int32_t iped, int32_t nanim);
// A^22 of n rows into mems.kfirst3, kvcol3, zhza22 ("LOW" or "UPP" as for
// get_aa11, by the running numbers whatever their order); count mems.nrc22.
void get_aa22(int32_t ieff, int32_t iped, int32_t n, std::string_view tri);
// Adds x to element (row, column) of the row-linked store st (columns
// ascending within a row; a new element in the next free slot). A slot
// beyond the capacity of st stops the run.
void knkzhz3(int32_t row, int32_t column, double x, linked_list_t& st);
// As knkzhz3; a row or column below 1 is passed over.
void lnkzhz3(int32_t row, int32_t column, double x, linked_list_t& st);
// Replaces the compressed matrix of order n in linked_list (ifirst, ivcol,
// zhz) by its transpose: the lower triangle becomes the upper.
void a11_upper33(int32_t n);

// ------------------------------------------------------------ the solver of A^11
// Set-up of the solver (my_pardiso) for A^11 of order n in linked_list as
// its upper triangle: the factor held before is released, the parameters
// set; convert: A^11 is held as its lower triangle and is turned over
// first. ieff, iped: the calling convention of the block routines.
void cholset_a11_pardiso(int32_t ieff, int32_t iped, int32_t n, bool convert);
// One call of the solver of A^11 (order hhinverse.nanim11r, linked_list):
// phase 11 analysis, 22 factorisation, 33 solve of the nrhs right-hand
// sides b (nanim11r rows each) in place, 331 forward substitution only
// (b <- L^-1 P b), -1 release. A failure stops the run naming the step.
void pardiso_a11(int32_t phase, double* b, int64_t nrhs);

// ------------------------------------------------------------ A22-inverse
// hhinverse.a22inv = A^22 - A^21 (A^11)^-1 A^12 in full (both triangles),
// computed afresh at every call for the pedigree at hand; A^22 alone when
// no non-genotyped animal is kept.
void aa22inv_indirect();
// The Schur-complement term -A^21 (A^11)^-1 A^12 into hhinverse.a22inv:
// the lower triangle by one forward substitution and a rank-k update (nrhs
// 0 or at least nanim22), or in blocks of nrhs columns (-9: the current
// my_pardiso.par_nrhs) by full solves and sparse products.
void pardiso_aa11schur(int32_t nrhs);

// ------------------------------------------------------------ indirect operators
// Prepares the products below once: the kept animals, the four blocks (A^22
// as its lower triangle) and the factor of A^11, all kept to the end of
// the run.
void setup_a22indirect();
// x (nanim22) <- A22^-1 x = A^22 x - A^21 (A^11)^-1 A^12 x; unit: x is the
// unit vector of running number j, and A^12 x is row j of A^21.
void proc_a22x(bool unit, int32_t j, std::span<double> x);
// x <- G22 x = lambda (beta M M'/s + epsilon I + alpha J) x + (1 - lambda)
// A22 x for the centred mems.xmm2 ("VRADEN1" only; the alpha term for a
// positive alpha, the A22 term for lambda < 1).
void proc_g22x(std::span<double> x);
// The same for the nb columns of x (nanim22 rows each, one after another):
// the solves and the products of all the columns together; with unit, column
// b is the unit vector of running number j0 + b.
void proc_a22x_block(bool unit, int32_t j0, int64_t nb, double* x);
void proc_g22x_block(int64_t nb, double* x);

// ------------------------------------------------------------ the A22-only run
// A22 (Colleau) and/or its inverse (Schur complement) of the pedigree in
// their dense files, with a section of "SumPedigree.out"; ends the run.
[[noreturn]] void get_a22();

}  // namespace tvn
