// The evaluations a maximiser asks of the likelihood, as one set of callables:
// an analysis binds them to the likelihood stage (the default), tests bind
// them to dense computations of their own. Every search of this stage calls
// the likelihood only through the set in force.
#pragma once

#include <cstdint>
#include <functional>

namespace tvn {

struct likefns_t {
  // -2 log L and log L at x (nparm elements); iopt as the likelihood takes it
  // (0 plain, 1 with derivative matrices, -1 no cache look-up, -2 validation).
  std::function<void(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt)> loglike;
};

// The set in force; empty members are bound to the likelihood stage when the
// analysis starts.
extern likefns_t likefns;

}  // namespace tvn
