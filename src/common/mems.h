// Settings of the hybrid marker model and of genotype handling read from the
// parameter file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/tvn_array.h"

namespace tvn {

struct mems_t {
  int32_t nsnp = -1;                  // markers; -1 not given
  int32_t msnp = 0;                   // marker values per genotype record, never below nsnp
  std::string how_poly = "allanis";   // or "a22only"
  std::string how_mmeaa = "separ";    // or "addin"
  std::string how_multa21 = "mklcs";  // products with the block A21
  std::string how_impute = "imppcs";  // "choles", "pardis", "imppcg" or "imppcs"
  bool ignore_genos = false;
  bool ghgblock = false;
  bool no_ghg22 = false;
  // ---- the marker matrix of the hybrid marker model
  int32_t kkmark = 0;                 // equations before the marker equations (markers within traits)
  // (genotyped animal, marker): allele counts as read, centred in place
  Mat<double> xmm2;
  double xmm2_fac = 1.0;              // scale of the marker solutions, 1/sqrt(nsnp) once read
  // (genotyped animal, marker): the whole-number counts 0, 1, 2 as read, one
  // byte each, instead of xmm2 in the H-inverse run whose G is formed in APY
  // parts only (g22_parts_from_counts); xcnt2_tab (3 nsnp): the centred
  // value of count c of marker j at 3 (j - 1) + c
  Mat<uint8_t> xcnt2;
  std::vector<double> xcnt2_tab;
  // ---- marker input
  bool use_hashtab = false;           // animals looked up in the hash table of identities
  std::string how_read69 = "DAT";     // form of the marker file: "DAT", "BI1", "BR4"
  Vec<int8_t> ivec1;                  // (msnp) record buffer of "BI1" files
  Vec<float> tvec4;                   // (msnp) record buffer of the other forms
  double omega = 1.0;                 // weight of the marker prior in principal components (m xmm2_fac^2)
  Mat<double> sigmark;                // (q, q) inverse covariance matrix of the marker effects
  // ---- equations of the hybrid marker model
  int32_t mrkfit = 0;                 // fitted rank of the marker/animal effect
  int32_t nanpoly = 0;                // levels of the additional polygenic effect
  int32_t kkmrk0 = 0;                 // equations before the marker/animal effect
  int32_t neqmark = 0;                // last equation of the marker effects
  int32_t kkpoly0 = 0;                // equations before the polygenic effect
  int32_t kkpoly = 0;                 // its last equation
  // ---- blocks A^11, A^12, A^21, A^22 of the NRM inverse in compressed rows
  int64_t nnz_a11 = 0, nnz_a12 = 0, nnz_a22 = 0;  // capacities
  int64_t nrc11 = 0, nrc12 = 0, nrc22 = 0;        // elements stored
  int64_t nlnz_a11 = 0;               // elements of the Cholesky factor of A^11 of the imputation; 0 none
  Vec<int64_t> kfirst, kfirst2, kfirst3;          // row pointers of A^12, A^21, A^22
  Vec<int32_t> kvcol, kvcol2, kvcol3;             // columns
  Vec<double> zhza12, zhza21, zhza22;             // values
  Vec<int64_t> knext;                             // links while a block is built
  bool blas3 = false;                 // products of the hybrid model by level-3 BLAS
  bool z13secnd = true;               // block 31 of the equations stored apart from block 13
  // ---- options of the hybrid marker model
  std::string how_mmea11 = "separ";     // sigma-inverse x A^11: "separ" in every product, "addin" assembled
  std::string how_a22inv = "external";  // A22-inverse of "a22only" read from "A22Inv.dat"
  std::string how_multzhz33 = "mklcs";  // products with block 33
  std::string how_genorder = "wi_traix";  // blocks 2 and 3: animals or markers within coefficient
  std::string how_theta = "incore";     // A^21 (A^11)^-1 A^12 held in xmm33
  bool sigmark_prop = true;           // marker covariance = that of the marker/animal effect / nsnp
  bool mam11_done = true;             // false: the split of the NRM inverse factorises A^11
  // ---- equation ranges of the hybrid marker model
  int32_t neqbvs = 0;                 // equations of the breeding-value model
  int32_t kkfix = 0;                  // equations of the fixed part taken by the deflation
  int64_t nrc13 = 0, nrc31 = 0, nrc33 = 0;  // elements of the stores of blocks 13, 31, 33
  // ---- imputation products
  Mat<double> xmm4;                   // (nsnp, nsnp) M1' A^11 M1, lower triangle
  Mat<double> xmm33;                  // (nanim22, nanim22) A^21 (A^11)^-1 A^12 ("a22only"), lower triangle
  double t_s5[20] = {};               // wall-clock seconds of the phases; [0] the imputation
  double xx0 = 0.0;                   // seconds since the start at the last imputation time stamp
  double xx00 = 0.0;                  // seconds since the start at the start of the iterations
  // ---- the genotyped rows taken out of the store (0-based row starts,
  // positions from 0): block 13 by rows of the genotyped equations (columns
  // in block 1), block 31 its transpose by rows of block 1 (columns counted
  // from kkmark), block 33 among genotyped equations (lower triangle by rows,
  // diagonal last, columns counted from kkmark)
  std::vector<int64_t> lfirst, lfirst2, mfirst;
  std::vector<int32_t> lvcol, lvcol2, mvcol;
  std::vector<double> zhz13, zhz31, zhz33;
};

extern mems_t mems;

}  // namespace tvn
