// The mixed model matrix of the analysis in compressed factor storage (the
// one instance of factor_t the driver passes to the numerical core), with
// the right-hand side, the dense covariable block and the work rows of the
// assembly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bigpages.h"
#include "common/factor.h"
#include "common/logical.h"

namespace tvn {

struct sparse_t : factor_t {
  double denseprop = 0.0;  // per cent fill from which trailing columns form the dense block
  int32_t maxdense = 10000;  // largest dense trailing block
  // ---- assembly: right-hand sides and the covariable block, filled over a data pass
  Vec<double> xrhs;          // (nsrow-1): right-hand sides, by new equation number
  Mat<double> xhx;           // (lim1, lim1): covariable block, upper triangle, by position
  // ---- the weighted design row of one record and the block of one subject:
  // position 0 the right-hand side, 1..lim1 the covariables, lim1 + p the
  // subject's p-th equation
  Vec<double> row;           // (0:lim1+N)
  Vec<logical> lrow;         // (0:lim1+N): row not 0
  Mat<double> qhq;           // (0:lim1+N, 1:N): column p the subject's p-th equation
  Mat<logical> llqhq;        // shape of qhq: pattern of the adjacency pass
  bool llqhq_only = false;   // pattern only: row2qhq marks llqhq instead of adding
  Vec<int32_t> nzrow;        // (lim1+N+1): scratch, the non-zero positions of a row
  // adjacency build: column 1 flags the equations with a right-hand-side
  // entry, column k >= 2 collects the row of the k-th dense equation
  Mat<int32_t> llxrhs;
  // ---- the data part of the assembly. While want_data is set (the
  // residual traces set it), an assembly (build_mmm) of a residual that is
  // one variance for every record keeps in data_dia, data_off, data_rhs and
  // data_xhx what the data pass and the covariable block put into dia,
  // xspars, xrhs and xhx, before the relationship blocks, with the residual
  // inverse data_rinv it is of and data_key, what else it is made of (the
  // pattern, the records, the incidences). An assembly at another residual
  // variance of the same data_key scales the copy instead of passing over
  // the records. builds counts the assemblies; data_of is the count of the
  // last one whose data part is the copy times its residual inverse over
  // data_rinv (0: none). The copy's room is not zeroed as it grows: the team
  // touches its pages first as it copies into it
  bool want_data = false;
  int64_t builds = 0, data_of = 0;
  std::vector<double, zeroed_allocator<double>> data_dia, data_off, data_rhs, data_xhx;
  double data_rinv = 0;
  std::vector<std::byte> data_key;
  // ---- progress of the column factorisation: a line every gsfct_int columns
  int32_t gsfct_int = 25000;
  std::string gsfct_mess = "Factorise MMM";
};

extern sparse_t sparse;

}  // namespace tvn
