// A general sparse symmetric matrix (or the lower triangle of a Cholesky
// factor) read element by element in any order: held as row-linked lists
// while it grows, compressed in place into contiguous rows once complete,
// then used for products and triangular solves. The routines take the
// arrays of the list, so they serve any row-linked list; the relationship
// products of the average information keep theirs in `kinked_list`.
// Positions and rows count from 1; symmetric matrices are held as their
// lower triangle (element (i, j) in row max(i, j), column min(i, j)).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/tvn_array.h"

namespace tvn {

// Adds the n elements (ascending columns, values) to row `row` of the list:
// a column already present gets the value added when add is set and is left
// alone otherwise; a new one takes the next free position (count + 1), with
// the value only when add is set. A count beyond capacity writes the
// overflow message (context: 6 characters) and stops the run. Nothing
// happens for n < 1 or row < 1. rows (the number of rows) is not used.
void gen_lnkzhz(int64_t& count, int64_t capacity, int32_t rows, int32_t row, int32_t n,
                const int32_t* columns, const double* values, bool add, Vec<int64_t>& heads,
                Vec<int64_t>& links, Vec<int32_t>& cols, Vec<double>& vals, std::string_view context);

// Compresses the n rows of the list in place: afterwards row r occupies
// positions heads(r) .. heads(r+1)-1 (heads has n+1 entries) in ascending
// columns, with the values following their columns. links is left scrambled.
void gen_compress(int32_t n, Vec<int64_t>& heads, Vec<int64_t>& links, Vec<int32_t>& cols,
                  Vec<double>& vals);

// y = A x for the symmetric A of order n held as compressed rows of its
// lower triangle; x and y hold n reals (1..n). elements is not used.
void gen_multzhz(int32_t n, int64_t elements, const Vec<int64_t>& starts, const Vec<int32_t>& cols,
                 const Vec<double>& vals, const double* x, double* y);

// Triangular solve in place on v(1..n) with the compressed lower factor L:
// "LOWER" solves L y = b, "UPPER" solves L' x = y. Every row must end with
// its non-zero diagonal element; a row that does not stops the run.
void gen_trisolve(std::string_view uplo, int32_t n, const Vec<int64_t>& starts,
                  const Vec<int32_t>& cols, const Vec<double>& vals, double* v);

}  // namespace tvn
