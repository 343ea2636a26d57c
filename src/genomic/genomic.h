// Genotypes, genomic relationships and the single-step H-inverse.
//
// The routines of the genomic stage work on the shared records hhinverse,
// singlestep (the genotyped-animal fields) and mems (the marker matrix
// xmm2); the kernels below them take their matrices as arguments.
//
// Dense genotyped-block matrices are Mat<double> of order
// singlestep.nanim22 (rows and columns in the order of the genotyped
// running numbers), the lower triangle the master copy. The marker matrix
// M = mems.xmm2 holds one row per genotyped animal and one column per
// marker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/tvn_array.h"

namespace tvn {

// ------------------------------------------------------------ the H-inverse run
// The run of "--hinv"; ends the run.
void hinverse();
// Stops the run when an animal of the pedigree list has the type code 9 (a
// phantom group has no row among the genotyped animals of G or A22): the
// H-inverse and the A22-only runs call it once the types are counted.
void refuse_group_types();

// ------------------------------------------------------------ running numbers
// singlestep.ieqkk of an animal outside the numbered groups.
inline constexpr int32_t ieqkk_none = -99999;
// Any APY form of the G-inverse ("MISZTAL", "MISZTA2".."MISZTA4").
inline bool is_apy_form(std::string_view form) { return form.substr(0, 6) == "MISZTA"; }

// singlestep.ieqkk for every animal of the pedigree list from its type
// singlestep.itvec: types 1 and 9 numbered together, types 2 and 3 as the
// genotyped animals 1..nanim22 (in the APY forms the core animals first,
// singlestep.nan22cor their count). nfit >= 1 (the start of the hybrid
// marker model, nfit equations per level) also sets the equation bounds
// mems.kkmrk0, kkmark, neqmark, kkpoly0, kkpoly with their listing.
void renumber_genos(int32_t nfit);

// ------------------------------------------------------------ dense block files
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
void write_x22(Mat<double>& x, int namelen, std::string_view name, bool binary, int32_t& nnz,
               std::string& fname);
// As write_x22 under the six-letter name itself ("GRMraw", "GRMmod").
void write_xx22(Mat<double>& x, int namelen, std::string_view name, bool binary, int32_t& nnz,
                std::string& fname);
// Replaces the lower triangle of the positive definite x by that of its
// inverse (the upper triangle is left as it was); logdet: log determinant
// of x. A matrix that is not positive definite stops the run.
void invrt_x22(Mat<double>& x, int namelen, std::string_view name, double& logdet);
// Copies the lower triangle of a square matrix into its upper triangle.
void mirror_lower(Mat<double>& x);

// ------------------------------------------------------------ marker input
// Fills mems.xmm2 from the marker-count file filenames.hmmarkerfile (text,
// 1-byte or 4-byte real binary by its extension); outside the H-inverse
// run it centres and scales the counts too.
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
// check_marks); closes the file.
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
// ("VRADEN1", "YANG"); leaves the denominator d of G in hhinverse.ss_denom.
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

// ------------------------------------------------------------ G
// Raw G = M M'/d from mems.xmm2 (centred here), once per run: in full in
// hhinverse.g22 with its means, or in the APY parts g22core and g22diag.
void calc_g22();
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
// Splits the full G ("G") or A22 ("A") into its APY parts and releases it.
void pull_apyparts(std::string_view name, bool flag);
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

}  // namespace tvn
