// Solutions of the mixed model equations.
#pragma once

namespace tvn {

struct solutions_t {
  bool solserrors = false;  // the diagonal of the inverse is wanted for standard errors
};

extern solutions_t solutions;

}  // namespace tvn
