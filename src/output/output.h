// Estimates, solutions and residuals output.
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
// Residuals of every record to "Residuals.dat" (adjusted: with the
// phenotypes adjusted for the fixed part), sums of squares per trait.
void write_residuals(bool adjusted);
// BLUP-only runs on the sparse and the dense equations; both end the run.
[[noreturn]] void denseblup();
[[noreturn]] void get_ebvs();

}  // namespace tvn
