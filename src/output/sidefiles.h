// Side files of the estimates summary: the part estimates of an analysis of
// a subset of traits for pooling, the records of the quadratic
// approximation of the likelihood over a tuning constant, the information
// criteria of random-regression runs and the row of the LaTeX table.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

inline constexpr int quapprox_unit = 19;  // "LogL4Quapprox.dat"
inline constexpr int aic_unit = 79;       // "aic.out"
inline constexpr int esttex_unit = 111;   // "ests.tex"
inline constexpr int subsets_unit = 25;   // the list of part-estimate files
inline constexpr int subset_unit = 26;    // a part-estimate file

// Opens a side file (appended to or replaced); a file that cannot be opened
// stops the run naming it, as every file of the run does.
bool open_sidefile(int u, const std::string& name, bool append);
// Closes it; a failed write stops the run naming the file.
void close_sidefile(int u, const std::string& name);

// "EstimSubSet" followed by the data-file numbers of the traits joined by
// "+", and ".dat".
std::string subset_file_name();
// The part-estimate file of this analysis and its line in the list file;
// nothing for one trait, an effect within the residual, the best-point mode
// or covariances between random effects.
void write_subset_ests(const Array<double, 3>& sig, const Vec<std::string>& covlines);

// The record of the run's tuning constant with log L, if the run has one.
void append_quapprox();
// The record of the relationship of a single metafounder with log L, the
// log determinants and the components.
void append_mf_quapprox();
// One line of "aic.out": parameters, log L, -1/2 AICC, -1/2 BIC, orders and
// ranks of fit and the residual classes.
void append_aic(int32_t p, double logl, double aicc, double bic);
// One row of "ests.tex" from the four values per matrix of texvals.
void write_ests_tex(const Mat<double>& texvals);

}  // namespace tvn
