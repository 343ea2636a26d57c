// The auxiliary run modes: each branches off the standard run and ends it.
//
// For users who need one product of a matrix or of earlier estimates rather
// than an analysis:
//   inverse_only     ("--inv...", "--hdiag", "--hchol"; before the parameter
//                    file is read) one symmetric matrix given element by
//                    element, inverted densely or sparsely, or its factor,
//                    or the diagonal of its inverse sampled; the pieces in
//                    runmodes/inverse_only.h. The result files are named
//                    after the matrix file (".inv", ".diainv", ".det",
//                    ".eigs", ".hdiags", ".chlsky"), and none may be the
//                    input.
//   sample_aimatrix  ("--sample") draws of the covariance matrices from the
//                    inverse AI matrix at "BestPoint": "CovSamples_<effect>.dat",
//                    "SumSampleAI.out".
//   split_analyses   ("--subset") the parameter files of analyses of subsets
//                    of the traits and "run_bivar.sh".
//   quad_approx      ("--quapp") the vertex of the parabola through the best
//                    points of a penalised series: "last_qapprox",
//                    "tvnnew.par", "HinvOverrideNew".
// The others branch off after the model map.
//
// Status: an unreadable line of an input file, an index below 1 or a
// position given twice stops the run naming the file and line; result
// files replace theirs only when complete. The sampled diagonal is the one
// result that depends on the thread count (one chain per thread).
#pragma once

#include <cstdint>
#include <functional>

namespace tvn {

// The invert-only run (its pieces in runmodes/inverse_only.h): the matrix
// named by filenames.invinfile inverted and written; ends the run.
[[noreturn]] void inverse_only();
// Its steps, which the benchmark of the sparse path times one by one. The
// input pass: opens filenames.invinfile on input unit 1 (left open),
// decides iinversion.header, counts the element lines and finds the order
// n (the largest index); prints the summary of the input.
void inv_1stpass(int32_t& n, int64_t& elements);

// A step of the sparse path is done: "reading 1", "ordering", "reading 2",
// "symbolic", "storage" (the factor's values allocated), "reading 3",
// "numeric", "inverse", "writing"; "gibbs" in the sampled-diagonal run.
using inv_step_hook = std::function<void(const char* step)>;
// The sparse path; ends the run. It stops, as the dense Cholesky modes do,
// at a pivot of the factor at rounding level of its diagonal element.
[[noreturn]] void sparse_inverse(int32_t n, int64_t elements, const inv_step_hook& hook = {});

// The subset parameter files of "--subset" from the records the parameter
// file reader left; ends the run.
void split_analyses();
// The samples of "--sample" from "BestPoint" and the AI matrices; ends the run.
void sample_aimatrix();
// The quadratic approximation of "--quapp" from "LogL4Quapprox.dat"; ends
// the run.
void quad_approx();

}  // namespace tvn
