// The CHOLMOD layer: analysis, factorisation, solves in place, the log
// determinant and the release of a sparse Cholesky factor.
#include "common/sparse_chol.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/messages.h"

namespace tvn {

namespace {

using Long = SuiteSparse_long;

const char* status_text(int s) {
  switch (s) {
    case CHOLMOD_OK: return "ok";
    case CHOLMOD_NOT_INSTALLED: return "method not installed";
    case CHOLMOD_OUT_OF_MEMORY: return "out of memory";
    case CHOLMOD_TOO_LARGE: return "integer overflow";
    case CHOLMOD_INVALID: return "invalid input";
    case CHOLMOD_GPU_PROBLEM: return "GPU problem";
    case CHOLMOD_NOT_POSDEF: return "matrix not positive definite";
    case CHOLMOD_DSMALL: return "tiny diagonal of the factor";
    default: return "unknown status";
  }
}

void start_common(cholmod_common& c) {
  cholmod_l_start(&c);
  c.print = 0;          // the layer reports failures itself
  c.final_ll = true;    // a simplicial factor is turned into L L'
  // CHOLMOD ignores final_ll while final_asis is true, so both are set. logdet and the forward
  // substitution count on L L': with L D L' the stored diagonal would be D and doubling its logs
  // would be wrong.
  c.final_asis = false;
}

// A dense block that CHOLMOD reads or fills in place: n rows, ncol columns,
// leading dimension n.
cholmod_dense view_of(double* b, int64_t n, int64_t ncol) {
  // Only the header is built here. The numbers stay in b, which the caller owns, so the view must
  // never go to cholmod_l_free_dense.
  cholmod_dense d{};
  d.nrow = static_cast<size_t>(n);
  d.ncol = static_cast<size_t>(ncol);
  d.nzmax = static_cast<size_t>(n * ncol);
  d.d = static_cast<size_t>(n);
  d.x = b;
  d.z = nullptr;
  d.xtype = CHOLMOD_REAL;
  d.dtype = CHOLMOD_DOUBLE;
  return d;
}

// The matrix of upper (the lower triangle by columns, 0-based) as CHOLMOD
// takes it, with its values or as a pattern; null when out of memory.
cholmod_sparse* to_cholmod(const csr_view& upper, bool values, cholmod_common* c) {
  // The flags 1, 1, -1 declare sorted columns, packed storage and the lower triangle. Sorted is a
  // promise to CHOLMOD, so the columns of each row of upper must ascend. For example start {1,3,4}
  // and col {1,2,2} become p {0,2,3} and ix {0,1,1}: row 1 of the upper triangle is read as column
  // 0 of the lower one.
  const Long n = upper.rows, nz = upper.nnz();
  cholmod_sparse* a = cholmod_l_allocate_sparse(static_cast<size_t>(n), static_cast<size_t>(n),
                                                static_cast<size_t>(std::max<Long>(nz, 1)), 1, 1, -1,
                                                values ? CHOLMOD_REAL : CHOLMOD_PATTERN, c);
  if (!a) return nullptr;
  auto* p = static_cast<Long*>(a->p);
  auto* ix = static_cast<Long*>(a->i);
  for (Long j = 0; j <= n; ++j) p[j] = upper.start[j] - 1;
  for (Long k = 0; k < nz; ++k) ix[k] = upper.col[k] - 1;
  if (values) std::memcpy(a->x, upper.val, static_cast<size_t>(nz) * sizeof(double));
  return a;
}

}  // namespace

sparse_cholesky::sparse_cholesky() = default;

sparse_cholesky::~sparse_cholesky() { release(); }

sparse_cholesky::sparse_cholesky(sparse_cholesky&& o) noexcept { *this = std::move(o); }

// Releasing first means the swap hands o an empty state, so its destructor frees nothing twice.
// Without the self test, release would destroy the factor being assigned. what_ is not cleared by
// release, so o receives the old name.
sparse_cholesky& sparse_cholesky::operator=(sparse_cholesky&& o) noexcept {
  if (this != &o) {
    release();
    std::swap(cc_, o.cc_);
    std::swap(factor_, o.factor_);
    std::swap(factorised_, o.factorised_);
    std::swap(n_, o.n_);
    std::swap(what_, o.what_);
  }
  return *this;
}

void sparse_cholesky::fail(std::string_view step, int status) const {
  errl(1, ff("Sparse Cholesky factorisation (CHOLMOD) of ", what_, ": ", step, " failed"));
  errl(2, ff("... CHOLMOD status =", status, " (", status_text(status), ")"));
  int n = 2;
  // CHOLMOD leaves minor equal to n on success and otherwise sets it to the 0-based column that
  // failed: minor 4 is reported as pivot 5. The number counts in the fill-reducing order, not in
  // the caller's rows.
  if (factor_ && factor_->minor < factor_->n) {
    errl(++n, ff("... the matrix of order", n_, " is not positive definite: pivot",
                 static_cast<int64_t>(factor_->minor) + 1, " of the ordered matrix"));
  }
  write_errlines(1, n, true);
  throw tavrin_exit{1};  // not reached
}

void sparse_cholesky::analyse(const csr_view& upper, std::string_view what) {
  release();
  what_ = std::string(what);
  n_ = upper.rows;
  if (upper.rows != upper.cols) fail("the analysis (matrix not square)", CHOLMOD_INVALID);
  cc_ = new cholmod_common;
  start_common(*cc_);
  // the analysis needs the pattern only; factorise builds the matrix again
  const blas_one_thread one;
  const Long n = n_;
  cholmod_sparse* a = to_cholmod(upper, false, cc_);
  if (!a) fail("the analysis", cc_->status);
  const auto* p = static_cast<const Long*>(a->p);
  const auto* ix = static_cast<const Long*>(a->i);
  // Columns ascend within a row, so testing the first entry of each is enough; an empty row
  // passes. CHOLMOD would silently ignore an entry on the wrong side of the diagonal. Row 3
  // starting with column 2 gives ix 1 < j 2 and stops.
  for (Long j = 0; j < n; ++j)
    if (p[j] < p[j + 1] && ix[p[j]] < j) {
      cholmod_l_free_sparse(&a, cc_);
      errl(1, ff("Sparse Cholesky factorisation of ", what_, ": row", static_cast<int32_t>(j + 1), " holds column",
                 upper.col[upper.start[j] - 1], " below the diagonal"));
      errl(2, ff("... the matrix must be given as its upper triangle"));
      write_errlines(1, 2, true);
    }
  factor_ = cholmod_l_analyze(a, cc_);
  // Read before the matrix is freed, so that the status reported is that of the analysis.
  const int status = cc_->status;
  cholmod_l_free_sparse(&a, cc_);
  if (!factor_ || status < CHOLMOD_OK) fail("the analysis", status);
}

void sparse_cholesky::factorise(const csr_view& upper) {
  if (!factor_) stop_tag("sparse_cholesky: factorise before analyse");
  if (upper.rows != n_ || upper.cols != n_) fail("the factorisation (another order)", CHOLMOD_INVALID);
  const blas_one_thread one;
  cholmod_sparse* a = to_cholmod(upper, true, cc_);
  if (!a) fail("the factorisation", cc_->status);
  // Dropped before the numerical step, so a factor left half done by a failure cannot be used by
  // panels or logdet. The symbolic analysis is kept, and new values of the same pattern need no
  // new analyse.
  factorised_ = false;
  const int ok = cholmod_l_factorize(a, factor_, cc_);
  const int status = cc_->status;
  cholmod_l_free_sparse(&a, cc_);
  // CHOLMOD's errors are negative and its warnings positive. Not positive definite is a warning,
  // which the first two tests let through; minor below n catches it. A tiny diagonal alone is
  // accepted.
  if (!ok || status < CHOLMOD_OK || factor_->minor < factor_->n) fail("the factorisation", status);
  factorised_ = true;
}

void sparse_cholesky::panels(bool forward_only, double* b, int64_t nrhs) const {
  if (!factorised_) stop_tag("sparse_cholesky: solve before factorise");
  const int64_t n = n_;
  // An order of zero must return here, as per_thread below would be 0 and is a divisor.
  if (n == 0 || nrhs <= 0) return;
  // Rounded up: 40 right-hand sides make 3 panels, of 16, 16 and 8 columns.
  const int64_t np = (nrhs + panel - 1) / panel;
  // two blocks of a panel per thread (the solution or permuted block and
  // CHOLMOD's work block), at most a quarter of the memory available
  const int64_t per_thread = 2 * n * panel * static_cast<int64_t>(sizeof(double));
  const int64_t avail = available_memory();
  int64_t nt = std::min<int64_t>(omp_get_max_threads(), np);
  // With n of 1,000,000 a thread needs 256 MB, so 8 GB available allows 7 threads. At least one
  // thread runs however little is free, and an avail of zero or less sets no limit.
  if (avail > 0) nt = std::min(nt, std::max<int64_t>(1, avail / 4 / per_thread));
  int status = CHOLMOD_OK;
  cholmod_factor* L = factor_;
  // BLAS in one thread also when the team has one thread (a region that is
  // not active leaves the library its own threads)
  const blas_one_thread one;
#pragma omp parallel num_threads(static_cast<int>(nt))
  {
    // CHOLMOD writes its status and workspace into the common, so each thread has its own; the
    // factor L is shared and only read.
    cholmod_common c;
    start_common(c);
    // Null at first: solve2 allocates them for a thread's first panel and reuses them for its
    // later ones.
    cholmod_dense *t = nullptr, *y = nullptr, *e = nullptr;
#pragma omp for schedule(dynamic, 1)
    for (int64_t k = 0; k < np; ++k) {
      const int64_t j0 = k * panel, w = std::min(panel, nrhs - j0);
      double* bk = b + j0 * n;
      cholmod_dense bv = view_of(bk, n, w);
      bool ok = true;
      if (forward_only) {
        // t = P b, then b = L^-1 t written over b in place
        cholmod_dense* out = &bv;
        // bv already has the shape of the result, so CHOLMOD can fill it where it is. Had it
        // allocated another block, out would no longer point to bv and b would lack the solution,
        // which counts as a failure.
        ok = cholmod_l_solve2(CHOLMOD_P, L, &bv, nullptr, &t, nullptr, &y, &e, &c) &&
             cholmod_l_solve2(CHOLMOD_L, L, t, nullptr, &out, nullptr, &y, &e, &c) && out == &bv;
      } else {
        ok = cholmod_l_solve2(CHOLMOD_A, L, &bv, nullptr, &t, nullptr, &y, &e, &c);
        if (ok) std::memcpy(bk, t->x, static_cast<size_t>(n * w) * sizeof(double));
      }
      if (!ok || c.status != CHOLMOD_OK) {
#pragma omp critical(sparse_cholesky_status)
        // An exception must not leave a parallel region, so the status is only noted here and fail
        // is called after the team has ended. The other panels still run.
        status = c.status != CHOLMOD_OK ? c.status : CHOLMOD_INVALID;
      }
    }
    cholmod_l_free_dense(&t, &c);
    cholmod_l_free_dense(&y, &c);
    cholmod_l_free_dense(&e, &c);
    cholmod_l_finish(&c);
  }
  if (status != CHOLMOD_OK) fail(forward_only ? "the forward substitution" : "the solve", status);
}

void sparse_cholesky::solve(double* b, int64_t nrhs) const { panels(false, b, nrhs); }

void sparse_cholesky::forward(double* b, int64_t nrhs) const { panels(true, b, nrhs); }

double sparse_cholesky::logdet() const {
  if (!factorised_) stop_tag("sparse_cholesky: log determinant before factorise");
  const cholmod_factor* L = factor_;
  const auto* x = static_cast<const double*>(L->x);
  double s = 0;
  if (L->is_super) {
    const auto* super = static_cast<const Long*>(L->super);
    const auto* pi = static_cast<const Long*>(L->pi);
    const auto* px = static_cast<const Long*>(L->px);
    for (size_t k = 0; k < L->nsuper; ++k) {
      const Long k1 = super[k], k2 = super[k + 1], nsrow = pi[k + 1] - pi[k];
      // Supernode k is a dense column-major block of nsrow rows starting at px[k], so its diagonal
      // elements lie nsrow + 1 apart. With px 10, 3 columns and 5 rows they are at 10, 16 and 22.
      for (Long j = k1; j < k2; ++j) s += std::log(x[px[k] + (j - k1) * (nsrow + 1)]);
    }
  } else {
    const auto* p = static_cast<const Long*>(L->p);
    // In a simplicial L L' factor the diagonal is the first entry of each column.
    for (Long j = 0; j < static_cast<Long>(L->n); ++j) s += std::log(x[p[j]]);
  }
  // det A is the square of det L, and the ordering P does not change it.
  return 2 * s;
}

int64_t sparse_cholesky::factor_nnz() const {
  if (!factor_) return 0;
  const cholmod_factor* L = factor_;
  if (L->is_super) {
    const auto* super = static_cast<const Long*>(L->super);
    const auto* pi = static_cast<const Long*>(L->pi);
    int64_t s = 0;
    for (size_t k = 0; k < L->nsuper; ++k) {
      const int64_t nc = super[k + 1] - super[k], nr = pi[k + 1] - pi[k];
      // The block is stored as a full rectangle, but the part above the diagonal is not in L: 3
      // columns of 5 rows give 15 - 3 = 12, that is 5 + 4 + 3.
      s += nc * nr - nc * (nc - 1) / 2;
    }
    return s;
  }
  // nz can be null when a simplicial factor holds no column counts; the result is then 0.
  const auto* nz = static_cast<const Long*>(L->nz);
  int64_t s = 0;
  if (nz)
    for (size_t j = 0; j < L->n; ++j) s += nz[j];
  return s;
}

bool sparse_cholesky::supernodal() const { return factor_ && factor_->is_super; }

// memory_usage is CHOLMOD's peak. The commons of the solving threads are separate, so their work
// blocks are not counted here.
int64_t sparse_cholesky::memory_peak() const { return cc_ ? static_cast<int64_t>(cc_->memory_usage) : 0; }

int64_t sparse_cholesky::memory_inuse() const { return cc_ ? static_cast<int64_t>(cc_->memory_inuse) : 0; }

// The factor goes first, because freeing it needs the common it was made with. The pointers are
// reset, so a second call does nothing; what_ keeps its text.
void sparse_cholesky::release() {
  if (cc_) {
    if (factor_) cholmod_l_free_factor(&factor_, cc_);
    cholmod_l_finish(cc_);
    delete cc_;
  }
  cc_ = nullptr;
  factor_ = nullptr;
  factorised_ = false;
  n_ = 0;
}

}  // namespace tvn
