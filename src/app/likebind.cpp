// The estimation library reaches the likelihood only through likefns (it
// sits below the likelihood in the library graph); the driver, which links
// both, makes the binding when an analysis starts.
#include "app/likebind.h"

#include "estimation/likefns.h"
#include "likelihood/likelihood.h"

namespace tvn {

void bind_likelihood() {
  if (!likefns.loglike)
    likefns.loglike = [](double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) {
      loglike(x, nparm, m2logl, logl, iopt);
    };
  if (!likefns.derivatives) likefns.derivatives = [] { derivatives_mmm(); };
  if (!likefns.average_info) likefns.average_info = [](int32_t& n) { average_info(n); };
}

}  // namespace tvn
