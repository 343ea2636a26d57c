// Covariance parameterisation and covariance-matrix inverses.
#pragma once

namespace tvn {

void covs2parvec(bool first);

}  // namespace tvn
