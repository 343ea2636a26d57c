// Work data of the products with A22 that the diagonal of H uses.
#pragma once

#include "common/logical.h"
#include "common/sparse_rows.h"
#include "common/tvn_array.h"

namespace tvn {

struct a22indirect_t {
  Vec<logical> mmm;          // (animals) genotyped or an ancestor of a genotyped animal
  Vec<double> ee;            // (animals) work vector of the Colleau-type passes
  Vec<double> a22dia;        // (nanim22) diagonal of A22
  bool a22mmm_set = false;   // mmm, ee and the NRM-inverse diagonal are prepared
  bool a22dia_set = false;   // a22dia is filled
  symcsr_plan a22plan;       // the symmetric product with the lower triangle of A^22
};

extern a22indirect_t a22indirect;

}  // namespace tvn
