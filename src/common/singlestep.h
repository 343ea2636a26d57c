// Genotyped-animal bookkeeping of single-step analyses, and the thread count
// requested by options or the parameter file.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct singlestep_t {
  int32_t nthread = -1;  // requested threads; 0 or less: half the processors
  std::string how_precond = "imprssor ";  // preconditioner, 9 characters
  int32_t krndgin = -1;   // genomic (H-inverse) random effect; -1 find it
  int32_t krndmark = -1;  // random effect carrying the marker effects
  // ---- set from the parameter file (option blocks)
  int32_t krndpoly = -1;            // polygenic effect of the hybrid marker model; -1 none
  std::string rr_genomic = "X";     // name of the genomic random effect
  bool h22_incore = false;          // dense add-on block of a "HIN" effect kept in memory
  int32_t nanim33 = 0;              // APY core animals (type 3), or the core size asked for
  std::string rr_polyg;             // name of the polygenic random effect (20 characters)
  std::string rr_marker;            // name of the marker random effect (20 characters)
  bool geno_incore = false;         // genotypes kept in memory
  bool ghg_incore = false;          // genetic-group blocks kept in memory
  std::string how_nrm = "nrm444";   // products with the NRM inverse
  // --- animal types and the add-on block (added with the HIN add-on block)
  Vec<int32_t> itvec;     // (animals) type: 1 plain, 2 genotyped, 3 APY core, 9 phantom group
  Vec<int32_t> nan_type = Vec<int32_t>(9);  // animals per type code, 0 until counted
  int32_t nanim11 = 0;    // non-genotyped animals
  int32_t nanim22 = 0;    // order of the genotyped block (types 2, 3 and 9); -99 not counted
  // (animals) running number within the animal's group: genotyped animals
  // 1..nanim22 (APY core first), the others among themselves; -99999 none.
  // For a "HIN" effect: position in the add-on block, 0 none.
  Vec<int32_t> ieqkk;
  Vec<int32_t> jeqkk;     // (nanim22) animal of each genotyped running number, 0 for a group
  Mat<double> h22add;     // (nanim22, nanim22) add-on block, lower triangle
  // --- end animal types
  // ---- genotyped animals of the genomic relationship matrices
  Vec<int32_t> jtvec;     // (animals) itvec kept while all marker information is ignored
  int32_t nanim44 = 0;    // APY non-core genotyped animals
  Vec<int32_t> keqkk;     // (animals) row of a kept non-genotyped animal in A^11, 0 none
  Vec<logical> mmty;      // (animals) relative of genotyped animals
  int32_t nan22cor = 0;   // APY core animals numbered
  std::string how_mult3 = "dsymv ";  // route of the indirect A22-inverse products
  // ---- the dense genotyped block of the single-step equations
  std::string how_factor = "dpotrf";  // factorisation of the dense block
  std::string how_mult = "dsymv ";    // products with the dense block
  int32_t kkstart = 0;   // equation offset of the animal effect (first dense equation - 1)
  int32_t kkeqns = 0;    // equations of the dense block
  int32_t kkend = 0;     // last equation of the dense block
  int32_t ndensub = 1;   // sub-blocks of the dense block
  int32_t kkeqnsub = 0;  // equations per sub-block
  int32_t kkeqnrows = 0; // held rows of each sub-block (APY parts: the core animals' equations, first); 0: all
  Vec<int32_t> ieqsub;   // (kkstart+1..kkend) sub-block of each dense equation
  Array<double, 3> zhzddd;  // (kkeqnsub or kkeqnrows, kkeqnsub, ndensub) the sub-blocks, upper triangles
  // ---- the diagonal and block preconditioners of the single-step PCG: the
  // lower triangles and diagonals of the dense blocks hold the factor or
  // inverse, the coefficient diagonals are saved for the product
  Mat<double> zdia2, zdia2c;  // (kkeqnsub, ndensub) coefficient / preconditioner diagonal of each sub-block
  Vec<double> zdia3, zdia3c;  // (kghg1..kghg2) the same for the group block
  bool swap_zdia2 = false, swap_zdia3 = false;  // the dense diagonals are not the coefficients
  bool zhz_invert = true;     // genotyped sub-blocks inverted after the factorisation
  bool ghg_invert = true;     // the group block inverted after the factorisation
  std::string how_factor3 = "dpftrf";  // level blocks above fac3min: factor in rectangular full packed form
  int32_t fac3min = 25;       // largest order of a level block kept as a packed (generalised) inverse
  std::string how_dstore = "incore";   // level blocks stored in hhblox
  Mat<double> hhblox;         // (mfit(mfit+1)/2, blocks) stored inverse or factor of each coupled level block
  Vec<double> rrg;            // (kkrrg) right-hand side of the dense factor solves
  // ---- single-step BLUP by iteration on data (with trait-specific lambda
  // zhzddd holds (G22 + lambda_k A22)^-1, full, one slice per canonical trait)
  Vec<int32_t> iangeno;   // (animals) running number of a genotyped animal
  Vec<int32_t> jangeno;   // (nanim22) animal of each genotyped running number
  Vec<double> ztemp;      // (equations) relationship part of the diagonal
  Vec<int32_t> dense_row; // (equations) 2: a genetic-group equation (dense block), else 0
  Vec<double> zdia4, zdia4c;  // (lim1) diagonal of the covariable block and of its factor
  Mat<double> nrmdia;     // (animals, matrices) 1/d of every animal of each relationship matrix
  Mat<double> nrmdia2;    // (animals, matrices) diagonal element of each NRM inverse
};

extern singlestep_t singlestep;

}  // namespace tvn
