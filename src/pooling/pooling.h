// Pooling of the covariance matrices estimated in analyses of subsets of the
// traits (part analyses) into matrices for all traits: the run modes, the
// list of part analyses shared by both pooling methods, and the maximisation
// of the pooling likelihood of pooling/poollike.h (its cycle of scoring,
// Powell and simplex searches, each followed by a projection onto the
// parameter space).
#pragma once

#include <cstdint>
#include <functional>

#include "common/tvn_array.h"
#include "pooling/poollike.h"

namespace tvn {

class RecWriter;

// ---- run modes
void itsumcovmat();
void penpooling();

// ---- part analyses
// Unit of "itsum.tex" (iterative summation with options.pexil): when it is
// open, get_filenames lists the parts in it.
inline constexpr int itsumtex_unit = 8;
// The list file filenames.subsetfile into itsum.nfiles, fnames and weights
// (and options.weighted): one part per line, its file name up to the first
// blank and an optional weight; blank lines and comments are passed over, a
// file that does not exist is reported and left out. A name longer than 60
// characters, a weight that is not a positive number and a missing list file
// stop the run.
void get_filenames();

// What the iterative summation reads of one part file: the matrix being
// pooled (irand: 0 residual, 1..krand), the trait numbers of the part and its
// estimate of that matrix (nq x nq arrays, the part's t x t in the lead).
struct itsumwork_t {
  int32_t irand = 0;
  Vec<int32_t> partitr;  // (nq)
  Mat<double> partcov;   // (nq, nq)
};

namespace itsumcovmat_detail {
// Reads every part file of itsum and writes to scratch one record per part
// whose file holds a block named as matrix work.irand (names compared
// case-sensitively, trailing blanks cut): t, the t trait numbers and the
// upper triangle by rows of its t x t estimate. Sets itsum.nsubsets. A file
// that cannot be read, or whose count of traits or trait numbers lie outside
// 1..numbers.nq, stops the run naming it.
void collect_estimates(itsumwork_t& work, RecWriter& scratch);
}  // namespace itsumcovmat_detail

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

// Iterations (at most maxit) of the method of scoring from parvec (f its -2
// log L, in and out): the step on the free parameters of derivs, halved
// until -2 log L decreases (down to 1/256), each trial projected first.
// logl: log L of the last accepted point.
void part_mscore(PartLike& ev, int32_t loop, int32_t maxit, int32_t nparm, double* parvec, double& f,
                 double& logl);
// Projects parvec onto the parameter space: eigenvalues of a matrix below
// plpool.part_small become 1.0005 part_small, residual covariances fixed at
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
