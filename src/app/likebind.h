// The evaluations of the maximisers bound to the analysis' evaluation object.
#pragma once

namespace tvn {

// Binds every member of likefns still empty to the analysis' evaluation
// object (likefns_of the analysis' context and search state); members
// already set (a test's) are kept.
void bind_likelihood();

}  // namespace tvn
