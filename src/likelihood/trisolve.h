// Triangular solves with the compressed factor on the team of threads.
//
// The subtrees of the elimination tree below its top are solved each by one
// thread, side by side; the wide supernodes at the top hold most of the
// factor (the dense root alone most of it), and there the threads share the
// rows of each column. In the forward solve with more threads than
// right-hand sides, the columns up to the first wide run make their updates
// beyond their subtrees as the subtrees are done, one thread a right-hand
// side, while the other threads solve subtrees. Every element receives the
// same operations in the same order as in a solve column by column, so that
// its results are the same bit for bit at any thread count and as those of
// the plain solve.
#pragma once

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "common/factor.h"

namespace tvn::trisolve_detail {

// Columns first..last of the factor that share their row subscripts: each
// column's rows are those of the one before without its first row (the
// next column); the rows of column `first` are first+1..last, then the
// rows below the run.
struct column_run {
  int32_t first = 0, last = 0;
};

// The runs of columns 1..n of at least `minwidth` columns and `minentries`
// stored entries, in column order.
std::vector<column_run> wide_runs(const factor_t& f, int32_t n, int32_t minwidth, int64_t minentries);

// Subtrees of the elimination tree of columns 1..ncols (the parent of a
// column its first row, when that is at most ncols) of at most `limit`
// columns whose parent lies outside any such subtree, one task each
// (1..ntask); the columns near the roots are task 0, and so are those of
// the runs `top`.
struct subtree_tasks_t {
  int32_t ntask = 0;
  std::vector<int32_t> task;   // (ncols + 1): task of column j
  std::vector<int64_t> first;  // (ntask + 2): columns of task t at cols[first[t] .. first[t+1]-1], ascending
  std::vector<int32_t> cols;
};
subtree_tasks_t subtree_tasks(const factor_t& f, int32_t ncols, int32_t limit, const std::vector<column_run>& top);

// Steps 0..chunks.size()-1 one after the other on a team of nt threads,
// step s in chunks[s] pieces work(s, c), c = 0..chunks[s]-1, that the
// threads take as they come. A step begins when every piece of the one
// before is done: a thread held up elsewhere delays only a piece it holds,
// not every step as a barrier would. Called outside a parallel region.
// A piece that throws counts as done; the first exception is rethrown
// after the team.
template <class Work>
void team_steps(int nt, const std::vector<int64_t>& chunks, Work&& work) {
  const size_t ns = chunks.size();
  std::vector<std::atomic<int64_t>> next(ns), done(ns);
  std::exception_ptr failed;
#pragma omp parallel num_threads(nt)
  for (size_t s = 0; s < ns; ++s) {
    if (s > 0)
      for (int spins = 0; done[s - 1].load(std::memory_order_acquire) < chunks[s - 1];)
        if (++spins > 200) std::this_thread::yield();
    for (int64_t c; (c = next[s].fetch_add(1, std::memory_order_relaxed)) < chunks[s];) {
      try {
        work(s, c);
      } catch (...) {
#pragma omp critical(team_steps_failed)
        if (!failed) failed = std::current_exception();
      }
      done[s].fetch_add(1, std::memory_order_release);
    }
  }
  if (failed) std::rethrow_exception(failed);
}

// X = L^-1 X in place for the nrhs columns of X (column k at x + k ld, row j
// at index j - 1), L the factor's columns 1..n (diagonal f.dia): column j
// divided by its diagonal, then its multiples subtracted from the rows below
// it (rows beyond n, the border, included). Each element's updates come in
// the order of the columns, at any thread count.
void forward_columns(const factor_t& f, int32_t n, double* x, int64_t ld, int32_t nrhs);

// x(1..nrow) = the solution of L' x = b, L the factor's columns
// 1..nrow, b(j) the entry of column j in row border = nrow + 1 (0 when the
// column has none); x(j) at x[j - 1]. Column j from the last: its entries
// above the border times x at their rows subtracted from b(j), divided by
// the diagonal; the columns of a subtree by one thread, their sum in one dot
// product as in a solve column by column, those of a wide run by the team,
// their sum over fixed chunks of rows added in chunk order (the same at any
// thread count).
void back_columns(const factor_t& f, int32_t nrow, double* x);

}  // namespace tvn::trisolve_detail
