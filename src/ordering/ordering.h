// Equation ordering, symbolic factorisation and the sparse inverse.
//
// For the likelihood and every run that factorises the mixed model
// equations: after the recoding, the set-up checks the fixed part by least
// squares (the dependent equations are zeroed out), numbers the equations
// of full rank, orders them to reduce fill (multiple minimum degree, AMD or
// METIS, the automatic choice checked by the operation counts of the
// factor), forms the pattern of the Cholesky factor, and renumbers the
// recoded data into the new order. An ordering, symbolic factorisation and
// adjacency saved by an earlier run are reused only for the same problem
// (the files carry its fingerprint). After a factorisation the sparse
// inverse within the factor's pattern gives the traces and the standard
// errors.
//
// Adjacency structures are compressed rows, 1-based: the neighbours of node
// v are adjncy(xadj(v) .. xadj(v+1)-1), each pair listed under both nodes.
// The kernels take the factor storage and the arrays they work on as
// arguments; the forms without them work on the analysis' records (sparse,
// orders, linked_list, numbers.nsrow).
//
// Files: "eqnsorder.bin", "symbfact.bin", "adjacency.bin",
// "OperationCounts", "recoded3.bin".
//
// Status: a store or capacity that is too small stops the run naming it; a
// saved ordering made for another problem is not used. The adjacency built by the team
// and the sparse inverse give the same bits for any thread count; an
// inverse made in the analysis' storage marks likelihoods.current, so that
// no evaluation reuses the overwritten factor.
//
// Threads: the symbolic factorisation (ssmbfct, ordering/symbfact.cpp)
// takes the tree of the postorder from postorder_etree and builds pieces of
// consecutive subtrees side by side, each with subscripts of its own, then
// the columns above them in turn, each piece put in place at its turn: the
// structure, its supernodes and "symbfact.bin" are those of the loop in one
// thread, at any thread count; a tree that does not belong to the order is
// found out on the way and the loop runs in one thread. The least-squares
// check of the fixed effects (lsq_fixed, ordering/lsqfix.cpp) passes over
// the tiles of subjects on the team where the model has no covariables,
// each thread counting its subjects' products (a triangle of counts, or
// sorted keys folded at a fixed size), added afterwards; with covariables
// the pass is serial.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/factor.h"
#include "common/linked_list.h"
#include "common/orders.h"
#include "common/tvn_array.h"
#include "mme/mme.h"

namespace tvn {

// Least-squares check of the fixed part: dependencies among covariables,
// fixed effects and means found in X'X and appended to the zero-out list
// (mmequations.ieqzero); numbers.nrankx, solutions.setzero.
void lsq_fixed();
// The ordering driver: full-rank numbering (orders.jeq), method, a saved
// ordering of the same problem reused or a new one made, the better kept
// in "eqnsorder.bin", the symbolic factorisation in sparse and
// "symbfact.bin", the maps orders.ieqnew / ieqold.
void eqnorders();
// The subjects' equation lists in the rows of the ordered system:
// "recoded2.bin" into "recoded3.bin", or in memory into data_incore.cor_jvec.
void new_eqnnos();
// orders.ieqnew / ieqold from the full-rank numbering and the permutation
// in force.
void equation_maps();
// A new ordering and symbolic factorisation by the method in force, saved;
// the caller renumbers the data (new_eqnnos) afterwards.
void redo_eqnorders();
// The method for order_type 0 (automatic) or -3 (METIS option search);
// true when the method was given by the user (1, 2 or 3).
bool choose_order_method(int32_t neqns, bool siremodel, int32_t limamd, orders_t& o);
// "eqnsorder.bin" from the orders in force, unless oldcount < newcount.
void write_order(double oldcount, double newcount, int64_t nofsub);
// Fingerprint of the problem: equation numbering with the zeroed equations,
// model layout, recoded data, inverse covariance structures, zero pattern
// of the starting parameters, and the two flags of the pattern.
uint64_t problem_fingerprint(bool true_res, bool true_ran);

// ------------------------------------------------ symbolic factorisation
// The elimination tree of the leading m positions of an order as
// postorder_etree leaves it: parent[k] (0 at a root) and the rows below the
// diagonal of column k of the factor count[k], k = 1..m (index 0 unused).
struct order_tree_t {
  int32_t m = 0;
  std::vector<int32_t> parent;
  std::vector<int64_t> count;
};
// Pattern of the Cholesky factor of the matrix of n nodes with adjacency
// (xadj, adjncy), ordered by perm (row -> node) and invp (node -> row), into
// the structure of f: ixvec1, ixvec2, ixsub, maxlnz, maxsub and the
// supernode partition. On entry f.maxsub is the capacity of f.ixsub (which
// must hold at least that many entries); afterwards the subscripts used.
// Too small a capacity stops the run. status is 0. The row pointers xadj
// are 32-bit or, as the row-linked store holds them, 64-bit. With the tree
// of the order (tree, from postorder_etree) the team builds the columns of
// independent subtrees side by side; the structure is the same integers as
// without it, at any thread count (a tree that does not belong to the
// order is found out and the columns are built in one thread).
template <class P>
void ssmbfct(int32_t n, const Vec<P>& xadj, const Vec<int32_t>& adjncy, const Vec<int32_t>& perm,
             const Vec<int32_t>& invp, factor_t& f, int32_t& status, const order_tree_t* tree = nullptr);
extern template void ssmbfct(int32_t, const Vec<int32_t>&, const Vec<int32_t>&, const Vec<int32_t>&,
                             const Vec<int32_t>&, factor_t&, int32_t&, const order_tree_t*);
extern template void ssmbfct(int32_t, const Vec<int64_t>&, const Vec<int32_t>&, const Vec<int32_t>&,
                             const Vec<int32_t>&, factor_t&, int32_t&, const order_tree_t*);
// The elimination tree's postorder of the first m positions of the order
// (perm: position -> node, invp: node -> position, over the adjacency of the
// nodes): the same fill, every parent right after its last child, the
// children of a parent by ascending rows of their factor columns; the
// positions after m keep their nodes. An order already so postordered stays.
// The tree of the new order into *tree when asked (m = 0: none, m < 2).
template <class P>
void postorder_etree(int32_t m, const Vec<P>& xadj, const Vec<int32_t>& adjncy, Vec<int32_t>& perm,
                     Vec<int32_t>& invp, order_tree_t* tree = nullptr);
extern template void postorder_etree(int32_t, const Vec<int32_t>&, const Vec<int32_t>&, Vec<int32_t>&,
                                     Vec<int32_t>&, order_tree_t*);
extern template void postorder_etree(int32_t, const Vec<int64_t>&, const Vec<int32_t>&, Vec<int32_t>&,
                                     Vec<int32_t>&, order_tree_t*);
// Relaxed amalgamation of the pattern in f: a supernode whose parent begins
// right after it joins the parent when the operations on the explicit zeros
// this adds stay few or a small share of those of the merged supernode; the merged columns hold its whole
// diagonal block and the rows below its last column. The pattern stays
// closed under elimination; f's structure and partition are replaced.
// With partitioned, f's partition is that of its structure already.
void relax_supernodes(factor_t& f, int32_t n, bool partitioned = false);
// Multiply-and-add steps of a column Cholesky factorisation on the pattern.
double factor_opcount(const factor_t& f, int32_t n);
// Sizes and operation count after a symbolic factorisation of sparse, the
// warning above a billion operations and the line of "OperationCounts".
void after_symbfact(bool retry, int32_t n, double prevcount, double& newcount, int32_t status);
// "symbfact.bin": the orders and the structure of f; read back only when
// neqns and the row count fit and the structure is whole (false otherwise,
// nothing changed in f but the orders arrays, which may be partly loaded).
void write_symfac(const std::string& path, int32_t neqns, const factor_t& f, const orders_t& o);
bool read_symfac(const std::string& path, int32_t neqns, int32_t nrows, factor_t& f, orders_t& o);
// The same on sparse and orders.
void read_symfac(int32_t nrows, bool print, bool& done);
// "symbfact.bin" written from sparse and orders, the structure of nrows
// rows kept in sparse as reading the file back would leave it (the
// subscripts in an array of their count); a structure of another size is
// read back instead. False when it cannot be.
bool save_symfac(int32_t nrows);

// ------------------------------------------------ fill-reducing orderings
// Order of the structure (xadj, adjncy) of n rows by the method of
// |ord.order_type| into ord.ivperm (position -> row) and ord.invprm (row ->
// position), both with at least n entries. GENMMD and AMD overwrite the
// structure (and AMD uses ord.ieqnew as work space); METIS leaves it.
// nofsub: GENMMD's bound on the compressed subscripts, AMD's count of
// factor entries, 0 for METIS.
void find_order(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, orders_t& ord,
                int64_t& nofsub);
// The same on linked_list, orders and numbers.nsrow (a structure of more
// than 2^31 - 1 entries cannot be ordered by these codes and stops the run).
// With by_fill (the method chosen by default), a METIS order whose
// factorisation takes more than amd_trial_ops operations per entry of the
// structure is ordered again by METIS with fewer rows pruned, where the rows
// its pruning orders last could form a block that alone costs that much (the
// levels of a fixed effect nested in herds), and then, if still above the
// bound, compared with an AMD order of the same structure; the order of
// fewer operations is kept (orders.order_type 2 when AMD's,
// orders.metis_opts as used when METIS's), with lines saying so. Below that
// bound one factorisation costs less than an AMD ordering of such equations
// (tens of seconds at 10^6 rows, minutes at 10^7).
void find_order(int64_t& nofsub, bool by_fill = false);
constexpr double amd_trial_ops = 1.0e5;
// That choice on a given structure (left as after METIS), for an order_type
// of 3: the other orders tried above trial_ops operations per entry.
void order_by_fill(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, orders_t& ord,
                   int64_t& nofsub, double trial_ops);
// The operation count of factor_opcount for the factor of the structure
// (xadj, adjncy) of n rows in the order perm (position -> row) / invp (row
// -> position), from the column counts alone, without its pattern.
double order_opcount(int32_t n, const Vec<int32_t>& xadj, const Vec<int32_t>& adjncy,
                     const Vec<int32_t>& perm, const Vec<int32_t>& invp);
// The method (and METIS options) chosen when none is given: GENMMD below
// 50000 equations, AMD below limamd or for a sire model, nested dissection
// beyond with 5, 10 or 11 separators as the size grows. METIS prunes the
// nodes of more than 5 times the average degree first and orders them
// last: the few-level fixed effects and the herds of animal-model
// equations, which make it slow and its fill poor otherwise.
void default_order_method(int32_t neqns, bool siremodel, int32_t limamd, orders_t& o);
// Liu's multiple minimum degree ordering, in place in (xadj, adjncy); invp
// (node -> position) and perm (position -> node) with neqns entries.
void ggenmmd(int32_t neqns, Vec<int32_t>& xadj, Vec<int32_t>& adjncy, Vec<int32_t>& invp,
             Vec<int32_t>& perm, int32_t delta, int32_t maxint, int64_t& nofsub);
// Dense rows (more than 0.8 n entries) removed and placed last, the rest
// ordered by the AMD library (method 1 without, 2 with aggressive
// absorption). Arguments as those of the library's in-place routine,
// 1-based: on return last(k) is the row at position k, elen(i) the position
// of row i. The structure is overwritten.
void amdpre(int32_t method, int32_t n, Vec<int32_t>& pe, Vec<int32_t>& iw, Vec<int32_t>& len,
            int64_t& pfree, Vec<int32_t>& nv, Vec<int32_t>& next, Vec<int32_t>& last,
            Vec<int32_t>& head, Vec<int32_t>& elen, Vec<int32_t>& degree, int32_t& ncmpa,
            Vec<int32_t>& w, int32_t iovflo, Vec<int32_t>& map);
// The rows METIS takes out of the structure before ordering it and orders
// last, for a pruning factor pfactor (option 7): those of at least
// pfactor/10 times the average degree; none for pfactor 0.
int64_t metis_pruned_rows(int32_t n, const Vec<int32_t>& xadj, int32_t pfactor);
// METIS_NodeND on the structure with the option vector in the old layout.
// With pruning (option 7), the rows METIS would prune are set aside here
// and ordered last as METIS orders them, and each connected component of
// the rest is ordered on its own (by METIS, the smallest by minimum
// degree, all by the threads at once: the program's rand() and srand(),
// from which METIS draws, keep a state per thread); where the rest is
// connected the order is the one METIS gives. The same at any thread count.
void metis_order(int32_t n, Vec<int32_t>& xadj, Vec<int32_t>& adjncy,
                 const Array<int32_t, 1>& opts, Vec<int32_t>& perm, Vec<int32_t>& iperm);

// ------------------------------------------------ adjacency structure
// Turns the lower triangle collected in the row-linked store l (rows
// 1..nsrow) into compressed rows holding both triangles, in place in ifirst
// and ivcol; ivcol keeps at least 2 nsrow of spare room for the orderings.
// Diagonal entries are dropped; an element outside the arrays or a column
// above its row stops the run.
void adjacency_rows(linked_list_t& l, int32_t nsrow);
// The builds of the pattern in the store linked_list.
void adjacency(int32_t neqns, int64_t maxel, bool true_res, bool true_ran, bool second,
               bool lprint, bool tryfile);
void adjacency1(int64_t maxel, bool lprint, bool tryfile);
void adjacency2(int64_t& maxel, bool lprint, bool skip, bool tryfile);
void set_dense_nos(int32_t nsrow, int32_t& ndense);
// "adjacency.bin": the linked form of the store with the model dimensions.
void write_adjacency();
void find_adjacency(bool second, bool& found);
// Contributions of the data and of the covariance structures to the store.
// The data pass marks the links through the record kernels in pattern mode
// (residual pattern by rinv_structure; getrinv: form each subject's inverse
// residual matrix at the starting values); covar2adjac adds the pattern of
// random effect k's covariance structure from the sources the assembly
// reads. add_nrmblox expands level pair (i, j) of effect k over its nfit
// coefficients (ldiag: coefficient t with t only), add_nrmblox_xl row level
// i against the n ascending levels lev.
void rinv_structure(bool true_res, bool& getrinv);
void data2adjac(bool true_res, bool lprint, int32_t ndense);
void covar2adjac(bool true_ran, int32_t k, int32_t& c);
void add_nrmblox(int32_t k, int32_t i, int32_t j, int32_t nfit, bool ldiag);
void add_nrmblox_xl(int32_t k, int32_t i, int32_t nfit, int32_t n, const int32_t* lev, bool ldiag);
// The level pairs that source hands its receiver (an inverse read in row
// order): with trynew gathered into runs of one row level and ascending
// columns, each run one add_nrmblox_xl; else pair by pair.
using level_source = std::function<void(element_sink)>;
void adjac_ginnew(int32_t k, int32_t nfit, bool ldiag, bool trynew, const level_source& source);

// ------------------------------------------------ sparse inverse
// Supernode partition of the columns of f (inode, nnode): groups of
// consecutive columns whose diagonal block is dense. Every routine that sets
// a pattern ends with it; it drops the scatter plans kept on f (f.plans).
void supernode_partition(factor_t& f, int32_t n);
// The partition with its summary lines.
void count_nodes(factor_t& f, int32_t n);
// Elements of the inverse of the factorised matrix at every position of the
// factor's pattern, over the factor in f.dia and f.xspars: supernode by
// supernode, or column by column. iflag 1: row and column n, the right-hand
// side, are not inverted. solns (entries 1..n-1) receives the solutions of
// the equations unless it is null. The factor is gone afterwards: when f is
// the storage of the analysis (sparse), likelihoods.current receives the
// inverse mark, so that no later evaluation reuses the overwritten factor.
void takainv_nodes(factor_t& f, int32_t n, int32_t iflag, Vec<double>* solns);
void takaha_inverse(factor_t& f, int32_t n, int32_t iflag, Vec<double>* solns);

// Subtrees of the supernodal tree for threads. Nodes 1..nn, a parent
// numbered before its children (parent[k] < k, 0 for a root; index 0
// unused). The cut takes, from the roots down, the largest subtrees whose
// nodes are consecutive (root .. root + size - 1), that hold no barred node
// and whose work is at most share; the root node 1 is never in one. Every
// other node is in the top.
struct subtree_cut_t {
  std::vector<int32_t> root, size;  // subtree s = 0 .. count-1
  std::vector<double> work;
  std::vector<int32_t> of;     // (nn+1): subtree of node k plus 1, 0 for the top
  std::vector<int32_t> top;    // top nodes, ascending
  std::vector<int32_t> order;  // subtrees by decreasing work
  int32_t count() const { return static_cast<int32_t>(root.size()); }
};
void cut_subtrees(int32_t nn, const std::vector<int32_t>& parent, const std::vector<double>& work,
                  const std::vector<char>& barred, double share, subtree_cut_t& cut);

}  // namespace tvn
