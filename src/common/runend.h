// How a run that reaches its normal end ends: with exit status 2 instead of
// 0 when a result was written from an iterative solution or a maximisation
// of the likelihood that did not converge (a solver at its limit of
// iterates or far from its criterion, AI-REML, EM or PX-EM at theirs).
#pragma once

#include <string>

namespace tvn {

struct runend_t {
  bool unconverged = false;  // some result of the run did not converge
  std::string what;          // the first that did not: the solver or the search
};

extern runend_t runend;

// Notes that the results of what (a solver or a search) did not converge.
void note_unconverged(const std::string& what);

}  // namespace tvn
