// The evaluations of the maximisers bound to the likelihood stage.
#pragma once

namespace tvn {

// Binds every member of likefns still empty to the routine of the
// likelihood stage; members already set (a test's) are kept.
void bind_likelihood();

}  // namespace tvn
