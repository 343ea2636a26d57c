// PX-EM algorithm.
#pragma once

namespace tvn {

void pxem_setup();

}  // namespace tvn
