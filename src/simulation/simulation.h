// Data simulation: replicate data files with the structure of the user's
// data file (the same subjects, records, traits and codes) and trait values
// drawn from the model and the covariance matrices of the parameter file,
// and the kernels that draw them.
//
// Half-stored matrices are upper triangles by rows (common/packed.h);
// factors and flags are column-major ld x ld blocks. Every deviate comes
// from the shared generator (snorm, common/randoms.h) in a fixed order, so
// that equal seeds give equal results.
//
// In a run: simulation run `simulate_data` (simulation,
// `simulation/simulation.h`; ends the run). Writes the records `datavecs`,
// `combinations.ncombi`, `numbers.nsubject`, `residualvars.eevec`. Reads
// `model`, `levels`, `means`, `mudmap`, `pedigreelist`, `nnrminverse`,
// `socialeffects`, `phimat`, `ssimulation`. Files written: "recoded5.bin",
// "SimData<r>.dat", "RandomSeeds".
//
// The simulation run (simulation, `simulation/simulation.h`; "--simul"
// with a count) branches off right after the relationship inverses and ends
// the run: `simulate_data` refuses the models it cannot simulate, then the
// working state of `sim::SimRun` (`simulation/simrun.h`) passes once over the
// data (`gather_sim`: the levels of every record per subject into
// "recoded5.bin", looked up by the same helpers as the recoding, `recode.h`),
// seeds the generator (`setup_randnos`) and writes each replicate
// "SimData<r>.dat" whole (a `TextOut` opened whole): the
// random-effect values (`sample_levels`: pivoted factor `jvvninitial` times
// `snorm` deviates, parent average plus Mendelian sampling with the
// inbreeding coefficients `get_inbreed` of output makes sure of), then per
// subject its residuals from `get_sigres` of covariance (`rr_residual_matrix`
// in random regression) and one line per record, in free format or through
// `FFormat` with the parameter file's SIMULFMT; social models go through a
// scratch file and the mates' values (`dilution_factor` of mme). Draws are made
// in one fixed order from the one generator, single-threaded.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

// The simulation run (run option "--simul"): ssimulation.nrepsim files
// "SimData001.dat", ..., then the check of sample against population
// covariances on the screen; ends the run.
[[noreturn]] void simulate_data();

// Cholesky factor with diagonal pivoting of the half-stored matrix s of
// order n, stopped after nrank pivots (reduced rank). Row i of fac holds the
// i-th column of the factor indexed by the variables' own numbers:
// fac(i, c) = element of variable c in pivot step i (0 for variables pivoted
// before); rows beyond nrank are zero. mask(r, c) is true exactly where
// fac(r, c) is not zero. The largest remaining diagonal is pivoted first
// (the earlier of equal ones); one below tol stops the run. fac and mask are
// overwritten over ld x ld elements; s is not changed.
void jvvninitial(std::span<const double> s, std::span<double> fac, double tol,
                 std::span<logical> mask, int32_t n, int32_t nrank, int32_t ld);

// A vector with the covariance of the factor: nrank deviates z drawn in turn
// from snorm, x(c) = sum over u of fac(u, c) z(u) for the flagged terms,
// c = 1..n (x[0..n-1]); z receives the deviates.
void correlated_draw(std::span<const double> fac, std::span<const logical> mask, int32_t n,
                     int32_t nrank, int32_t ld, std::span<double> z, std::span<double> x);

// The levels of one random-effect covariance matrix and how they are related:
// "IDE" and "KIN" independent levels, "NRM" animals of a pedigree whose known
// parents (running numbers sire, dam, 0 unknown) come before them, with
// inbreeding coefficients inbr (level l at index l-1).
enum class SimStructure { ide, nrm, kin };
struct SimLevels {
  SimStructure kind = SimStructure::ide;
  int32_t nlev = 0;
  const int32_t* sire = nullptr;
  const int32_t* dam = nullptr;
  const double* inbr = nullptr;
  const int32_t* ids = nullptr;  // identities of the animals, for messages
  std::string_view name;         // the effect, for messages
};

// Draws coefficient i = 1..n of every level l of a random effect with the
// half-stored covariance matrix s of order n and rank r (r deviates per
// level, level by level): values[(i-1) + (l-1) ldv]. A pedigree effect gets
// the parent average plus sqrt(1/2 - (F_s + F_d)/4) (both parents known),
// sqrt(3/4 - F_p/4) (one) or 1 (none) times the deviate vector x. scov
// (half-stored) receives the sum of x x' over the levels divided by
// nlev - 1 for "IDE" and "NRM" (zero for "KIN" and for fewer than two
// levels). A parent number outside 0..l-1 stops the run.
void sample_levels(std::span<const double> s, int32_t n, int32_t r, double tol, const SimLevels& lv,
                   double* values, int64_t ldv, std::span<double> scov);

// Residual covariance matrix (half-stored, order n) of the records of one
// subject of a random-regression analysis: record i has trait trait[i],
// control-variable level level[i] and residual class cls[i]; records at
// different levels are independent, records at one level covary as the
// class's matrix eevec(:, class) (half-stored over the nq traits) says, but
// records of one trait at one level not at all when repeat_rr0.
void rr_residual_matrix(int32_t n, const int32_t* trait, const int32_t* level, const int32_t* cls,
                        const Mat<double>& eevec, int32_t nq, bool repeat_rr0, std::span<double> r);

}  // namespace tvn
