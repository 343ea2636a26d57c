// Relationship-matrix inverses: the row-linked store, inbreeding, the
// inverse builders, their files and in-core copies, and the driver.
//
// In a run: relationship inverses `gen_inverses` (relinv, `relinv/relinv.h`).
// Writes the records `nnrminverse`, `geninverse`, `linked_list`, `hhinverse`,
// `zrematrx`, `pedigreelist`, `geneticgroups`. Reads `levels`, `model`. Files
// written: "nrminvers<k>.bin", "inbreed.bin", lines of "SumPedigree.out".
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/recfile.h"

namespace tvn {

struct linked_list_t;

// ------------------------------------------------------- row-linked store
// Each routine works on the store it is given; the run's relationship
// inverses are built in the record linked_list (common/linked_list.h).

// Allocates store l for nrows rows and capacity elements, values kept when
// with_values; heads and links cleared, nothing in use.
void alloc_lnklst(linked_list_t& l, int32_t nrows, int64_t capacity, bool with_values);
// Enters the n pairs (icol(k), val(k)) into row irow, columns strictly
// ascending. add: values added (existing column) or stored (new element);
// otherwise only the pattern is built. error: the store overflowed and the
// remaining pairs were not entered (the message is left in the buffer).
void lnkzhz(linked_list_t& l, int32_t irow, int32_t n, const int32_t* icol, const double* val,
            bool add, bool& error);
// As lnkzhz in add mode, but an overflow stops the run with its message.
void lnkzhz_add(linked_list_t& l, int32_t irow, int32_t n, const int32_t* icol,
                const double* val);
// The progress line of store l for slot s, taken while row irow was entered.
void lnk_progress(const linked_list_t& l, int64_t s, int32_t irow);
// Fills the empty store l (values kept) with nrows rows laid out one after
// another: row r in slots start[r-1]+1..start[r], each chained in slot
// order; row(r, cols, vals) writes its columns (ascending) and values. Runs
// on the team, one row per call; an overflow stops the run.
void fill_lnklst_rows(linked_list_t& l, int32_t nrows, const std::vector<int64_t>& start,
                      const std::function<void(int32_t, int32_t*, double*)>& row);
// Turns the filled store of nrows rows into contiguous rows, in place: row i
// in slots ifirst(i)..ifirst(i+1)-1, columns ascending.
void compress_lnklst(linked_list_t& l, int32_t nrows);
// Frees the four arrays of the store.
void free_lnklst(linked_list_t& l);

// ------------------------------------------------------- inbreeding
// Tier's algorithm: d_i in nnrminverse.nrmdiag, F_i in nnrminverse.inbreed(., p).
void inbreed_bruce(int32_t p, int32_t n);
// Meuwissen and Luo's algorithm, same results.
void inbreed_meuwissen(int32_t p, int32_t n, bool& done);
// Runs compute, a computation of the inbreeding coefficients of pedigree p
// (n animals) from pedigreelist, with the phantom genetic groups of the
// pedigree as unknown parents, as its relationship inverse takes them; for
// a pedigree without phantom groups, with the pedigree as it stands.
void inbreeding_as_inverse(int32_t p, int32_t n, const std::function<void()>& compute);
// Summary of the inbreeding coefficients of pedigree p on "SumPedigree.out".
void inbr_summry(int32_t p, int32_t kk, int32_t n, bool predefined);

// ------------------------------------------------------- builders
// The inverse of the relationship matrix of effect kk by Henderson's rules.
// With phantom genetic groups in its pedigree (the animals without parents
// of the "NRM" effect that carries them, geneticgroups.gkrand), the groups
// are phantom parents: unknown parents for the inbreeding and the
// Mendelian-sampling variances, no term of their own, and the terms of
// their offspring in their rows (the inverse of Quaas's augmented form).
void nrm_inverse(int32_t kk, int unit);
void pseudo_fix(int32_t kk, int unit, int32_t n, int32_t p);
void animal_nrm_alt(int32_t p, int32_t kk, int32_t n);
void nrm_invsire(int32_t kk, int unit);
// sex-linked relationship matrix
void check_sexcode(int32_t p, int32_t n);
void find_sexcodes(int32_t p, int32_t n);
void inbreed_xxlink(int32_t p, int32_t n);
void animal_xlink(int32_t p, int32_t n);

// ------------------------------------------------------- files, in-core copies
// File name of relationship matrix iped: filenames.nrmfile with its 10th
// character replaced by the digit of iped.
std::string nrm_filename(int32_t iped);
void write_nrm(int unit, int32_t ieff, int32_t nanim, int32_t iped);
// May the existing file of matrix iped be reused for effect ieff? Prints
// why not; leaves the file's element count and log determinant in
// nnrminverse.nnrm and nnrminverse.detl.
void check_nrmhead(bool& match, int32_t iped, int32_t ieff);
// Opens the file of effect ieff (iped < 1: its own relationship matrix) on
// the caller's reader r (unit 44) and reads its header; r then stands at the
// first element record (skipdiag) or at the diagonal record. The caller reads
// the elements; r closes the file when closed or gone.
void open_nrm44(RecReader& r, int32_t ieff, int32_t& iped, int32_t& nnrm, double& detl,
                bool skipdiag);
void alloc_nrmcore(int32_t npeds, int32_t nanmax);
void read_nrmcore(int32_t ieff, int32_t iped, int32_t nanim);

// Fingerprint of everything the relationship inverse of random effect ieff
// depends on: the pedigree content of its animals, the covariance structure,
// the source of the inbreeding coefficients, the dosage factor, the levels
// treated as fixed and the sire-model flags. Stored after the header fields
// of record 1 of its file; a file is reused only when it matches.
uint64_t nrm_fingerprint(int32_t ieff);
// Fingerprint of the inbreeding coefficients of all pedigrees as written to
// "inbreed.bin" (after the fields of its record 1), for its readers: the
// content of every pedigree and the source of its coefficients, taken from
// the covariance code of the first effect on it as it stands before the
// driver relabels sex-linked effects "NRM".
uint64_t inbreed_fingerprint();
// "inbreed.bin": its first record ends with the checksum of the records
// after it, at this offset from the start of the file.
uint64_t inbreed_checksum_offset(int32_t npeds);
// Is the file of inbreeding coefficients whole: every record framed, the
// checksum of its contents matching? Otherwise false, with the reason; when
// whole, fingerprint receives the one it carries.
bool inbreed_file_whole(const std::string& name, uint64_t& fingerprint, std::string& why);
// May the file of inbreeding coefficients be used? It must be whole and
// carry the fingerprint; otherwise false, with the reason.
bool inbreed_file_sound(const std::string& name, uint64_t fingerprint, std::string& why);

// The fingerprint of the animals of a dense G-inverse by row: the ID
// codes in row order, as its codes file lists them. "FullGRMInv.BIN"
// carries it after the fields of its record 1.
uint64_t codes_fingerprint(const int32_t* ids, int64_t n);

// ------------------------------------------------------- driver
void gen_inverses();
// Whether the inverse of random effect k follows the sex-linked rules: a
// term of the effect is declared "SEX". Its structure code reads "NRM" once
// the inverses are set up, but its inverse is not that of the autosomal
// rules, so the routines that work from the pedigree instead of the stored
// elements (u'A^-1 u from the parents, A x by two sweeps) ask here.
bool sexlinked_effect(int32_t k);
// The number of distinct elements of the inverse of pedigree iped under the
// structure code (nnrminverse.nnrm), counted in parallel over the animals,
// and the capacity of the linked store that holds them; a count above the
// run's limit stops the run.
void nnrm_count(std::string_view code, int32_t nanim, int32_t iped, int32_t& capacity);

// ------------------------------------------------------- general-inverse files
// The general-inverse files open for one reader: unit 45 (the file being
// read), unit 46 (the dense block beside a ".BIN" file) and unit 145
// ("FullGRMInv.BIN", open after its header between the check and the
// loading). Each phase that reads them owns one; its files close when it
// goes, also when a stop ends the phase.
struct GinFiles {
  struct Unit45 {
    bool open = false;
    bool binary = false;
    std::string name;
    std::ifstream text;
    RecReader rec;
    int64_t count = 0;  // elements read
    int64_t line = 1;   // text lines read (the header is line 1)
  } u45;
  struct Unit46 {
    RecReader rec;
    int32_t rows = 0;
  } u46;
  RecReader grm145;
};

// Opens the general-inverse file of random effect ieff for reading (unit 45
// of f: name.gin, else name.BIN, else in --s2step runs "Hinverse-Delta.BIN"),
// positioned at its first element; opens the dense block name.BIN22 (unit 46)
// beside a ".BIN" file. detl receives the log determinant of the inverse as
// the header gives it. The first opening of an effect's text file applies its
// header keywords (DENSE, METAF, HLAMB). Any failure stops the run.
void open_gin45(GinFiles& f, int32_t ieff, double& detl, std::string_view mode);
// Next element (first = column, second = row) of the file on unit 45; false
// at its end. A damaged or truncated record stops the run naming the file.
bool gin45_next(GinFiles& f, int32_t& first, int32_t& second, double& value);
// Elements read from unit 45 since it was opened.
int64_t gin45_count(const GinFiles& f);
void close_gin45(GinFiles& f);
// Row record p of the dense block on unit 46 into row (its leading count
// values); a missing or short record stops the run naming the file.
void gin46_row(GinFiles& f, std::vector<double>& row, int32_t count);
void close_gin46(GinFiles& f);
// The rows of "FullGRMInv.BIN" from r, positioned after its header (opened
// here and its header skipped when r is closed): row i holds the elements
// (i, i) .. (nlev, i) of the lower triangle, given to take(i, values,
// count). A missing or short row stops the run naming the file; r is
// closed at the end.
void full_grm_rows(RecReader& r, int32_t nlev,
                   const std::function<void(int32_t row, const double* values, size_t count)>& take);

// ------------------------------------------------------- genotyped animals, metafounders
// Counts of the animal types, block sizes and their report.
void count_genos();
// Inbreeding with metafounders: nnrminverse.nrmdiag = Mendelian-sampling
// variances, nnrminverse.inbreed(., iped) = coefficients.
void inbreed_legarra(int32_t iped, int32_t nanim, bool& done);
// The upper triangle of the n x n metafounder matrix Gamma, row by row,
// from the text file `file` (line breaks free) into tri, read whole: its
// n(n+1)/2 numbers and after them nothing but, on a line of its own, the
// line of settings that "MFGammaNew.dat" ends with (two whole numbers, a
// number and "glsqu" or "emalg"). False with fault (the line and the value
// in words) for a file that cannot be opened, a value that is not a number,
// too few values or any other value after them.
bool read_gamma_text(const std::string& file, int32_t n, std::vector<double>& tri, std::string& fault);

namespace relinv {
// Stops the run when an ancestor in pedigree p (animals 1..n) is numbered
// after its descendant: every pass over the pedigree in order relies on it.
void check_parent_order(int32_t p, int32_t n, bool with_granddam);
}  // namespace relinv

}  // namespace tvn
