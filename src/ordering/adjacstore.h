// Steps shared by the ordering driver and the re-ordering.
//
// Insertion into the adjacency store (linked_list during a build of the
// pattern): rows of ascending columns below the row, no values. The store
// grows when it is full, up to parameters.maxzhz elements, so that its first
// size need only be an estimate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mme/mme.h"

namespace tvn::ordering_detail {

// The elements of nrm44(k, ...) of the analysis' sources into put, in its
// order; a file laid out as its writer lays it out read by the team first.
void nrm44_in_order(int32_t k, element_sink put);

void adj_put_row(int32_t irow, const int32_t* cols, int32_t n);
// A single element (row, column), either order; nothing when one is 0 or
// both are equal.
void adj_put_pair(int32_t a, int32_t b);

// Insertions recorded instead of made, so that a team can form them and one
// thread enter them in their order: each a row and its columns (irow, n,
// columns), as adj_put_row takes them.
void adj_put_events(const std::vector<int32_t>& events, size_t from, size_t to);
// Where the insertions of a pattern go: into the store at once, or recorded
// in events.
struct adj_sink {
  std::vector<int32_t>* events = nullptr;
  void row(int32_t irow, const int32_t* cols, int32_t n) const {
    if (!events) return adj_put_row(irow, cols, n);
    if (n <= 0 || irow <= 0) return;
    events->push_back(irow);
    events->push_back(n);
    events->insert(events->end(), cols, cols + n);
  }
  void pair(int32_t a, int32_t b) const {
    if (!events) return adj_put_pair(a, b);
    if (a <= 0 || b <= 0 || a == b) return;
    const int32_t c = a < b ? a : b;
    row(a < b ? b : a, &c, 1);
  }
};

// The rows of the store as the data's pass linked them, columns ascending,
// kept for the conversion (adjacency_rows) to take instead of walking the
// chains: row i's columns at low[at[i]-1 .. at[i+1]-1), i = 1..n. Taken only
// while the store holds the same elements in the same arrays; dropped by
// the next build and by the conversion.
struct linked_rows_t {
  const void* next = nullptr;  // the store's link and column arrays when kept
  const void* col = nullptr;
  int64_t nz = -1;
  std::vector<int64_t> heads;  // row heads 1..n
  std::vector<int64_t> at;     // 0..n+1
  std::vector<int32_t> low;
};
inline linked_rows_t linked_rows;

// The symbolic factorisation of the compressed adjacency structure in
// linked_list (numbers.nsrow rows, the order in force) into sparse, with
// subscript room for twice the store's capacity (at least nofsub); the
// column array is released; newcount the operation count (after_symbfact).
void symbolic_on_store(int64_t& capacity, int64_t nofsub, bool retry, double prevcount, double& newcount);
// A first size of the adjacency store, from the counts of the problem.
int64_t first_capacity();

}  // namespace tvn::ordering_detail
