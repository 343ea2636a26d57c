// Scalars of the current AI-REML iterate.
#pragma once

#include <string>

namespace tvn {

struct aireml_terms_t {
  double alpha = 1;    // step-size factor: 1 the full Newton step
  double cut = 1;      // fraction of the Newton step its limits left (log-scale change, predicted gain): 1 all
  double tau = 0;      // ridge added to the AI matrix (0 none)
  double slope = 0;    // derivative of -log L along the step (negative: ascent)
  double prox = 0;     // "Newton decrement", 0.5 x slope
  double norm = 0;     // norm of the gradient of the parameters not held fixed
  double pnorm = 0;    // relative change of the parameter vector; -999 not defined
  std::string myjacob = "newjacob";  // Jacobian method: "newjacob" or "spsjacob"
};

extern aireml_terms_t aireml_terms;

}  // namespace tvn
