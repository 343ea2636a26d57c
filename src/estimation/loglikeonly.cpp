// The single-evaluation run: the log likelihood at the starting values is
// the result, kept as a best point of its own.
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/units.h"
#include "covariance/param.h"
#include "estimation/estimation.h"

namespace tvn {

void single_evaluation(double logl) {
  screen() << ff("Single log L evaluation:", logl) << '\n';
  writebestpoint(-1, 0);
  tavrindone();
}

}  // namespace tvn
