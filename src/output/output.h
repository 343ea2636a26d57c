// The results of an analysis: the summary of the estimates, the solutions
// of the fixed and random effects, the residuals, and the BLUP-only runs.
//
// For everyone who reads a run's results: the driver calls these writers at
// the end of an estimating run (steps 15 to 17 of ARCHITECTURE.md), and the
// solvers, the penalised and pooling runs and the simulation write their
// solution and summary files through them. They read the shared records the
// run left (estimates, derivs, solutions, orders, mudmap, levels, the factor
// or its inverse in sparse or densemme) and write text files through the
// one module for fixed-column output.
//
// Status: a file that cannot be written or read back stops the run naming
// it (stoptavrin); a result file replaces its file only when it is complete
// (written under "<name>.part" and renamed). Sampling errors come from the
// inverse of the AI matrix without its directions of no information, whose
// parameters are named in a warning.
//
// The interface: this header (the stage's steps in the driver), and
//   output/estsum.h    the summary of estimates and its blocks
//   output/randsoln.h  the lines of the random-effect solution files, the
//                      inverse elements and the inbreeding they print
//   output/allsolns.h  "AllSolutions.dat"/".BIN" ("--pymix")
//   output/mmeeq.h     the listing of the equations ("MMECoeffMatrix.dat")
#pragma once

#include <string>
#include <vector>

namespace tvn {

// The result files of an earlier run in the working directory that this run
// writes again (the set-up summaries, the best point unless the run continues
// from it, the files of the AI matrix, the summary with its side files, the
// solutions of the random effects and the curves of the covariables of any
// name, the residuals), with
// what a killed run left unfinished of them ("<name>.part"); links and the
// files the run reads are never among them. The removal comes at the start
// of an estimating run, so that one killed before its end never
// leaves its results beside those of another run; one the run may not write
// (a read-only file) stops it, as writing it would.
std::vector<std::string> earlier_results();
void remove_earlier_results();
// The files of names of an earlier run removed by the same rules, for a run
// that writes other results (the H-inverse run): each with its "<name>.part".
void remove_results(const std::vector<std::string>& names);

// "SumEstimates.out" and its side files from estimates, derivs and the
// likelihoods of the run (step 17).
void write_estimates();
// The standard errors of the solutions when they are asked for and missing:
// the factor at the estimates made current and inverted within its pattern.
void force_solerrors();
// "FixSolutions.out", the curves of the covariables and their LaTeX tables,
// with record counts and raw means from one pass over the data file per
// effect; opens "AllSolutions.dat" with "--pymix".
void write_fixsolns();
// "RnSoln_<effect>.dat" per random effect (with its standard errors, the
// outlier statistics and the combined files where the model asks for them);
// closes "AllSolutions.dat".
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
