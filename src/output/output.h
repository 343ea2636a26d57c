// Estimates, solutions and residuals output.
//
// Within the summary, the random-regression output (`rrvariances`,
// `output/rrvar.h`) evaluates the covariance functions phi' K phi of every
// effect, the residual classes and the phenotype at the levels of the control
// variable (`phimat`, `levels.mm_codes`, `model.ksfit`, `model.kkmeta`,
// `residualvars.eevec`), with delta-method errors from `derivs.hess2` found
// through `derivs.cov2vec` and, for the residual classes, the one component
// numbering (`component_index`); the side files (`output/sidefiles.h`) take
// the part estimates of an analysis of a subset of traits for pooling, the
// record of a tuning constant with log L (`likelihoods.detc`, `ypy`), the
// criteria of random-regression runs and the LaTeX row.
//
// The random-effect solution files (output, `output/randsoln.h`) come at the
// end of a run: `write_randsolns` writes "RnSoln_<effect>.dat" per random
// effect (with "-tr.dat" for principal components, "RRCovars_<effect>.dat" in
// random regression with standard errors, phantom groups in a file of their
// own), line by line through `write_sol`, from `solutions` (`solsave`,
// `solerrs`), `orders.ieqnew`, `mudmap.rn_start`, `levels`, the inverse held in
// `sparse` under the mark of `likelihoods.current`, and the inbreeding
// coefficients `get_inbreed` makes sure of: this run's, or those of
// "inbreed.bin" when it carries the fingerprint `nnrminverse.inbrfp` that the
// relationship stage took, or else computed afresh.
// At the end of the effects it writes the combined files (`output/combined.h`:
// `poly_model` genomic + polygenic, `write_totalebv` "+GGRP" totals with
// explicit genetic groups, both reading back the files just written through
// `SolReader`, which stops on a line it cannot read) and per effect the
// factor-analytic pair and marker-effect files (`output/fasolns.h`:
// `ffa_model`, `marker_re`; `mems.xmm2`, `mems.kkmark`). With outlier
// statistics ("AOM-RAN") it works from the Cholesky factor at the estimates
// (`cfactor_t` of `output/outlier.h`: `sparse` or `densemme` by
// `how_factor`, passed in as `write_randsolns(factor)`): per effect the
// relationship inverse is read once into rows (`aom_relation`, through the
// sources `nrm44`/`gin45` of mme), `aom_numerator` fills `solutions.uv` with
// G^-1 u-hat and `calc_tdiag` gives T_ii per level; `calc_pdiag` (P_ii of the
// records of the current subject, from the design rows `get_row`/
// `get_row_rreg`) waits for the residuals writer. Each quadratic form is a
// forward substitution with the factor from the first non-zero, visiting in
// compressed storage only the columns it reaches.
//
// The fixed-effect solutions (output, `write_fixsolns` in `output/output.h`)
// read `solutions` (`solsave`, `solerrs`, `setzero`), `orders.ieqnew`, `mudmap`,
// `levels`, `means`, `covmeans` and the covariable bases, and pass over the data
// file once per effect and covariable (data, `read_datrec`) for record counts and
// raw means; they write "FixSolutions.out", "Curve_<covariable>[_<trait>].dat",
// "covar.tex"/"fixed.tex" (`--tex`) and open "AllSolutions.dat"/".BIN"
// (`--pymix`, `output/allsolns.h`: one record layout, `put_allsolns`), which the
// random-effect writers append to and close (`close_allsolns`).
//
// The BLUP-only runs (output, `output/blup.h`) solve the equations once at
// the covariances of `estimates.parvec`: `get_ebvs` builds `sparse`
// (`build_mmm`), factorises it (`jvgsfct_right_nodes` or `ggsfct`) and
// replaces the factor by the solutions and the inverse within its pattern
// (`takainv_nodes`/`takaha_inverse`, ordering); `denseblup` builds
// `densemme` (`build_dense`) and solves and inverts it by LAPACK, with
// `options.writemme` writing "MMECoeffMatrix.dat", its ".inv" and the listing
// "MMEEqNos+Solns.dat" (`write_mme_eq`, `output/mmeeq.h`). Both leave
// `solutions` (`solsave`, `solerrs` = diagonal of the inverse), mark
// `likelihoods.current` with the inverse mark and end through the writers
// (`blup_outputs`). `force_solerrors` inverts the factor at the estimates
// made current by `setget_cfactor` when standard errors are asked for and
// missing. `write_residuals` (`output/residuals.h`) passes over
// "recoded3.bin" with the record kernels of mme and `calc_residuals`
// (likelihood: fitted values from `solutions.solns`) and writes
// "Residuals.dat" (with `calc_pdiag` under "AOM-RES") and the residual sums
// on the screen and in "SumEstimates.out"; single-step runs and reduced-rank
// models with genetic groups over 111 traits get no file and a message.
//
// output (`output/output.h`): the summary of estimates (sampling errors from
// `invert_information` in `output/estsum.h`: the inverse of the AI matrix in
// the parameters' units without its directions of no information; the
// parameters in them are named in a warning and, with every estimate at its
// bound, have "n/a" errors, marked NaN in `derivs.hess2` so that every
// function of them is "n/a" too), solutions of fixed
// and random effects, outlier statistics (the factor made current at the
// estimates by `setget_cfactor`), residuals, BLUP-only runs (`get_ebvs`,
// `denseblup`), forced standard errors, the listing of the equations.
#pragma once

#include <string>
#include <vector>

namespace tvn {

// The result files of an earlier run in the working directory that this run
// writes again (the set-up summaries, the best point unless the run continues
// from it, the files of the AI matrix, the summary with its side files, the
// solutions of this model's effects and covariables, the residuals), with
// what a killed run left unfinished of them ("<name>.part"); links and the
// files the run reads are never among them. The removal comes at the start
// of an estimating run, so that one killed before its end never
// leaves its results beside those of another run; one the run may not write
// (a read-only file) stops it, as writing it would.
std::vector<std::string> earlier_results();
void remove_earlier_results();

void write_estimates();
void force_solerrors();
void write_fixsolns();
void write_randsolns();
// The line that heads "FixSolutions.out" of an iterative solution
// (solutions.iter_solver): the solver, its iterates and the relative
// residual ||b - Kx|| / ||b|| from a fresh product, and "NOT converged"
// when it did not; the solvers print it on screen and log too.
std::string iterative_solution_line();
// Residuals of every record to "Residuals.dat" (adjusted: with the
// phenotypes adjusted for the fixed part), sums of squares per trait.
void write_residuals(bool adjusted);
// BLUP-only runs on the sparse and the dense equations; both end the run.
[[noreturn]] void denseblup();
[[noreturn]] void get_ebvs();

}  // namespace tvn
