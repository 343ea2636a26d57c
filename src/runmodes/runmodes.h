// Auxiliary run modes.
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
// The sparse path; ends the run.
[[noreturn]] void sparse_inverse(int32_t n, int64_t elements, const inv_step_hook& hook = {});

void split_analyses();
void sample_aimatrix();
void quad_approx();

}  // namespace tvn
