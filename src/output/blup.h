// BLUP-only runs at fixed covariances, in their parts: the solve on the
// sparse or the dense equations (which leave the solutions and the diagonal
// of the inverse of the coefficient matrix in `solutions`), the files of the
// dense coefficient matrix, and the writers that end such a run. Internal
// to src/output; get_ebvs and denseblup (output/output.h) chain them.
#pragma once

#include <cstdint>
#include <string>

#include "common/densemme.h"

namespace tvn {

// The residual and random-effect covariance inverses at estimates.parvec;
// an invalid matrix stops the run with the messages of the sparse (dense
// false) or the dense run.
void blup_inverses(bool dense);

// Builds the sparse equations in `sparse`, factorises them (where the
// supernodal factorisation fails, builds them again and factorises them by
// columns, as its report says), back-solves the solutions and overwrites
// the storage with the inverse within the pattern of the factor;
// solutions.solsave and, with solutions.solserrors, solutions.solerrs (the
// diagonal of the inverse) are filled. Equations that are not positive
// definite stop the run.
void blup_sparse_solve();

// The same on the dense equations of order numbers.nsrow in densemme; with
// options.writemme the coefficient matrix, its inverse and the listing of
// the equations are written. Leaves options.solvitonly set.
void blup_dense_solve();

// Writes the non-zero elements of the lower triangle of the dense matrix
// (order n) in dm.zhzfull to file, column by column: "row column value" in
// free form. Returns the number of elements written.
int64_t write_coeffmat(const std::string& file, const densemme_t& dm, int32_t n);

// Forced standard errors (force_solerrors in output/output.h) in parts:
// whether the run asks for them and lacks them, and the inversion of the
// factor at the estimates held in the analysis' storage into
// solutions.solerrs (a storage without a factor stops the run).
bool solerrors_wanted();
void invert_for_solerrors();

// The writers that end a BLUP-only run and the normal end: back-solved SNP
// effects (when asked for), fixed and random solutions, residuals (with the
// adjusted phenotypes when adjusted).
[[noreturn]] void blup_outputs(bool adjusted);

}  // namespace tvn
