// The maximisers reach the likelihood through likefns, the interface of an
// evaluation object; the driver binds it to the analysis' object when an
// analysis starts.
#include "app/likebind.h"

#include "estimation/likefns.h"
#include "likelihood/likelihood.h"

namespace tvn {

void bind_likelihood() {
  const likefns_t analysis = likefns_of(analysis_likectx(), analysis_search());
  if (!likefns.loglike) likefns.loglike = analysis.loglike;
  if (!likefns.derivatives) likefns.derivatives = analysis.derivatives;
  if (!likefns.average_info) likefns.average_info = analysis.average_info;
}

}  // namespace tvn
