// Controls, work vectors and results of the iterative solvers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct solveits_t {
  int32_t maxiter = 50000;
  double c_conver = 1e-7;
  double d_conver = 1e-12;
  bool gauss = false;  // Gauss-Seidel iteration
  bool diagsonly = false;
  // ---- fixed controls
  int32_t pcg_reset = 75;  // PCG: the residual recomputed from the equations every so many iterates
  int32_t prniter = 50;    // progress line interval
  double relax1 = 1.5, relax2 = 1.7;      // Gauss-Seidel over-relaxation factors
  int32_t gs_reset1 = 120, gs_reset2 = 1000;  // ... from these iterates on
  int32_t mblox = 500;     // a fixed effect of this many levels is walked level by level
  int32_t iun = 111;       // unit of the block store
  // ---- results of the last solve
  double tau1 = 0, tau2 = 0;  // r'z of the current and the previous iterate
  double alpha = 0;           // step length of the last iterate
  int32_t iter = 0;           // the converging iterate, or maxiter + 1
  double devsq = 0, solsq = 0, conver = 0;  // last convergence figures
  bool converged = false;     // the stopping test was met
  double relres = 0;          // ||b - Kx|| / ||b|| of the solutions, from a fresh product
  // ---- the block walks
  int32_t ncall = 0;          // running block number
  bool singleblox = true;
  Vec<logical> diaopt;        // per block: an inverse is in the block store
  Vec<int32_t> blklim;        // Gauss-Seidel: last equation of each equation's block
  Vec<int32_t> nnn;           // (1..2 mfit): k(k+1)/2
  Vec<int32_t> mm;            // (krand)
  Vec<int32_t> mmm;           // (0..2 mfit)
  // ---- vectors over the equations
  std::vector<std::string> npd_note;  // the likely cause, added to a stop on equations not positive definite
  Vec<double> diainv;         // inverted diagonals (SSOR: the scaling)
  Vec<double> adjold, adj2, prev;
};

extern solveits_t solveits;

}  // namespace tvn
