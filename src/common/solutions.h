// Right-hand side and solutions of the mixed model equations, the diagonal
// of their inverse for standard errors, and the work values of the writers of
// random-effect solutions.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct solutions_t {
  Vec<double> rhs;          // (n)
  Vec<double> solns;        // (0:n): element 0 is 0, the solution of an equation left out
  Vec<double> solsave;      // (0:n): saved copy of solns, element 0 is 0
  Vec<double> solerrs;      // (n): diagonal of the inverse of the coefficient matrix
  bool solserrors = false;  // solerrs is filled
  // ---- random-effect solution files
  Mat<double> uv;           // (krfit, levels) (G^-1 u)_i of the outlier statistics of one effect
  double serrpc = 0;        // prediction error variance of a back-transformed solution
  Vec<logical> setzero;     // (neqns): original equation constrained to zero; may be unallocated
  // ---- an iterative solution, for the head of the solution files (solver
  // empty: none): its solver, iterates, whether it converged, and the
  // relative residual ||b - Kx|| / ||b|| from a fresh product
  std::string iter_solver;
  int32_t iter_count = 0;
  bool iter_converged = true;
  double iter_residual = 0;
};

extern solutions_t solutions;

}  // namespace tvn
