// Wall-clock and CPU seconds of the passes of the analysis (data passes,
// relationship blocks, factorisation, inverse, traces, ...), summed per pass
// from one reset to the next. A pass_timer scope times one pass; scopes may
// nest, and a pass then counts only the time outside the passes inside it,
// so that the rows add up to the time spent in any of them. CPU time is that
// of the whole process (every thread): CPU over wall shows how much of a
// pass runs in parallel. Timers inside a parallel region or on another
// thread than the first are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tvn {

enum class pass_id : int {
  data_qhq,        // the data pass of the assembly: record kernels and scatter
  data_resid,      // the data passes of the residual derivative matrices
  data_ypy,        // the y'Py terms: the data passes of the residual parameters
  relationship,    // the relationship blocks of the assembly
  relation_der,    // the relationship blocks of the derivative matrices
  assembly,        // the rest of the assembly (clearing, covariables, right-hand side)
  factorisation,   // sparse or dense Cholesky factorisation
  inverse,         // sparse inverse or adjoint of the factorisation
  traces,          // traces of the derivative matrices against the inverse
  ypy_random,      // the y'Py terms of the random-effect parameters
  ai_working,      // the working variables of the AI matrix (one data pass)
  ai_factor,       // the AI matrix from the working variables and the factor
  likelihood,      // the rest of a likelihood: covariance inverses, solve
  gradient,        // the rest of the gradient: log determinants, set-up
  step,            // Jacobian, Newton step, line search and the rest of an iterate
  // the stages of the set-up and of the end of a run
  pedigree,        // pedigree: reduction, list, pruning
  data_scan,       // data checks and the first scan of the data
  relinv,          // relationship inverses and inbreeding
  recode,          // equation numbers, recoding, model summary, parameters, least squares
  adjacency,       // the adjacency structures of the equations
  order,           // the ordering of the equations (METIS, AMD, ...)
  symbolic,        // symbolic factorisation and its file
  equations,       // the rest of the ordering stage: equation maps, new numbers
  like_setup,      // the storage and set-up of the likelihood
  output,          // standard errors, solution and result files
  count
};

struct pass_row {
  std::string name;
  int64_t calls = 0;
  double wall = 0, cpu = 0;
};

class pass_timer {
 public:
  explicit pass_timer(pass_id id);
  ~pass_timer();
  pass_timer(const pass_timer&) = delete;
  pass_timer& operator=(const pass_timer&) = delete;

 private:
  int id_;
  bool on_;
};

// Clears the sums.
void pass_times_reset();
// The sums since the last reset, one row per pass in the order of pass_id.
std::array<pass_row, static_cast<size_t>(pass_id::count)> pass_times();
// The table of the sums since the last reset on the screen and the log
// (passes never entered left out), with the total; under a title line.
void write_pass_times(const std::string& title);

}  // namespace tvn
