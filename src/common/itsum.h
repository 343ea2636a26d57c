// Pooling of part analyses by iterative summation.
#pragma once

namespace tvn {

struct itsum_t {
  double itsum_diafact = 1.0;
};

extern itsum_t itsum;

}  // namespace tvn
