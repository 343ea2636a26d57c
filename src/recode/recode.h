// Equation numbering, covariable bases and data recoding, and the read
// access to the recoded data that every later pass over the data uses.
//
// In a run: equation numbers `equation_nos` (recode, `recode/recode.h`).
// Writes the records `mmequations`, `ddvecs`, `levels`, `mudmap`. Reads
// `model`, `geneticgroups`, `socialeffects`, `singlestep`.
//
// In a run: recoding `data_recode` (recode). Writes the records `recfiles`,
// `datavecs`, `ssplines`, `usrfuncs`, `covmeans`, `data_incore`, `model`.
// Reads `mudmap`, `levels`, `means`, `mmequations`, `pedigreelist`. Files
// written: "recoded<k>.bin", "bsplcovar<name><k>.bin".
//
// In a run: model summary `write_modelsum` (recode). Writes the records
// `covmeans`, `weightedanal`. Reads `model`, `mudmap`, `levels`, `means`.
// Files written: "SumModel.out", "ShortModel.dat", "model.tex".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/datavecs.h"
#include "common/recfile.h"
#include "common/tvn_array.h"

namespace tvn {

// ---------------------------------------------------------------- numbering
// Lays out the equations: covariables, fixed effects, random effects, means;
// lists the constrained fixed-effect levels; checks the equation limit.
void equation_nos();
// rn_start(k) = n, then n grows by the equations of random effect k
// (levels.rn_nlev(k) x nfit); prints the equation line.
void update_rn_start(int32_t k, int32_t nfit, int64_t& n, Vec<int32_t>& rn_start);
// Levels over which covariable j of trait t is fitted separately (1 unless
// nested) and the nesting effect (> 0 fixed, < 0 minus an extra effect, 0 none).
void get_cvnest_lev(int32_t j, int32_t t, int32_t& nlev, int32_t& ieff);
// Appends the constrained equations of trait t (f fixed effects) to
// ieqzero(1..nzero).
void zero_out_fix(int32_t f, int32_t t, const Mat<int32_t>& fx_start, Vec<int32_t>& ieqzero,
                  int32_t& nzero);

// Level of a code: its position in the ascending list(1..nlev), 0 when absent.
int32_t find_level(int32_t code, const int32_t* list, int32_t nlev);
// The code a data value stands for, as the first data pass takes it (the
// integer part); false when the value is no 4-byte integer.
bool level_code(double x, int32_t& code);
// The code of a record value as every pass over the records takes it: that
// of level_code, or for a value that is no 4-byte integer the smallest
// 4-byte integer, the code of no level.
int32_t record_code(double x);
// Level of a code in the ascending list of n codes, 0 when absent; with
// pre-processed data the code is the level (within 1..n).
int32_t lookup_level(int32_t code, const int32_t* list, int32_t n);
// The stop for a code without a level (not_found; kind 1 random, 2 fixed,
// 3 extra effect, 4 control variable); pre-processed data or a missing list
// show the levels 1..n as the codes.
[[noreturn]] void level_not_found(int32_t code, int32_t ieff, int32_t t, int kind, int32_t n,
                                  const int32_t* codes);
// Subject identity of a record of trait iq: the nearest integer of its
// subject column. A trait without a subject column makes the record a
// subject of its own (own), which no other record continues.
struct SubjectIdentity {
  bool own = true;
  int32_t id = 0;
};
SubjectIdentity subject_identity(const Vec<double>& dvec, int32_t iq);
// The levels of an ascending list of codes looked up in a direct table over
// the range of the codes, when that range is not much wider than the list
// (otherwise, and for a list not strictly ascending, by find_level): find
// gives find_level(code, list, nlev) for every code. The list is not copied
// and must outlive the table.
class LevelTable {
 public:
  LevelTable() = default;
  LevelTable(const int32_t* list, int32_t nlev);
  int32_t find(int32_t code) const {
    if (lev_.empty()) return find_level(code, list_, n_);
    const int64_t i = int64_t{code} - lo_;
    return i < 0 || i >= static_cast<int64_t>(lev_.size()) ? 0 : lev_[static_cast<size_t>(i)];
  }
  // whether the table is that of this list
  bool of(const int32_t* list, int32_t nlev) const { return list_ == list && n_ == nlev; }

 private:
  const int32_t* list_ = nullptr;
  int32_t n_ = 0;
  int64_t lo_ = 0;
  std::vector<int32_t> lev_;  // level of code lo_ + i, 0 when absent
};
// Level of fixed effect j of trait t of a record (an interaction coded from
// its two columns as in the first data pass); a code without a level stops.
// table: that of the effect's list of codes (levels.fx_codes), or none.
int32_t fixed_level(const Vec<double>& dvec, int32_t j, int32_t t, const LevelTable* table = nullptr);

// ------------------------------------------------------- design positions
// Sizes the design-row buffers of ddvecs and sets where each random effect
// starts in a trait's design row (ddvecs.kkst). The matrices among the
// records of a subject (zig, llzig, rdrr) are made for subjects of up to
// zig_start records: a pass over the subjects calls size_zig before it
// fills them for a larger one.
void dpositions();
constexpr int32_t zig_start = 1000;
// Whether R is diagonal among the records of every subject (one trait, or
// several whose residual matrix is diagonal or whose records do not covary,
// "RPTCOV ZEROALL"; no random regression, no covariances among repeated
// records): dpositions then sets ddvecs.rdiag, and size_zig makes their
// diagonals alone.
bool diagonal_residuals();
// Whether R is block diagonal among the records of every subject, one block
// per set of aligned records (several traits that covary, "RPTCOV ALIGNED";
// no random regression, no covariances among repeated records): dpositions
// then sets ddvecs.rblock, and size_zig makes the blocks alone.
bool block_residuals();
// The matrices among the records of one subject at least nobs x nobs (all
// zero): they grow to a subject with more records than they hold. A size
// beyond the memory of the machine stops naming the subject (its identity)
// and the bytes; one of more than 256 MB is reported first, with the reason
// the matrices are held whole.
void size_zig(int32_t nobs, int32_t subject);
// Before matrices among the records of one subject are made whole (`what`,
// bytes in all; INT64_MAX: beyond 64 bits): more than 256 MB are reported
// with the reason they are held whole, more than the machine has stop the
// run naming them and the bytes.
void check_subject_matrices(const std::string& what, int64_t bytes);
// Bytes of `copies` square matrices of doubles of order n (INT64_MAX beyond 64 bits).
int64_t square_bytes(int64_t n, int64_t copies);

// ------------------------------------------------------------ recoding
// The recoding pass: every subject of the data file into equation numbers,
// stored in "recoded1.bin" and "recoded2.bin" or in memory.
void data_recode();
// Numbers the equations of the gathered subject (n records), classifies its
// trait combination and stores it (write_recdata on iun1, iun2). last is the
// caller's scratch (the last position used by each record), kept from one
// subject to the next so that no subject allocates.
void recode(bool prince, int32_t n, const Vec<int32_t>& counts, const Vec<int32_t>& neff,
            const Vec<int32_t>& krfit, const Mat<int32_t>& fixlev, int iun1, int iun2,
            int32_t& maxnr, const Mat<int32_t>& fx_start, const Vec<int32_t>& rn_start,
            std::vector<int32_t>& last);
// The numbering a subject is recoded with: offsets of the fixed and random
// effects, the equations of the means, the coefficients per level, and pc:
// the random effects are fitted by their principal components (false for
// the full-rank numbering of principal-component models, which recodes as
// a full-rank analysis with krfit the orders of the matrices).
struct recode_numbers_t {
  const Mat<int32_t>& fx_start;
  const Vec<int32_t>& rn_start;
  const Vec<int32_t>& neq_mean;
  const Vec<int32_t>& krfit;
  bool prince = false;
  bool pc = false;
  bool full = false;  // the full-rank numbering: every effect recoded in effect order
};
void recode(const recode_numbers_t& num, int32_t n, const Vec<int32_t>& counts,
            const Mat<int32_t>& fixlev, int iun1, int iun2, int32_t& maxnr,
            std::vector<int32_t>& last);
// rn_start of an effect without equations ("PEQ" in the full-rank
// numbering): the recoding leaves its positions without equation.
constexpr int32_t no_equations = -1;
// One "EquationNos:" line of a verbose set-up-only or details run: head
// after the label, "From" from column col + 1, the numbers in width w.
void eqnos_line(const std::string& head, int64_t first, int64_t last, int w, int col = 43);
// Inserts equation e into the ascending list datavecs.jvec(1..nr).
void add_code(int32_t e, int32_t& nr);
// Combination number of a subject with per-trait record counts(1..nq).
void combination_no(int32_t& icombi, int32_t nq, const Vec<int32_t>& counts);

// --------------------------------------------------------- recoded data
// Stores the block of subject isubj (kobs records): on files iun1 and iun2,
// or in memory.
void write_recdata(int iun1, int iun2, int32_t kobs, int32_t isubj);
// Opens a recoded file for writing on a unit (52, 53; 55 for the full-rank file).
void open_recwrite(int iunit, const std::string& file);
// The full-rank recoding of principal-component (PX-)EM runs: the data
// recoded with the numbering of pxempc into "recoded4.bin" (unit 55) or the
// in-core full-rank copies; sets pxempc.neff2, meff2, maxnr2.
void data_recode_full();
// Positions of the random effects in a full-rank design row (pxempc.kkst2)
// and the full-rank design arrays of one subject.
void dpositions2();
// Prepares a pass: opens the files (checked against what was written),
// allocates the block arrays unless they exist.
void setup_recdata(int iun1, int iun2, int32_t meff, int32_t maxnr, const std::string& file2);
// The block of subject isubj: the next one from the files, column isubj in memory.
void get_recdata(int32_t isubj, int iun1, int iun2);
// The same into d, a record state allocated as setup_recdata allocates
// datavecs (a copy of it): a pass's own; record weights and times still go
// to weightedanal and residualvars, and no progress line is written. From
// memory it reads nothing shared, so threads may load their subjects at once.
void get_recdata(datavecs_t& d, int32_t isubj, int iun1, int iun2);
// The records of a run of subjects as read from the recoded files, in
// subject order: what one thread reads for the others to take apart.
struct recbytes_t {
  std::vector<std::byte> bytes;  // the contents of the records, one after another
  std::vector<size_t> ends;      // end of record k in bytes
  std::vector<int64_t> recno1;   // per subject: number of its first record in the first file
  std::vector<int64_t> recno2;   //   and of its record in the second
  std::string name1, name2;      // the files, for the messages
  uint32_t parts = 0;            // the records of a block (layout of the files)
  int32_t mmeta = 0;
  int32_t nrec1 = 0;             // records per subject in the first file
  void clear() {
    bytes.clear();
    ends.clear();
    recno1.clear();
    recno2.clear();
  }
  size_t subjects() const { return recno1.size(); }
};
// What identifies the contents of the files of a pass: their states and the
// count of record writers opened and closed (recwriter_opens) when read.
struct recpass_key {
  FileState file1, file2;
  uint64_t writes = 0;
  int32_t nsubject = 0;
  bool operator==(const recpass_key&) const = default;
};
// True, with the key of their contents, when the files open on iun1 and
// iun2 (setup_recdata) are at their first record: a pass reads them whole
// from there.
bool recfiles_at_start(int iun1, int iun2, recpass_key& key);
// Appends the records of the next subject on the files (open on iun1 and
// iun2 by setup_recdata) to b; their framing is checked here.
void read_recbytes(recbytes_t& b, int iun1, int iun2);
// The block of subject k (0 for the first) of b into the record state d, as
// get_recdata(d, ...) reads it from the files; it reads nothing shared, so
// that threads may take the subjects of b apart at once.
void get_recdata(datavecs_t& d, const recbytes_t& b, size_t k);
// Ends a pass: frees the block arrays, closes the files.
void deall_recdata(int iun1, int iun2);
// Allocates the in-core copies of the recoded data.
void alloc_datincore();

// ------------------------------------------- later stages (stubs for now)
void write_modelsum();
void setup_bsplines();
void setup_usrfuncs();
// Per-level statistics of nested covariables (a pass over the data).
void get_cbar_nested();
// Level of the nesting code of covariable j of trait t in the record dvec.
int32_t get_nest_codes(int32_t j, int32_t t, const Vec<double>& dvec);
// Basis values of a B-spline or user-function covariable j of trait t at the
// record's value x, orders lo..hi: stored for the equations s0 + 1.. of
// record r from value slot i + 1 on (i advanced).
void gather_bsp(int32_t j, int32_t t, double x, int32_t lo, int32_t hi, int32_t s0, int32_t r,
                int32_t& i);
void gather_usr(int32_t j, int32_t t, double x, int32_t lo, int32_t hi, int32_t s0, int32_t r,
                int32_t& i);

// ---------------------------------------------------------------- covariable bases
// Name of covariable term `term` ("age(3,BSP)"): the part before its first
// "(", left-adjusted and blank-padded to 20 characters.
std::string covariable_base(std::string_view term);

// Covariance structures of the coefficients of penalised splines.
// File of spline s: "bsplcovar" + its covariance option + s in two digits + ".bin".
std::string bsplcovar_name(int32_t spline);
// Rank of the n x n matrix of option covopt: n - 1 and n - 2 for the
// difference penalties "DD1" and "DD2", n for "CAN", 0 for any other option
// (no element).
int32_t spline_penalty_rank(std::string_view covopt, int32_t n);
// Opens the file of a spline for reading: value = its log determinant, the
// reader positioned at the first element record [row, column, value].
void open_semip88(RecReader& r, int32_t spline, double& value);
// Opens the file of a spline for writing (an existing file is replaced).
void open_semip88(RecWriter& w, int32_t spline);
// Row of user function f for covariable value x (nearest integer), 0 when
// the value has no row.
int32_t usrfunc_level(int32_t f, double x);

}  // namespace tvn
