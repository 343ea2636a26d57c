// Pooling of the covariance matrices estimated in analyses of subsets of the
// traits (part analyses) into matrices for all traits.
//
// For users who estimate many traits in overlapping small analyses. Two run
// modes, both ending the run, share the list of part analyses (get_filenames
// into itsum):
//   itsumcovmat  ("--itsum") iterative summation per covariance matrix,
//                the part estimates on the scratch file "ItSumParts.tmp"
//                (removed at the end of the matrix or a stop):
//                "PDMatrix.dat", "PDBestPoint";
//   penpooling   ("--pool") maximum likelihood pooling on a pseudo
//                pedigree, once without penalty and once per tuning factor:
//                "PoolEstimates.out", "PoolBestPoint" and the copies of the
//                best points.
// The pooling likelihood is the evaluator PartLike of pooling/poollike.h
// (parameters: plain Cholesky factors); get_partests maximises it by a cycle
// of scoring, Powell and simplex searches (the moves of the REML searches of
// estimation), each followed by a projection onto the parameter space.
//
// Status: a part analysis whose files or traits do not fit stops the run
// naming it; every result file is written whole, each section of
// "PoolEstimates.out" in one piece.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/logical.h"
#include "common/tvn_array.h"
#include "pooling/poollike.h"

namespace tvn {

class LineReader;
class RecReader;
class RecWriter;

// ---- run modes
void itsumcovmat();
void penpooling();

// Stops a pooling run (name: "ItSumCov", "Penpool") for the first model
// feature the pooling methods do not cover: random regression, covariances
// between random effects, an implicit permanent-environmental effect.
void refuse_pool_models(const std::string& name);

// ---- part analyses
// Unit of "itsum.tex" (iterative summation with options.pexil): when it is
// open, get_filenames lists the parts in it.
inline constexpr int itsumtex_unit = 8;
// The list file filenames.subsetfile into itsum.nfiles, fnames and weights
// (and options.weighted): one part per line, its file name up to the first
// blank and an optional weight; blank lines and comments are passed over. A
// part file that does not exist, a part listed twice (by name or as the
// same file), a name longer than 60 characters, a weight that is not a
// positive number and a missing list file stop the run naming the line.
void get_filenames();

// The work record of the iterative summation, sized once for the run (nq
// traits, matrices 0..krand); matrices are nq x nq, by trait number until
// the start matrix compresses them to the neff positions of the pooled
// matrix.
struct itsumwork_t {
  int32_t irand = 0;          // matrix being pooled: 0 residual, 1..krand
  int32_t neff = 0;           // order of its pooled matrix
  double zero = 0.0;          // numbers.zero, and 100 x that: the eigenvalue
  double eigzer = 0.0;        // limit of the run's eigen-decompositions
  Vec<int32_t> partitr;       // (nq): traits of the part being read
  Mat<double> partcov;        // (nq, nq): its estimate
  Mat<double> avgcov;         // (nq, nq): average part variances and covariances
  Mat<double> avgcorr;        // (nq, nq): average part correlations, unit diagonal
  Mat<int32_t> nests;         // (nq, nq): part estimates behind each element
  Mat<logical> zeropair;      // (nq, nq): residual elements held at zero
  Vec<double> varmin, varmax; // (nq): range of the positive part variances
  Vec<int32_t> keepitr;       // (nq): trait of each position
  Vec<int32_t> keeppos;       // (nq): position of each trait, 0 left out
  Mat<double> poolmat;        // (nq, nq): start matrix, then the pooled matrix
  Mat<double> corrwork;       // (nq, nq): adjusted average correlations
  Mat<double> eigvecs;        // (nq, nq)
  Vec<double> eigvals;        // (nq)
  Array<double, 3> texvals;   // (nq(nq+1)/2, 2, 0:krand): part average and pooled value
};

// The scratch file of the part estimates of one matrix: one record per part
// that holds it, in list order: t, the t trait numbers, the upper triangle
// by rows of its t x t estimate, and the part's weight.
inline constexpr const char* itsum_scratch = "ItSumParts.tmp";
struct itsum_part_t {
  std::vector<int32_t> traits;
  std::vector<double> upper;  // t(t+1)/2
  double weight = 1.0;
};
// The next record of the scratch file (of a part of at most nq traits).
itsum_part_t next_part(RecReader& scratch, int32_t nq);
// The trait numbers of one part of a pooling or "--itsum" run: each within
// 1..ntraits and given once, else the run stops naming the file and the part
// (more: a further line of the stop).
void check_part_traits(const std::string& file, int32_t part, const std::vector<int32_t>& tr, int32_t ntraits,
                       const std::string& more = {});

// ---- part files
// Relative tolerance of the checks of a part's matrix (symmetry, the
// smallest eigenvalue of its correlation matrix per trait).
inline constexpr double part_tolerance = 1e-6;
// The n x n matrix `name` of part no. `part` (its file `file`) from in: n
// rows, each of n values over one line or more and nothing after the last
// on its line, then check_part_matrix; a (n x n by columns) receives it. A
// row that does not read stops the run naming the file, the part, the
// matrix, the row and the line.
void read_part_matrix(LineReader& in, const std::string& file, int32_t part, const std::string& name, int32_t n,
                      std::vector<double>& a);
// Stops the run, naming the file, the part and the matrix, unless a (n x n
// by columns) is a covariance matrix: symmetric to part_tolerance of each
// element's scale, no variance below 0, a variance of 0 only with
// covariances of 0, and the matrix of the positive variances on their
// scale (a correlation matrix) with no eigenvalue below -part_tolerance x
// its order. All of it holds in any unit of the traits.
void check_part_matrix(const std::string& file, int32_t part, const std::string& name, int32_t n,
                       const std::vector<double>& a);

namespace itsumcovmat_detail {
// Sizes work for numbers.nq traits and matrices 0..numbers.krand.
void alloc_work(itsumwork_t& work);
// Reads every part file of itsum and writes to scratch one record per part
// whose file holds a block named as matrix work.irand (names compared
// case-sensitively, trailing blanks cut). Sets itsum.nsubsets. A file that
// cannot be read, or whose count of traits or trait numbers lie outside
// 1..numbers.nq, stops the run naming it.
void collect_estimates(itsumwork_t& work, RecWriter& scratch);
// The start matrix of matrix work.irand from the records of scratch (read
// from its start): averaged part variances and correlations, the traits
// without an estimate left out, the correlations bent and raised to be
// positive definite, into work.poolmat (neff x neff); residual elements that
// no part informs are held at zero. The traits kept must be as many as the
// order of the matrix, else the run stops.
void get_startmatrix(itsumwork_t& work, RecReader& scratch);
// Appends the pooled matrix work.irand to the texts of "PDMatrix.dat"
// (a "VAR" block; random-effect variances times itsum.itsum_diafact) and
// "PDBestPoint" (best-point layout), a full matrix raised first to be
// positive definite; fills work.texvals with options.pexil.
void write_pdmatrix(itsumwork_t& work, std::string& pdmatrix, std::string& pdbest);
}  // namespace itsumcovmat_detail

// How an iterative summation ended: the last iterate (maxit + 1 when it did
// not converge) and the sum of squared changes in it.
struct itersum_t {
  int32_t iterates = 0;
  double ss = 0.0;
};
// Pools the nparts part records of scratch (matrix `name`) by iterative
// summation: each iterate expands every part around the current pooled
// matrix, averages the expansions with the parts' weights, raises the
// average to be positive definite and holds the elements of zeropair at
// zero, until the mean squared change on the scale of the variances (free
// of the units of the traits) falls below limit or after maxit
// iterates (a warning in the log). poolmat (leading dimension nq): the start
// matrix in, the pooled matrix out, in its leading n x n block; keeppos: the
// position of each trait, 0 for a trait left out. No part records, or
// weights adding up to nothing, stop the run naming the matrix.
itersum_t iter_sumpart(int32_t n, int32_t nq, RecReader& scratch, int32_t nparts, int32_t maxit,
                       const Vec<int32_t>& keeppos, double limit, Mat<double>& poolmat,
                       const Mat<logical>& zeropair, const std::string& name);
namespace iter_sumpart_detail {
// In place, the generalised inverse of the symmetric a (order n, leading
// dimension lda; its lower triangle read, both written): the inverse of the
// principal block that pivoting on the largest remaining diagonal selects
// while it exceeds 1e-10 in size (of equal ones the first), zero elsewhere,
// both taken on the scale of a's own diagonal (a scaled to unit diagonal; a
// zero diagonal as it is).
void gen_inv(int32_t n, double* a, int32_t lda);
}  // namespace iter_sumpart_detail
// When the symmetric a (order n, leading dimension lda, lower triangle
// read), scaled to unit diagonal by its variances, has eigenvalues below
// 100 numbers.zero (count of them), raises each variance by the same
// proportion so that the smallest eigenvalue of the scaled matrix becomes
// target, and with unitdiag scales the result to unit diagonal. Both limits
// hold in any unit of the traits (a variance that is not positive is taken
// as the mean of the positive ones for the scaling).
void tweak_matrix(double* a, double target, int32_t n, int32_t lda, int32_t& count, bool unitdiag);

// ---- penalised pooling run
// Unit of "PoolEstimates.out" (the channel of the estimates summary, whose
// blocks it holds): every section is written whole (common/units.h).
// The run refuses models it cannot handle, chooses the pseudo pedigree,
// reads and averages the part estimates, writes the head, pools once
// without penalty and once per tuning factor, and writes every run, the
// table of all runs and the trailer.
// collect_part_ests: the part estimates into plpool.itr and pcovs, from
// the files of itsum or (plpool.part_singlin) from one file, with the
// residual pair counts in combinations.pairs. Every matrix number 0..krand
// once per part, at most mfit traits, each once and within 1..mfit; any
// other file stops the run naming it.
void collect_part_ests();
// The starting matrices into model.cov: per matrix the unweighted average
// of the part estimates of each element, with the eigenvalues of the
// averages in plpool.eigall(., ., 0), raised on the correlation scale to
// eigenvalues of at least 1.01 plpool.part_small (variances kept); a
// diagonal matrix as its variances. A trait whose average variance is not
// positive stops the run.
void average_covs();
// Creates "PoolEstimates.out" with its head: settings, traits, the parts,
// the means and ranges of every component over the parts (a random-effect
// component that no part estimates is flagged "Missing estimate???" and
// paused on outside batch runs) and the eigenvalues of the averages.
void write_partinfo();
// The matrices of the inbuilt family designs ("family7", "bondari",
// "famil11", "famil17") into plpool.pseucov for the random effects in the
// roles igen, imat, icsq, and plpool.kqvec.
void pseudo_inbuilt();
// The block of run k (0 unpenalised, 1..npenal) from "PoolBestPoint":
// matrices raised to eigenvalues on the scale of their own variances of at
// least plpool.part_small into
// plpool.sig, zig and eigall, their summaries (with F-norms against run 0)
// appended to "PoolEstimates.out", and with tuning factors a copy of the
// best point (penpooling_detail::copy_name).
void part_writestims(int32_t k);
// penalties.pentarget for "COVARM" and "CORREL": the sum of the matrices of
// run 0 (plpool.sig; as correlations for "CORREL") or "PenTargetMatrix",
// checked by check_pentarget.
void get_ppentarget();
namespace penpooling_detail {
// Adds to combinations.pairs(b, a) for every element (a, b) of part k's
// residual estimate that is not zero (a value that is not a number counts).
void count_residual_pairs(int32_t k);
// The pseudo pedigree: the design of the POOL block, or by the number of
// random effects "nonenon", "pathalf" or "fullsib"; plpool.ll, ires, igen,
// icsq.
void choose_design();
// The genetic and dam effects of "pathalf" and "fullsib" by their
// covariance codes.
void set_igenhfs();
// The file name of the copy of run k's best point: "PoolBestPoint" with
// "_unpen" (run 0) or "_t" and the tuning factor (G14.6, blanks cut).
std::string copy_name(int32_t k);
// Stops when two tuning factors would give copies of one name.
void check_copy_names();
// Sections of "PoolEstimates.out": the pseudo pedigree, the penalty
// header, and the table of all runs (its channel left open for the trailer).
void write_pseudoped();
void penalty_header();
void side_by_side();
}  // namespace penpooling_detail

// ---- maximisation
// -2 log L and log L at x (nparm): part_like, a PartLike, or a test's own.
using poolfn_t = std::function<void(int32_t nparm, double* x, double& m2logl, double& logl)>;

// Stops the run for a set-up the pooling likelihood cannot estimate: a
// design outside the list, "pathalf" or "fullsib" without a genetic matrix,
// a random effect without coefficients in a family design, and the
// penalties check_pool_penalty refuses (when a penalty is in force or
// tuning factors are given).
void check_pool_setup();
// plpool.dfw, dfc, dfb and dfvec of the design.
void pool_dfs();

// One maximisation of the pooling likelihood of the shared records from
// estimates.parvec: loops of scoring (unpenalised runs, loops 1 to 3, at
// most maxit iterations), Powell and simplex searches, each followed by the
// projection of the best point, until the best log L changes by less than
// plpool.part_deltal or after 12 loops. Leaves the best point, projected,
// in estimates.parvec and parbest with its log L in xbest, and writes it to
// "PoolBestPoint". A start from which no search finds a valid point stops
// the run.
void get_partests(int32_t maxit);
// The same with the evaluator ev.
void get_partests(PartLike& ev, int32_t maxit);

// "PoolBestPoint" from estimates.parbest (log L estimates.xbest): the
// pooled matrices as part_parvec2covs forms them, in the best-point layout,
// written whole; model.cov receives them.
void write_poolbest();

// Iterations (at most maxit) of the method of scoring from parvec (f its -2
// log L, in and out): the step on the free parameters of derivs (the
// information inverted on the scale of its diagonal), halved until -2 log L
// decreases (down to 1/256), each trial projected first.
// logl: log L of the last accepted point.
void part_mscore(PartLike& ev, int32_t loop, int32_t maxit, int32_t nparm, double* parvec, double& f,
                 double& logl);
// Projects parvec onto the parameter space: eigenvalues of a matrix on the
// scale of its own variances (own_eigenvalues) below plpool.part_small
// become 1.0005 part_small (at most halfway to 1), residual covariances fixed at
// zero (residualvars.fixres) become 0; the vector is rebuilt through
// model.cov only when anything changed. True when it changed.
bool constrain(double* parvec);

// Nelder-Mead simplex from parvec (relative steps 0.2; a parameter at 0
// takes 0.2 of its matrix's scale); f the lowest -2 log L at the end. A
// degenerate polytope ends the search.
void part_simplex(const poolfn_t& fn, double& f, double* parvec, int32_t nparm);
// Powell's method from parvec, starting from f = -2 estimates.xbest, or
// from its value at parvec while no valid point is known (limit:
// iterations, <= 0 nparm + 10); the parameters are relative to their start
// values, a parameter at 0 moving by its matrix's scale.
void part_powell(const poolfn_t& fn, int32_t loop, double& f, double* parvec, int32_t nparm, int32_t limit);
// The scale of the matrix of parameter i at parvec: the root mean square of
// its variances, 1 when they are all 0.
double matrix_scale(const double* parvec, int32_t i);

}  // namespace tvn
