// Sparse Cholesky factorisation of a symmetric positive definite matrix by
// CHOLMOD: P A P' = L L' (supernodal, or simplicial turned into L L'), the
// fill-reducing ordering P of its own. The matrix comes as its upper
// triangle in one-based compressed rows, which is its lower triangle by
// columns, as CHOLMOD takes it.
//
// Solves write the solutions over the right-hand sides. A block of
// right-hand sides is solved in panels of a fixed number of columns on the
// threads of the run, CHOLMOD and BLAS in one thread each, so that the
// solutions do not depend on the thread count. A failed step stops the run
// naming the matrix, the step and CHOLMOD's status.
//
// Two shared kernels live in common: `common/sparse_rows.h` (one-based
// compressed rows, `csr_view`; `csr_mult` and the symmetric product from one
// triangle `symcsr_plan`, parallel over rows, each element summed by one
// thread in a fixed order) and `common/sparse_chol.h` (`sparse_cholesky`, the
// CHOLMOD layer: analysis and factorisation of an upper triangle in compressed
// rows, solves and the forward substitution in place in fixed panels of
// columns on the team with CHOLMOD and BLAS in one thread each, the log
// determinant; a failed step stops naming CHOLMOD's status).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sparse_rows.h"

struct cholmod_factor_struct;
struct cholmod_common_struct;

namespace tvn {

class sparse_cholesky {
 public:
  // Columns of a panel of right-hand sides.
  static constexpr int64_t panel = 16;

  sparse_cholesky();
  ~sparse_cholesky();
  sparse_cholesky(sparse_cholesky&& o) noexcept;
  sparse_cholesky& operator=(sparse_cholesky&& o) noexcept;
  sparse_cholesky(const sparse_cholesky&) = delete;
  sparse_cholesky& operator=(const sparse_cholesky&) = delete;

  // Ordering and symbolic factorisation of the square matrix whose upper
  // triangle (every column >= its row) `upper` holds; what names the matrix
  // in messages. A factor held before is released first.
  void analyse(const csr_view& upper, std::string_view what);
  // Numerical factorisation of `upper`, of the pattern analysed. A matrix
  // that is not positive definite stops the run.
  void factorise(const csr_view& upper);
  // B <- A^-1 B for B of order() rows and nrhs columns, column-major with
  // leading dimension order().
  void solve(double* b, int64_t nrhs) const;
  // B <- L^-1 P B (forward substitution only), so that W = L^-1 P B gives
  // W'W = B' A^-1 B.
  void forward(double* b, int64_t nrhs) const;
  // log det A, from the diagonal of the factor.
  double logdet() const;
  // Frees the factor and CHOLMOD's memory.
  void release();

  bool analysed() const { return factor_ != nullptr; }
  bool factorised() const { return factorised_; }
  int32_t order() const { return n_; }
  // Non-zeros of L, and whether it is supernodal (0 before the analysis).
  int64_t factor_nnz() const;
  bool supernodal() const;
  // CHOLMOD's memory in bytes: the peak so far and what is in use now.
  int64_t memory_peak() const;
  int64_t memory_inuse() const;

 private:
  void panels(bool forward_only, double* b, int64_t nrhs) const;
  [[noreturn]] void fail(std::string_view step, int status) const;

  cholmod_common_struct* cc_ = nullptr;
  cholmod_factor_struct* factor_ = nullptr;
  bool factorised_ = false;
  int32_t n_ = 0;
  std::string what_;
};

}  // namespace tvn
