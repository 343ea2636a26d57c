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

// The matrix of a model with variances held at zero (estimates.atzero):
// the equations of the held rows lie apart from all others, and their block
// does not change while they are held. The rows kept are factorised and
// inverted in a pattern of their own (the factor's pattern restricted to
// them); the held columns' factor and inverse are those of the first full
// factorisation and inversion, so that the storage holds what the full ones
// give. Filled and used by the likelihood (likelihood/heldzero.h).
struct held_block_t {
  int64_t pattern_id = 0;        // pattern of the storage the fields are of (0: none)
  std::vector<int32_t> pairs;    // (effect, row) of each held covariance row, in turn
  std::vector<char> held;        // (0:n): ordered row held
  std::vector<int32_t> hcols;    // held rows, ascending
  std::vector<int64_t> hoff;     // (hcols + 1): start of each held column in f_off and i_off
  std::vector<int32_t> krow;     // kept row i (1..nk, index i - 1) -> ordered row
  std::vector<int64_t> kpos;     // kept entry p (index p - 1) -> its position in xspars
  factor_t kept;                 // the kept rows' matrix
  std::vector<double> key;       // held rows' covariance inverses the held columns are of
  std::vector<double> a_dia;     // and their diagonals as built
  std::vector<double> f_dia, f_off, i_dia, i_off;  // factor and inverse of the held columns
  bool factored = false, inverted = false;         // f_ and i_ hold
  bool apart = true;             // no build has linked held and kept rows
  bool told = false;             // the run was told of the kept rows
  // what the storage holds: 0 nothing of the held block, 1 a full factor of
  // that block, 2 a factor spliced from kept's and the held columns; of the
  // factor factor_id
  int32_t state = 0;
  uint64_t factor_id = 0;
};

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
  held_block_t held;
};

extern sparse_t sparse;

}  // namespace tvn
