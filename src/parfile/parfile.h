// Parameter-file reader.
#pragma once

namespace tvn {

void read_parfile();

}  // namespace tvn
