// Controls of the iterative solvers.
#pragma once

#include <cstdint>

namespace tvn {

struct solveits_t {
  int32_t maxiter = 50000;
  double c_conver = 1e-7;
  double d_conver = 1e-9;
  bool gauss = false;  // Gauss-Seidel iteration
  bool diagsonly = false;
};

extern solveits_t solveits;

}  // namespace tvn
