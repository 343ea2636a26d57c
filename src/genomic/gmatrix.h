// The genomic relationship matrix G of the genotyped animals: the marker
// counts read and checked, their centring, G = M M'/d and its modified,
// blended and APY forms, its inverses (full, Woodbury, eigenvectors, APY)
// and the files of the dense genotyped-block matrices. Part of the
// interface of genomic (genomic/genomic.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvn_array.h"
#include "mme/mme.h"

namespace tvn {

// ------------------------------------------------------------ dense block files
// A count of written elements in the reports of the files: right-aligned
// in 12 columns, wider when it needs more.
std::string x22_count(int64_t n);
// File name of write_x22: the stem of the matrix name ("g" "GRM", "a3"
// "A33", "a" "A22", "h" "H22", "p" "APY", "q" "GPY", else "X22"), "Inv"
// for namelen 6, then ".BIN" or ".dat".
std::string x22_filename(std::string_view name, int namelen, bool binary);
// Writes the upper triangle of x (copied from its lower triangle first),
// column by column, leaving out elements below hhinverse.zero_h22 in
// absolute value: binary records (i, j, x[, jeqkk(j), jeqkk(i)]) or text
// lines (i j x, or j i x jeqkk(j) jeqkk(i) with the animal numbers, which
// come when singlestep.jeqkk is allocated). nnz: elements written; fname:
// the file written.
void write_x22(Mat<double>& x, int namelen, std::string_view name, bool binary, int64_t& nnz,
               std::string& fname);
// As write_x22 under the six-letter name itself ("GRMraw", "GRMmod").
void write_xx22(Mat<double>& x, int namelen, std::string_view name, bool binary, int64_t& nnz,
                std::string& fname);
// Replaces the lower triangle of the positive definite x by that of its
// inverse (the upper triangle is left as it was); logdet: log determinant
// of x. A matrix that is not positive definite stops the run.
void invrt_x22(Mat<double>& x, int namelen, std::string_view name, double& logdet);
// The lower Cholesky factor of a (order n, column-major, leading dimension
// n) in place; a pivot (squared) within 16 n roundings of its diagonal
// element, or a failed factorisation (then with LAPACK's report under
// label), stops the run naming the matrix (what: 'g' G, else A22; core:
// its APY core block), why it may be singular and what to set.
void potrf_checked(double* a, int32_t n, char what, bool core, std::string_view label);
// Copies the lower triangle of a square matrix into its upper triangle, or
// the upper into the lower.
void mirror_lower(Mat<double>& x);
void mirror_upper(Mat<double>& x);

// ------------------------------------------------------------ marker input
// Fills mems.xmm2 (or mems.xcnt2, get_xmm2) from the marker-count file
// filenames.hmmarkerfile (text, 1-byte or 4-byte real binary by its
// extension); outside the H-inverse run it centres and scales the counts
// too.
void get_markmatrix();
// The whole marker file into mems.xmm2 as read (open_mark69, get_xmm2 with
// its check); a number of markers not given stops the run.
void read_markers();
// Opens the marker file in the form recorded in mems.how_read69 (and
// returned in form); check: a missing file stops the run. hdf5: the HDF5
// form was found (nothing is then opened).
void open_mark69(std::string& form, bool check, bool& hdf5);
// Closes the marker file.
void close_mark69();
// The record buffer of the form in mems.how_read69.
void alloc_tvec4();
// One pass over the open marker file: every record is read and checked
// (its length, its counts, the order of the IDs where the run needs it,
// their number against singlestep.nanim22); then back to the first record.
void check_marks(const std::string& form);
// Allocates mems.xmm2 and reads the open marker file into it (check: first
// check_marks); closes the file. Checked counts that are all whole numbers
// go to mems.xcnt2 instead, a byte each, when g22_parts_from_counts().
void get_xmm2(bool check);
// The running number of the animal with this ID in the list the run
// searches (-1 when the list is empty); an ID not in it stops the run.
void find_geno(int32_t id, int32_t& animal);
// Position (from 1) of id in the ascending ids, 0 when it is not there.
int32_t lookup_geno(std::span<const int32_t> ids, int32_t id);
// The stop of an ID outside the list searched.
[[noreturn]] void nofind_geno(int32_t id, int32_t first, int32_t last);
// HDF5 input and output of the marker matrix: not available, they stop.
[[noreturn]] void readm2frohdf5();
[[noreturn]] void writem2tohdf5();

// ------------------------------------------------------------ centring
// Centres mems.xmm2 in place for the H-inverse runs by hhinverse.how_center
// ("FREQ", "HALF", "BASE", "FIXP", "NONE") and hhinverse.how_grm
// ("VRADEN1", "YANG"), or with the counts in mems.xcnt2 sets their centred
// values in mems.xcnt2_tab; leaves the denominator d of G in
// hhinverse.ss_denom.
void center_marks();
// The centring of the other runs ("FREQ", "HALF", "NONE"): keeps the
// frequencies in hhinverse.fvec and leaves 1/d in hhinverse.ss_denom when
// it is negative on entry.
void center_xmm2();
// Base-population allele frequencies from the uncentred mems.xmm2 and
// A22-inverse (from hhinverse.a22inv, or hhinverse.a22 inverted in place),
// written to "BaseFreq.dat"; freq: one per marker.
void mcpeek(Vec<double>& freq);

// Kernel: centres every column j of the allele counts m by 2 p(j) (counts
// rounded to 0, 1, 2 first; YANG: divided by sqrt(2pq), which must exceed
// min_2pq) and returns sum 2pq (VanRaden) or the number of columns (YANG);
// observed: p(j) is set first to the frequency in column j (its sum / 2n).
// A count that rounds outside 0 to 2 stops the run.
double center_columns(Mat<double>& m, Vec<double>& p, bool observed, bool yang, double min_2pq);
// Kernel: the same centring for the whole-number counts m (0, 1, 2) left as
// they are: tab (3 x columns) receives the centred value of count c of
// column j at 3 j + c, the same numbers center_columns writes.
double center_counts(const Mat<uint8_t>& m, Vec<double>& p, bool observed, bool yang, double min_2pq,
                     std::vector<double>& tab);

// ------------------------------------------------------------ G
// Raw G = M M'/d from mems.xmm2 or mems.xcnt2 (centred here), once per
// run: in full in hhinverse.g22 with its means, or in the APY parts g22core
// and g22diag.
void calc_g22();
// The H-inverse run needs the markers for G's APY parts alone: the add-on
// file of the G-inverse's parts (a22inv_left_to_reader), or "MISZTA2",
// "MISZTA3" with A22 by Colleau's method (in its APY parts too; not with
// the base frequencies of the centring, which read M); no means of G, no
// scaling to A22, no check of H22, no diagonal of H, no metafounders. The
// counts may then be held as bytes (mems.xcnt2). The other forms keep M
// in doubles.
bool g22_parts_from_counts();
// hhinverse.g22 (full) or g22core and g22diag (the APY parts).
void alloc_g22(bool full);
// The same for hhinverse.a22, a22core and a22diag.
void alloc_a22(bool full);
// Means and extremes of the symmetric x of order n = singlestep.nanim22
// (its upper triangle is set from the lower): all elements, off-diagonal,
// diagonal. One animal has no off-diagonal mean: the run stops.
void means_x22(std::string_view name, double& mean_all, double& mean_off, double& mean_diag,
               double& min_off, double& max_off, double& min_diag, double& max_diag,
               Mat<double>& x);
// The sums of means_x22 for x of order n: off, the off-diagonal elements
// of the lower triangle, each column's rows summed downwards into a sum of
// the column, the columns' sums then added in order; dia, the diagonal in
// order; the extremes of both.
struct x22_sums_t {
  double off = 0, dia = 0;
  double min_off = 999999, max_off = -999999, min_diag = 999999, max_diag = -999999;
};
// The sums from the columns' sums soff and the diagonal diag (n each, in
// order) and the off-diagonal extremes lo, hi.
x22_sums_t x22_sums_of(const std::vector<double>& soff, const std::vector<double>& diag, double lo, double hi);
// The outputs of means_x22 from the sums of x (order n >= 1) and its
// leading corner (k x k, k = min(n, 15), column-major): with details the
// corner and the sums listed; one animal stops the run.
void x22_means(std::string_view name, int64_t n, const std::vector<double>& corner, const x22_sums_t& s,
               double& mean_all, double& mean_off, double& mean_diag, double& min_off, double& max_off,
               double& min_diag, double& max_diag);
// Splits the full G ("G") or A22 ("A") into its APY parts and releases it;
// with details the line of the non-core triangle given up (apy_transfer_line).
void pull_apyparts(std::string_view name, bool flag);
// The details line of the non-core triangle that the APY parts leave out:
// nz its elements other than zero (diagonal included), sq the sum of their
// squares, column by column, each column's rows downwards.
void apy_transfer_line(int64_t nz, double sq);
// alpha and beta of beta G + alpha J from the codes -9, -19, -29 of
// hhinverse.halpha and the means of A22 and G; a negative alpha is set to 0
// unless hhinverse.keep_alpha.
void calc_halpha();
// Statistics of G_nn - G_nc G_cc^-1 G_cn of the APY non-core animals of the
// full G (both triangles), with the listing of its diagonal.
void nnz_noncore(const Mat<double>& g);
// The file of output channel 117: the diagonal of the APY non-core
// conditional matrix, and the listing of the metafounder estimation.
inline constexpr const char* listing117_file = "GenomicListing117.dat";

// Kernels: the lower triangle of g (n x n) = f m m' for m of n rows;
// core (nc x n) = f m_c m' (core block with both triangles, then the core
// by non-core block) and diag(k) = f m_k m_k' for the non-core rows
// k = nc+1..n. Tiles of fixed size on the threads of the run, BLAS in one
// thread each: the results do not depend on the thread count.
void form_g22(const Mat<double>& m, double f, Mat<double>& g);
void form_g22_apy(const Mat<double>& m, int32_t nc, double f, Mat<double>& core,
                  Vec<double>& diag);
// Kernel: the parts of form_g22_apy from the counts m (n x markers, bytes
// 0, 1, 2) and their centred values tab (3 x markers, center_counts),
// without the centred matrix: blocks of markers centred into a buffer of
// doubles and added up in a fixed order (the core rows), the non-core
// diagonal summed over the markers in order as by form_g22_apy.
void form_g22_apy_counts(const Mat<uint8_t>& m, const std::vector<double>& tab, int32_t nc, double f,
                         Mat<double>& core, Vec<double>& diag);
// Kernel: the lower triangle of c (n x n, leading dimension ldc) = f a a'
// (trans false: a of n rows and k columns) or f a' a (trans true: a of k
// rows and n columns), leading dimension lda, plus beta c; in the tiles of
// form_g22.
void syrk_tiled(bool trans, int64_t n, int64_t k, double f, const double* a, int64_t lda, double* c,
                int64_t ldc, double beta = 0.0);
// Kernel: c (m x n) = f op(a) op(b) + beta c, op(a) of m rows and k
// columns (a' when transa), op(b) of k rows and n columns; tiles of c of a
// size set by m and n on the threads of the run, BLAS in one thread each.
void gemm_tiled(bool transa, bool transb, int64_t m, int64_t n, int64_t k, double f, const double* a,
                int64_t lda, const double* b, int64_t ldb, double beta, double* c, int64_t ldc);
// Kernels: the Cholesky factor of the lower triangle of a (n x n, leading
// dimension lda) in place, by panels of fixed width (the panel's solve and
// the trailing update tiled on the team), returning dpotrf's info; and from
// such a factor the lower triangle of the inverse, L^-T by row tiles and
// then L^-T L^-1 by tiles (a work matrix of n x n; the strict upper
// triangle of a is left as it was). The same bits for any thread count.
int potrf_tiled(int64_t n, double* a, int64_t lda);
void potri_tiled(int64_t n, double* a, int64_t lda);
// Kernel: b (m x n) <- f b (l')^-1 for the lower triangular l of order n;
// blocks of rows of fixed size on the threads, BLAS in one thread each.
void trsm_rows_tiled(int64_t m, int64_t n, double f, const double* l, int64_t ldl, double* b, int64_t ldb);
// Kernel: y = f op(a) x for a of m rows and n columns (leading dimension
// lda), op(a) = a' when trans; tiles of fixed size of the result on the
// threads of the run, BLAS in one thread each.
void gemv_tiled(bool trans, int64_t m, int64_t n, double f, const double* a, int64_t lda,
                const double* x, double* y);

// ------------------------------------------------------------ inverses of G
// G-inverse by the Woodbury identity, without forming G, into the lower
// triangle of hhinverse.g22 (hhinverse.apy_form "WOODBUR"): the epsilon form
// (beta/d) M M' + epsilon I for lambda 1 and alpha 0, with its log
// determinant in logdet; or the form blended with A22,
// (1 - lambda) A22 + lambda (beta/d) M M' + lambda alpha J for epsilon 0,
// with A22-inverse from hhinverse.a22 (Colleau, inverted in place) or the
// Schur complement, optionally of reduced rank (hhinverse.wood_eigpc > 0:
// the leading eigenvectors of the inner matrix, kept in "Wood_Evals.dat"
// and "Wood_Evecs.BIN" for later runs on the same matrix). Centres
// mems.xmm2 and frees it; leaves 1/d in hhinverse.ss_denom. name: the
// matrix name in the labels. Nothing for no genotyped animal.
void g22inv_wood(int namelen, std::string_view name, double& logdet);
// The stops of alpha in a form that takes none: the Woodbury form with
// lambda 1 and epsilon above 0, and alpha after the blend with A22
// ("POSTLAMBDA" of "HinvOverride"); each says what to change.
[[noreturn]] void refuse_wood_alpha();
[[noreturn]] void refuse_postlambda_alpha();
// Eigen-decomposition of the symmetric x of order m (lower triangle; the
// inner matrix of the reduced-rank Woodbury form), reused from
// "Wood_Evals.dat" and "Wood_Evecs.BIN" when they were made from a matrix
// of the same elements: q receives the number of leading eigenvectors
// reaching hhinverse.wood_eigpc per cent of the trace, and x becomes zero
// but for its last q columns, the kept eigenvectors each scaled by
// 1/sqrt(1 + eigenvalue).
void eigdec_mpm(Mat<double>& x, int32_t m, int32_t& q, int namelen, std::string_view name);
// The eigen-decomposition files of the Woodbury form.
inline constexpr const char* wood_evals_file = "Wood_Evals.dat";
inline constexpr const char* wood_evecs_file = "Wood_Evecs.BIN";
inline constexpr const char* tmatrix_file = "Tmatrix.BIN";

// All eigenvalues of the symmetric x of order singlestep.nanim22 (lower
// triangle; destroyed): rank, log determinant, extremes, condition number,
// hhinverse.n95/n98/n99, the table "GRMEig.dat" (name "g22") or
// "H^22Eig.dat" ("h22"), the eigenvectors ("EIGVECS": "GRMEVecs.BIN" or
// ".dat") and, with hhinverse.g22inv_out, the (generalised) inverse from
// the eigenvectors in the lower triangle of x, written as the G-inverse.
// In an APY form the rank alone (eigenvalues above numbers.zero).
void eigdec_x22(Mat<double>& x, int namelen, std::string_view name, int32_t& rank, double& logdet,
                double& emax, double& emin);

// The APY core: marks singlestep.nanim33 genotyped animals with type 3 in
// singlestep.itvec by hhinverse.apy_core ("PEDFI" the pedigree's marks,
// "FIRST", "RANDM", "PROGY"), the size from hhinverse.apy_prop when it is
// positive.
void set_apycore();
// Replaces the APY parts of G (name "g...": g22core, g22diag) or A22
// ("a...": a22core, a22diag) by those of the APY inverse; logdet 0. Builds
// (and writes when asked) the APY approximation first when
// hhinverse.g22_out / a22_out or check_h22 ask for it.
void invrt_g22apy(int namelen, std::string_view name, double& logdet);
// Kernel: the APY inverse in place of the parts (core: nc x n, the core
// block then the core by non-core block; diag: nc+1..n, the non-core
// diagonal). tag names the failures; a conditional variance not above a
// small tolerance relative to its diagonal stops the run naming the animal.
// logdet: the log determinant of the matrix inverted, log det Gcc + sum of
// the log conditional variances m_j of the non-core animals. Gcc^-1 Gcn is
// formed in blocks of non-core columns of at most w_elements numbers (one
// block, the fewest roundings, when it holds them all).
void gapy_parts(Mat<double>& core, Vec<double>& diag, std::string_view tag, double* logdet = nullptr,
                int64_t w_elements = int64_t{1} << 28);
// Kernel: the n x n matrix whose inverse is the APY inverse of the parts
// (from full when it is allocated, else from core and diag) into x.
void gapy_matrix(const Mat<double>& full, const Mat<double>& core, const Vec<double>& diag,
                 std::string_view tag, Mat<double>& x);
// Writes the part-stored matrix (core, diag) to "GPYInv", "APYInv" or
// "XPYInv" (name "g", "a", else) ".BIN" or ".dat": entries (i, j, value[,
// animal of i, animal of j]) of the core block, the core by non-core block
// and the non-core diagonal, exact zeros left out; nnz: the count of
// positions of the part-stored form, zeros included; fname: the file.
void write_g22apy(const Mat<double>& core, const Vec<double>& diag, int namelen, std::string_view name,
                  bool binary, int64_t& nnz, std::string& fname);

// The GRM-only run: G from the marker file alone, its eigenvalues, G and/or
// its inverse ("FULLINV", "WOODBUR", "MISZTAL") in their files, a section
// of "SumPedigree.out"; ends the run.
[[noreturn]] void get_grmonly();

}  // namespace tvn
