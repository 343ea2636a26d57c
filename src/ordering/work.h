// Allocation of the work arrays of the ordering and inverse kernels, each
// reported under its name; running out of memory stops the run with the
// allocation report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "common/tvn_array.h"

namespace tvn::ordering_detail {

// Doubles of the block of the inverse below a supernode (Z22) that the
// supernodal inverse holds at once; a larger block is taken in panels.
inline int64_t z22_budget = int64_t{1} << 25;
// Supernodes of at least this many columns (or of much work) are inverted by
// the whole team of threads, in square tiles of inv_tile columns.
inline int32_t inv_team_cols = 48;
inline int32_t inv_tile = 256;
// Column buffers of L11 that the team's inversion of L11 holds at once.
inline int32_t inv_slots = 4;
// The rows of a thread's nodes in a wave of small nodes are counted out by
// row when their span is at most this many times their number, else sorted.
inline int32_t sweep_count_ratio = 8;
// The data's pass of the adjacency passes over the pairs it has entered
// already for up to this many pairs of equations (0: never).
inline uint64_t known_pairs_max = uint64_t{1} << 27;
// The first build of the adjacency keeps a copy of its structure of up to
// this many columns for the second build, where the ordering overwrites the
// store (0: never; the second build then reads "adjacency.bin" back).
inline int64_t kept_structure_max = int64_t{1} << 23;
// Orders of fewer rows than this are factorised symbolically in one thread.
inline int32_t symbolic_team_rows = 1 << 14;
// Columns of the top of at least this many rows begin a chain of columns
// whose rows the next takes without a merge.
inline int64_t symbolic_chain_rows = 256;
// Structures that ssmbfct built with the team over the subtrees of the
// order's tree (the tests see that the team took them).
inline int64_t team_symbolic_builds = 0;
// Subjects whose equation lists the renumbering of the recoded data takes
// as one piece of work (the team shares the pieces).
inline int32_t renumber_block = 8192;
// Rows of the least-squares check of the fixed effects up to which a model
// without covariables counts the products of the data pass in a triangle
// instead of sorting them: each is 1, and every sum the same whole number in
// any order.
inline int32_t lsq_counted_rows = 1024;
// Products a thread of the check's pass by the team gathers before it folds
// them into its sorted counts.
inline size_t lsq_fold = size_t{1} << 18;
// X'X of the data pass of the least-squares check (the recoded data as
// lsq_fixed finds them) by position in the check: the diagonal dia[1..n],
// the elements above it row by row, columns ascending, and their number.
struct lsq_products_t {
  std::vector<double> dia;
  std::vector<std::vector<std::pair<int32_t, double>>> rows;
  int64_t nnz = 0;
};
lsq_products_t lsq_products();

inline void alloc_failed(std::string_view name, int64_t n) {
  const int64_t d[1] = {n};
  tvn_noalloc(1, name, static_cast<int>(name.size()), 1, d);
}

inline void alloc_done(std::string_view name, int64_t n) {
  const int64_t d[1] = {n};
  tvn_noalloc(0, name, static_cast<int>(name.size()), 1, d);
}

// Runs the allocation f of n elements named name: running out of memory
// stops the run with the allocation report, and success is reported.
template <class F>
void alloc_reported(std::string_view name, int64_t n, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    alloc_failed(name, n);
  } catch (const std::length_error&) {
    alloc_failed(name, n);
  }
  alloc_done(name, n);
}

// v(1..n) (bounded array) or v[0..n-1] (vector), all elements set to x.
template <class T>
void alloc_named(Vec<T>& v, int64_t n, std::string_view name, T x = T{}) {
  alloc_reported(name, n, [&] {
    v.clear();
    v.alloc(n < 0 ? 0 : n);
    if (x != T{}) v.fill(x);
  });
}

template <class T>
void alloc_named(std::vector<T>& v, int64_t n, std::string_view name, T x = T{}, size_t touch_from = team_touch_bytes) {
  alloc_reported(name, n, [&] {
    std::vector<T>().swap(v);
    const size_t m = static_cast<size_t>(n < 0 ? 0 : n);
    reserve_team_touched(v, m, touch_from);
    v.assign(m, x);
  });
}

// As alloc_named, at any size the pages first touched by the team: an array
// filled by the team then faults its pages on every thread rather than on
// the one that sets it.
template <class T>
void alloc_named_touched(Vec<T>& v, int64_t n, std::string_view name) {
  alloc_reported(name, n, [&] {
    v.clear();
    reserve_team_touched(v.vec(), static_cast<size_t>(n < 0 ? 0 : n), 0);
    v.alloc(n < 0 ? 0 : n);
  });
}

template <class T>
void alloc_named_touched(std::vector<T>& v, int64_t n, std::string_view name, T x = T{}) {
  alloc_named(v, n, name, x, 0);
}

// The neighbours of the positions k = 1..m of an order (perm: position ->
// row, invp: row -> position; (xadj, adjncy) the structure from 1) by
// position: those after k (after) or before it, in the order of the
// structure, at pos[ptr[k] .. ptr[k+1]-1]; gathered by the team. Returns the
// entries of the m rows. Kernels that visit the positions in turn read them
// in sequence instead of through perm and invp.
template <class P>
int64_t neighbours_by_position(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm,
                               const int32_t* invp, bool after, std::vector<int64_t>& ptr,
                               std::vector<int32_t>& pos);
// The elimination tree of the leading m positions of an order and the
// column counts of its factor below the diagonal: parent[k] (0 at a root)
// and count[k] of position k = 1..m (index 0 unused). perm: position -> row,
// invp: row -> position; (xadj, adjncy) the structure from 1, both
// triangles. The counts are the same at any thread count.
template <class P>
void etree_counts(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                  std::vector<int32_t>& parent, std::vector<int64_t>& count);
// The same through a memo of one: the tree and counts that the last call
// with keep kept are taken when they were formed for the same order of the
// same structure (only the entries between the leading m positions count:
// the right-hand-side row that the second build of the adjacency adds after
// them changes nothing), else formed; keep them for a later call (keep) or
// drop the memo.
template <class P>
void etree_counts_kept(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                       bool keep, std::vector<int32_t>& parent, std::vector<int64_t>& count);

// rand() and srand() of the program: the C library's generator with a state
// per thread (thread_random draws, seed_thread_random seeds); whether METIS
// draws from it (then calls of METIS on several threads at once give the
// orders of one call at a time).
void seed_thread_random(unsigned int seed);
int32_t thread_random();
bool metis_per_thread();
// The rows METIS keeps for a pruning factor (option 7): those of fewer
// than pfactor/10 times the average degree, by its rule in single
// precision (xadj from 1, n rows); npruned the others.
std::vector<char> metis_kept_rows(int32_t n, const int32_t* xadj, int32_t pfactor, int32_t& npruned);
// The order of METIS with pruning (the rows not kept last, in reverse) with
// the rest ordered by its connected components, each on its own: by
// METIS_NodeND with its options vector (numbering from 0, no pruning), the
// smallest by approximate minimum degree. perm
// (position -> row) and iperm (row -> position) 1-based, held from 0; the
// structure (xadj, adjncy from 1, both triangles) is left. False where a
// library call failed.
bool order_by_components(int32_t n, const int32_t* xadj, const int32_t* adjncy, const std::vector<char>& keep,
                         int32_t* options, int32_t* perm, int32_t* iperm);

}  // namespace tvn::ordering_detail
