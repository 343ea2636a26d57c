// The linked-list equations px_lnklst_t of the iterative solvers and of the
// full-rank data part of PX-EM, and the adders into them. Part of the
// interface of mme (mme/mme.h).
//
// The lower triangle is built in two passes over the same contributions: a
// structure pass inserts positions into row lists (grown by doubling,
// bounded by memory or by the owner's lmxcol), sort_lnklst compacts them in
// place, and a values pass adds each value at its compacted position (a
// position the structure lacks stops the run). "MaxNonZeros" gives the
// first capacity where it can be read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/factor.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/linked_list.h"
#include "common/logical.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "common/tvn_array.h"

namespace tvn {

// ================================================= linked-list equations
// The store px_lnklst_t: the lower triangle by rows, element (i, j) under row
// max(i, j) and column min(i, j). A structure pass inserts positions into
// the row lists (the lists grow up to L.lmxcol elements, by doubling; memory
// running out stops the run); sort_lnklst compacts them in place; a values
// pass finds each position in its compacted row and adds the value. The
// forms without a store use px_lnklst.
//
// Position of element (i, j), i != j: searched in the compacted rows
// (lcomp; 0, the null link, when absent: nothing is inserted) or found or
// inserted in the linked rows. A row or column below 1 stops the run.
int64_t lnkloc(int32_t i, int32_t j, bool lcomp, px_lnklst_t& L);
int64_t lnkloc(int32_t i, int32_t j, bool lcomp);
// As lnkloc, but a position the compacted rows lack stops the run: the
// values pass met an element the structure pass did not create.
int64_t lnk_place(int32_t i, int32_t j, bool lcomp, px_lnklst_t& L);
[[noreturn]] void lnk_missing(int32_t i, int32_t j);
// The linked rows of n rows compacted in place into consecutive rows,
// columns ascending: row i at jfirst(i) .. jfirst(i+1)-1.
void sort_lnklst(px_lnklst_t& L, int32_t n);
// After the compaction: jnext freed, jvcol cut to the elements in use.
void shrink_lnklst(px_lnklst_t& L);
// (compact_chains of common/linked_list.h does the moving.)
// The n columns cols (strictly ascending, below row) merged into row with
// one walk: linked mode inserts the missing ones; compressed mode adds vals
// (addvalues) where the columns match, and a column the row lacks stops the
// run.
void px_lnkzhz(int32_t row, int32_t n, const int32_t* cols, const double* vals, bool addvalues, bool compressed,
               px_lnklst_t& L);
// One element with its value: the diagonal into L.zdia, off-diagonals
// through lnk_place (pass: the values pass, compressed rows); the position
// is left in L.ij8.
void add_sparse(int32_t i, int32_t j, bool pass, double v, px_lnklst_t& L);
// list(1..n) sorted ascending, vals along with it (withvalues); a repeated
// entry is merged into the first, its value added, and n becomes the number
// of distinct entries ("nn" with both counts on the screen).
void sort_iivec(int32_t& n, bool withvalues, int32_t* list, double* vals);
// Capacity of the store to allocate first: in an iterative or hybrid-marker
// run the count of "MaxNonZeros" when it can be read, else an estimate from
// the traits, the equations and the elements of the relationship inverses;
// then the choice of choose_zhz.
void set_mzhz(int64_t& m);
// With "--choozhz": the size given with the option (above 4), the size
// chosen before when the equations are redone, or one typed at the terminal.
void choose_zhz(int64_t& m);

// Adds a * S (the working pair S, L of random effect k) for levels l1, l2
// into the linked-list store, as add_block does into the compressed
// storage: unit, the identity block of level l1 (S itself); lval, the
// values pass (values added at the compacted positions); loff false: the
// diagonal values alone. Equations outside the system (0) are passed over.
void lladd_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, bool loff, px_lnklst_t& st);
void lladd_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, bool loff);
// The single-step store: px_lnklst with the dense genotyped block
// (singlestep.zhzddd: equations kkstart+1 .. kkend, sub-blocks by
// singlestep.ieqsub) and the block of the explicit genetic groups
// (geneticgroups.ghg: kghg1 .. kghg2), each holding its coefficients in its
// upper triangle (a sub-block in APY parts, singlestep.kkeqnrows of
// 1..kkeqnsub-1: only the rows of its leading kkeqnrows equations).
// s1_dense_block: 1 when new equations i, j lie in one sub-block of the
// genotyped block and one of them in its held rows, 2 when both are group
// equations, else
// 0 (the coefficient belongs to px_lnklst); s1_dense_elem: the element of
// such a pair in its block.
int s1_dense_block(int32_t i, int32_t j);
double& s1_dense_elem(int32_t i, int32_t j);
// One coefficient (i, j), either order, by that rule: into its dense block
// (values pass only) or into st (add_sparse); equations below 1 are passed
// over.
void s1_add(int32_t i, int32_t j, bool lval, double v, px_lnklst_t& st);
// lladd_block for the single-step store: every element of a * S placed by
// s1_add, so that no coefficient of a dense block enters the lists; a = 0
// adds nothing.
void s1add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, px_lnklst_t& st);
void s1add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval);
// The covariable block sp.xhx of n covariables into the store: with cross
// its off-diagonal elements (values assigned in the values pass), in the
// values pass its diagonal into st.zdia.
void zrhs2spar(int32_t n, bool values, bool cross, const sparse_t& sp, px_lnklst_t& st);
void zrhs2spar(int32_t n, bool values, bool cross);
// The block of the explicit genetic groups by the equations before them
// (geneticgroups.ll91 pattern, qq91 values) into the store; in the hybrid
// marker model (options.s5step) by its density into the store, into the
// separate row and column lists (geneticgroups.qfirst ..., qfirst2 ...) or
// left dense.
void add991(bool values, px_lnklst_t& st);
void add991(bool values);

}  // namespace tvn
