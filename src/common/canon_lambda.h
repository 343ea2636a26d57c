// Options of the lambda weights of single-step analyses.
#pragma once

namespace tvn {

struct canon_lambda_t {
  bool mvlambda = false;  // trait-specific lambda
};

extern canon_lambda_t canon_lambda;

}  // namespace tvn
