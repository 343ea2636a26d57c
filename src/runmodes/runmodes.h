// Auxiliary run modes.
//
// The auxiliary run modes (runmodes, `runmodes/runmodes.h`; above
// covariance and parfile) branch off after the model map and end the run.
// `sample_aimatrix` ("--sample"; `sample_aimatrix_detail::SampleRun` of
// `runmodes/sampleai.h`) reads "BestPoint" and the AI matrices through
// `AiFileReader` (`common/aifile.h`, the reader the summary of estimates uses
// too: each value at its row and column), inverts them, draws with the
// pivoted factor `get_qqlow` and `snorm` on the covariance scale
// (`sample_covs`, `truncate_ss`) or the parameter scale (`sample_chols`:
// `transform_covs`/`covs2canon` for the estimates, `parvec2covs` per draw in
// `sample2cov`), and writes "CovSamples_<effect>.dat" whole and
// "SumSampleAI.out" through a ".part" name. `split_analyses` ("--subset";
// `split_analyses_detail::SplitRun` of `runmodes/splits.h`) writes each
// subset parameter file and "run_bivar.sh" whole from the records the
// reader left. `quad_approx` ("--quapp"; `quapprox`, `quapprse` of
// `runmodes/quapprox.h`) reads "LogL4Quapprox.dat" and writes "last_qapprox",
// "tvnnew.par" and "HinvOverrideNew".
//
// The run options "--inv…", "--hdiag" and "--hchol" (matrix file in
// `filenames.invinfile`) make the driver call `inverse_only` (runmodes,
// `runmodes/runmodes.h`; the pieces in `runmodes/inverse_only.h`) before the
// parameter file is read; it ends the run. The input pass (`inv_1stpass`)
// opens the matrix file on input unit 1, decides `iinversion.header` and finds
// the order; every later reading goes through `MatrixLines` (header skipped,
// blank lines passed over, unreadable lines and indices below 1 refused, a
// position given twice refused naming both lines). Dense path (`full_inverse`):
// `get_fmatrix` into `densemme` by `how_factor` (full, packed or RFP), then
// `lapack_inverse` (the tiled `front::dense_cholesky` and LAPACK's inverses
// in one thread), `djvxhf`, or `eigen_inverse` ("EIG": `syevr_checked` of
// `common/eigendec_lapack.h`; "FIG": `eigem` with the eigenvalue floor and the
// ".new" matrix); `write_fmatrix` writes ".inv", ".diainv", ".det" (and
// `write_eigz` ".eigs"). Sparse path (`sparse_inverse`): the lower triangle
// into `linked_list` (`get_spmatrix_new` by row runs, `get_spmatrix` by line;
// relinv's `lnkzhz`), `build_adj` (the whole pattern in place), `find_order`,
// a second reading, `ssmbfct` into `sparse`, `get_spmatrix2` (values by
// column of the ordered system), `jvgsfct_right_nodes` or `ggsfct`, then the
// factor (".chlsky" beside the input with "--hchol") or `takainv_nodes` /
// `takaha_inverse`; `write_spmatrix` writes element lines in input indices,
// the diagonal goes to ".diainv" or, with "--hdiag", to ".hdiags" with the
// identities of ".codes" (read back by output's `read_diagonal_file`). With
// "ppx" `approx_diagibbs` samples the diagonal instead: a burn-in chain on the
// shared generator, then one chain per thread, each on a `RanStream` of its own
// (`common/randoms.h`) derived from the run's seeds, summed in chain order. No
// result file may be the input (`refuse_overwrite`); names are built whole
// (`inv_result_name`, `inv_sibling_name`). `choose_zhz` (mme) applies
// "--choozhz" to the capacity of the store.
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
