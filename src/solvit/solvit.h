// The iterative BLUP run ("--solvit").
//
// For users who want the solutions of the mixed model equations at given
// covariance matrices without REML, on models too large for a direct
// factorisation. The run branches off after the parameter vector, builds
// the equations at the starting covariance matrices into the linked-list
// store (solvers/solvers.h), solves them by PCG with the SSOR or the
// block-diagonal preconditioner or by block Gauss-Seidel, and writes the
// solution and residual files (output), or with "--mmeout" the listing
// "MMECoeffMatrix.dat". It ends the run: normal end, exit status 2 when the
// solver did not converge, a stop naming the option or model it cannot take.
#pragma once

#include <cstdint>

#include "common/px_lnklst.h"

namespace tvn {

// The whole run: refusals, assembly, solve, solution files; never returns.
[[noreturn]] void solvit_mme();
// Its pieces in order (for tests and benchmarks):
// the refusals of options and models the run cannot take;
void solvit_refusals();
// the covariance inverses, the two passes into px_lnklst, "MaxNonZeros",
// the zeroed equations: the compacted store with its values;
void solvit_assemble();
// the listing of the coefficients ("--mmeout"), the solver vectors, the
// block set-up, the solve and its result lines (screen, log); the solutions
// in solutions.solns;
void solvit_solve();
// the equation listing ("--mmeout", ends the run) or the solution and
// residual files, then the normal end.
[[noreturn]] void solvit_outputs();

// The two passes of build_llmme into px_lnklst (the solvers' assembly in
// three steps), the zeroed-out equations emptied; "MaxNonZeros" written
// when asked.
void lnk_assemble(bool write_maxnz);

// "MMECoeffMatrix.dat": the non-zero elements of the stored lower triangle,
// row by row (off-diagonals, then the diagonal), in the equation numbers
// before renumbering; returns the count written.
int64_t write_mme_c(int32_t n, const px_lnklst_t& A);
int64_t write_mme_c(int32_t n);

// The random-effect solution files of the factor-analytic pair variant: the
// two files of each pair side by side, then the unpaired effects.
void write_randsweet();

}  // namespace tvn
