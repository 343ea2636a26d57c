// The imputation of the hybrid marker model: the blocks of the NRM inverse
// by animal type (A^11, A^12, A^21, A22^-1), the factor of A^11, and the
// products M1' A^11 M1 and A^21 (A^11)^-1 A^12 by one of four methods
// ("choles", "pardis", "imppcg", "imppcs"), kept in the files
// "M1A11M1imputed.BIN" and "A21A11A12imput.BIN" with a header that ties
// them to the run's counts, marker matrix and NRM inverse. A file of
// another run is recomputed; a damaged file stops the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/factor.h"
#include "common/sparse_rows.h"
#include "common/tvn_array.h"

namespace tvn {

// The blocks of the NRM inverse of effect ieff (pedigree iped) by animal
// type into mems: A^12 (kfirst, kvcol, zhza12; rows the non-genotyped
// running numbers), A^21 (kfirst2, kvcol2, zhza21), for "a22only" A22^-1
// from "A22Inv.dat" (kfirst3, kvcol3, zhza22; lower triangle), and, unless
// skip11 with "addin", A^11: its lower triangle by rows in linked_list
// (ifirst, ivcol, zhz; the diagonal last in each row), or for "choles"
// with mems.mam11_done false its Cholesky factor (hybrid_a11_factor()).
void split_nrm(int32_t ieff, int32_t iped, bool skip11);
void get_a12(int32_t ieff, int32_t iped, int32_t nanim);
void get_a21(int32_t ieff, int32_t iped, int32_t nanim);
void get_a222();

// A sparse Cholesky factor P A P' = L L' of A^11 in compressed factor
// storage (f.dia the diagonal of L, f.xspars its off-diagonals); perm:
// position -> row, invp: row -> position.
struct a11_factor_t {
  int32_t n = 0;
  factor_t f;
  Vec<int32_t> perm, invp;
  int64_t nrczhz = 0;  // stored elements of the pattern (the diagonal included)
  int64_t nofsub = 0;  // subscripts counted by the ordering
};
// The factor of the "choles" imputation made by split_nrm.
a11_factor_t& hybrid_a11_factor();
// Factorises the matrix whose lower triangle (columns <= row, ascending)
// low holds, ordered by AMD. An element without a place in the pattern, a
// pivot below tol and a factor beyond memory stop the run.
void chol_a11(const csr_view& low, double tol, a11_factor_t& c);

// The matrices of an imputation: A^11 (n1 x n1, lower triangle by rows, the
// diagonal last in each row), A^12 (n1 x n2), A^21 = (A^12)' (n2 x n1) and
// M2 (n2 x m, column-major, leading dimension n2).
// block: the right-hand sides per CHOLMOD solve of "pardis".
struct impute_blocks_t {
  csr_view a11, a12, a21;
  const double* m2 = nullptr;
  int32_t n1 = 0, n2 = 0, m = 0;
  int32_t block = 250;
};
// The work of an imputation: column solves, iterations of the iterative
// methods, the solves that did not converge within 1000 iterations with
// the largest relative residual |b - A^11 x| / |b| among them, and the
// seconds in the solves and in the dense products with M2'.
// "pardis" adds the widths of its blocks of markers and CHOLMOD's memory
// (peak, in use after the factorisation).
struct impute_stats_t {
  int64_t solves = 0, iterations = 0;
  int32_t nonconverged = 0;
  double worst = 0.0;
  double t_solve = 0.0, t_dense = 0.0;
  std::vector<int32_t> widths;
  int64_t peak_bytes = 0, inuse_bytes = 0;
};
// The matrices of the run's imputation: A^12, A^21 and M2 from mems and,
// when with_a11, A^11 from linked_list (not used by "choles").
impute_blocks_t impute_blocks_of_run(bool with_a11);
// The imputation by method ("choles", "pardis", "imppcg", "imppcs"): the
// lower triangle of xmm4 (m x m) = M1' A^11 M1 with M1 = -(A^11)^-1 A^12
// M2, and with xmm33 given, xmm33 (n2 x n2) = A^21 (A^11)^-1 A^12 in full.
// "choles" solves with the factor fac; c_conver, d_conver are the limits
// of the iterative methods. A zero right-hand side has the solution 0.
void impute_products(std::string_view method, const impute_blocks_t& B, const a11_factor_t* fac, double c_conver,
                     double d_conver, Mat<double>& xmm4, Mat<double>* xmm33, impute_stats_t& st);
// The iterative column solves: x = (A^11)^-1 b with the diagonal
// preconditioner dinv (1/a_ii), and x = -(A^11)^-1 b on As = S A^11 S
// (unit diagonal, lower triangle as a11) with s the diagonal of S (b
// destroyed). Return the iterations; converged tells whether the limits
// were met within 1000.
int32_t pcg_diag_a11(const csr_view& a11, const double* dinv, const double* b, double* x, double c_conver,
                     double d_conver, bool& converged);
int32_t pcg_ssor_a11(const csr_view& as, const double* s, double* b, double* x, double c_conver, double d_conver,
                     bool& converged);
// The diagonal check of M1' A^11 M1: every diagonal finite and not below
// -1e-8 times the largest; what names the source in the stop.
void check_xmm4_diagonal(const Mat<double>& xmm4, int32_t m, std::string_view what);

// The imputation of the run: "M1A11M1imputed.BIN" (and for "a22only"
// "A21A11A12imput.BIN") read when their headers match the run's N1, N2, m,
// marker matrix and NRM inverse, else computed by impute_m11 and written;
// the blocks of the NRM inverse left split for the equations.
void s5step_markers_tx();
void impute_m11();
// The four methods of impute_m11 on the run's matrices (mems, linked_list,
// the factor of split_nrm): M1' A^11 M1 into mems.xmm4 and, for "a22only",
// A^21 (A^11)^-1 A^12 into mems.xmm33; "pardis" (CHOLMOD in the place of
// the platform solver) also reports CHOLMOD's memory.
void impute_chol2(impute_stats_t& st);
void impute_pcg_diag(impute_stats_t& st);
void impute_pcg_ssor_priv(impute_stats_t& st);
void chol_a11_pardiso(int32_t krand, int32_t irano, impute_stats_t& st);
// The header of the imputation files: N1, N2, m and the digests of M2 and of
// the NRM inverse with the animal types.
struct impute_header_t {
  int32_t n1 = 0, n2 = 0, m = 0;
  uint64_t m2_digest = 0, nrm_digest = 0;
  bool operator==(const impute_header_t&) const = default;
};
impute_header_t impute_header_of_run(int32_t ieff);
// Writes the lower triangle of x (order n, column j from the diagonal down
// in record j + 1) after the header, whole (renamed when complete); reads
// it back: false, nothing read, when the file is missing or its header
// differs; a damaged file or a bad record stops.
void write_impute_file(const std::string& name, const impute_header_t& h, const Mat<double>& x, int32_t n);
bool read_impute_file(const std::string& name, const impute_header_t& h, Mat<double>& x, int32_t n);

}  // namespace tvn
