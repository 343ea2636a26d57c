// The invert-only run: one symmetric matrix, given element by element in a
// text file, inverted densely (LAPACK's Cholesky routines in full, packed or
// rectangular full packed storage, Gauss-Jordan pivoting on the largest
// diagonal, or an eigen-decomposition with an optional eigenvalue floor) or
// sparsely (ordering, symbolic and numeric factorisation, then the inverse
// within the pattern of the factor, the factor alone, or the diagonal of
// the inverse sampled by a Gibbs sampler). The result files are named after
// the matrix file. inverse_only (runmodes/runmodes.h) is the run.
//
// Every kernel takes the storage it works on as an argument; the forms
// without it work on the run's records (densemme, sparse, orders,
// linked_list, iinversion) and the matrix file on input unit 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/densemme.h"
#include "common/factor.h"
#include "common/iinversion.h"
#include "common/linked_list.h"
#include "common/tvn_array.h"
#include "runmodes/runmodes.h"

namespace tvn {

class LineReader;

// ------------------------------------------------------------ input file

// The first line of a matrix file, judged by its first 34 characters: a
// header when it begins with "#", when its first number is not a whole
// number of at least 1 (a log determinant), or when "HLAMBDA" begins in
// one of its columns 1 to 23; data otherwise; unreadable when it begins
// with neither "#" nor a number.
enum class first_line_t { header, data, unreadable };
first_line_t classify_first_line(std::string_view line);

// One element line: row and column index, value, line of the file.
struct matelem_t {
  int32_t i = 0;
  int32_t j = 0;
  double v = 0;
  int64_t line = 0;
};

// The element lines of the matrix file open on a line reader, from the
// first (the header line skipped): blank lines are passed over; a line
// that does not hold the row, the column and the value and nothing after
// them but a comment ("#"), or with an index below 1 or above n (when
// n > 0), stops the run naming the file, the line and what was found.
class MatrixLines {
 public:
  MatrixLines(LineReader& in, bool header, int32_t n = 0);
  // The next element (its value in e.v when values); false at the end of
  // the file.
  bool next(matelem_t& e, bool values);
  // Back to the first element line.
  void restart();
  // Stops the run: a position of row r (the larger index) is given twice;
  // the file is read again for the two lines that give it.
  [[noreturn]] void repeated_in_row(int32_t r);
  // Element lines read since the start, and in the longest reading before.
  int64_t count() const { return count_; }
  int64_t previous() const { return previous_; }
  const std::string& name() const;

 private:
  LineReader& in_;
  bool header_;
  int32_t n_;
  int64_t count_ = 0;
  int64_t previous_ = 0;
};

// ------------------------------------------------------------ result names

// Name of a result file: the matrix file's name with the suffix appended
// (".inv", ".diainv", ".det", ".eigs", ".new").
std::string inv_result_name(std::string_view input, std::string_view suffix);
// Name of a file beside the matrix file: its name up to and including the
// last "." of the file's own name (a leading "." of a hidden name does not
// count), followed by ext ("chlsky", "hdiags", "codes"); without such a
// "." the name, a "." and ext.
std::string inv_sibling_name(std::string_view input, std::string_view ext);
// Stops the run when a result file would be the matrix file itself.
void refuse_overwrite(const std::string& input, const std::string& result);

// ------------------------------------------------------------ dense path

// Reads the matrix, inverts it by iinversion.invmode and writes the
// results; returns.
void full_inverse(int32_t n, int64_t elements);
// Fills the storage of dm.how_factor (full "dpotrf"/"dsyevr": both
// triangles of dm.zhzfull; packed "dpptrf"/"direct": dm.zdense at ihmssf;
// RFP "dpftrf": dm.zdense at ijfprf) from the element lines; a position
// given twice stops the run naming both lines. fudge > 0 is added to every
// diagonal.
void get_fmatrix(densemme_t& dm, MatrixLines& in, int32_t n, double fudge);
// Cholesky factorisation and inverse by LAPACK in the storage of
// dm.how_factor (full: both triangles of the inverse); rank n, log
// determinant of the input matrix. A failure stops the run with the report
// of the LAPACK routine ("FACTOR" or "INVERT"); so does a pivot at rounding
// level of its diagonal element (a matrix singular to working precision),
// naming the row and pointing to mode "EIG".
void lapack_inverse(densemme_t& dm, int32_t n, int32_t& rank, double& logdet);
// The inverse in dm, its diagonal and the log determinant to the files
// ".inv", ".diainv", ".det" of input, and the summary.
void write_fmatrix(const densemme_t& dm, const iinversion_t& inv, const std::string& input,
                   int32_t n, int32_t rank, double logdet);

// ------------------------------------------------------------ eigen-decomposition

// Modes "EIG" and "FIG": the inverse through the eigen-decomposition, the
// eigenvalue file ".eigs" and in mode "FIG" the floored matrix ".new". The
// Jacobi decomposition of mode "FIG" runs to working precision at every
// scale (eigem with full_precision).
void eigen_inverse(densemme_t& dm, iinversion_t& inv, const std::string& input, int32_t n,
                   int32_t& rank, double& logdet);
// Mode "EIG": dsyevr on the full storage; the (generalised) inverse over
// the eigenvalues of at least 1e-12 in dm.zhzfull, both triangles.
void lapack_eigen(densemme_t& dm, iinversion_t& inv, const std::string& input, int32_t n,
                  int32_t& rank, double& logdet);
// The eigenvalues eig(1..n) as the decomposition gave them (decreasing:
// "FIG", increasing: "EIG"): trace, rank and log determinant over those of
// at least max(eigmin, 1e-12), negdef, eigtop, eigbot, and the file
// ".eigs", largest first.
void write_eigz(iinversion_t& inv, const std::string& input, int32_t n, int32_t& rank,
                double& logdet, bool decreasing);

// ------------------------------------------------------------ sparse path

// Lower triangle of the matrix into the row-linked store l of n rows and
// the given capacity (values kept when withvalues): by runs of a row's
// ascending columns (supernodal runs) or line by line (get_spmatrix). A
// position given twice stops the run naming both lines.
void get_spmatrix_new(linked_list_t& l, MatrixLines& in, int32_t n, int64_t capacity,
                      bool withvalues);
void get_spmatrix(linked_list_t& l, MatrixLines& in, int32_t n, int64_t capacity,
                  bool withvalues);
// The stored lower triangle turned into the adjacency of the whole
// symmetric pattern, in place: row i lists its own columns, then the rows
// whose columns include i (a diagonal given so twice); ifirst(n+1) is one
// past the end; ivcol keeps room for 2 n further entries.
void build_adj(linked_list_t& l, int32_t n);
// The values of the matrix into the factor storage f, by the map ieqnew of
// input index to row of the ordered system; fudge > 0 added to every
// diagonal. An element outside the pattern stops the run. cleared: the
// storage is known to hold zeros (just allocated).
void get_spmatrix2(factor_t& f, const Vec<int32_t>& ieqnew, MatrixLines& in, double fudge,
                   bool cleared = false);

// Element lines of the matrix held in f (factor or partial inverse, in the
// ordered system) in input indices (ivperm: row -> input index), column by
// column, to the file name; count the lines written; the summary line(s)
// appended to lines. label: "Cholesky factor" or "Partial inverse".
void write_spmatrix(const factor_t& f, const Vec<int32_t>& ivperm, int32_t n,
                    const std::string& name, std::string_view label, int64_t& count,
                    std::vector<std::string>& lines);

// Estimates of the diagonal of the inverse of the matrix in the store l
// (lower triangle by rows with values, the diagonal last in each row) by
// Gibbs sampling: a burn-in chain, then nchains chains (one per thread)
// from its state, each from a random stream of its own, so that the seeds
// and nchains fix the result. Leaves the estimates in dia(1..n) and the
// samples kept in inv.neffs. A row without its diagonal, a diagonal below
// numbers.zero, settings that keep no sample and a non-finite estimate stop
// the run.
void approx_diagibbs(linked_list_t& l, int32_t n, iinversion_t& inv, int32_t nchains,
                     Vec<double>& dia);

}  // namespace tvn
