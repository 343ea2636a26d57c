// Settings, dense matrices of the genotyped animals and summary results of
// the genomic relationship matrix G, of A22 and of the H-inverse.
//
// Dense genotyped-block matrices have the order singlestep.nanim22, rows and
// columns in the order of the genotyped running numbers; the lower triangle
// (diagonal included) is the master copy. In the APY forms G and A22 are
// held in parts: the core rows (nanim33 x nanim22: the core block, then the
// core by non-core block) and the non-core diagonal (nanim33+1..nanim22).
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct hhinverse_t {
  double hlambda = -9;  // weight of G against A22; -9 = unset; <= 0: H-inverse = A-inverse
  bool hlamb_set = false;  // lambda given as a run option
  std::string how_solve_d1 = "XXXXXXX";  // solver of the H-inverse diagonal; X... = unset
  // ---- set from the parameter file (option blocks)
  double hepsil = 0.01;             // added to the diagonal of G when positive
  std::string apy_form = "FULLINV";  // or "MISZTAL", "MISZTA2".."MISZTA4", "WOODBUR"
  bool need_deth = false;           // log determinant of H ("deth.dat" for a "HIN" effect)
  bool scale_agamma = false;
  bool agamma_out = false;
  std::string how_mfgamma = "glsqu";  // or "emalg"
  double freqmf = 0.0;              // minimum allele frequency of the Gamma estimate
  std::string how_center = "FREQ";  // centring: "FREQ", "HALF", "BASE", "FIXP", "NONE"
  std::string how_grm = "VRADEN1";  // method of G: "VRADEN1", "YANG"; "x": G-inverse given
  bool how_grm_given = false;       // a "HINV HOW" line gave the method
  std::string ff_g22inv = "GRMInv.dat";  // file G-inverse was last written to
  bool binfile_g22inv = false;
  double homega = 1.0;              // factor of the A22 inverse
  double htau = 1.0;                // factor of the G inverse
  double halpha = 0.0;              // G replaced by beta G + alpha J; -9, -19, -29: computed
  double hbeta = 1.0;
  bool need_gmeans = false;         // the means of G and A22 are needed
  double base_limit = 0.05;         // limit of estimated base allele frequencies
  std::string how_a22 = "COLLEAU";  // or "INDIREC"
  int32_t mrhs_par = 0;             // right-hand sides per solve of the indirect A22 inverse; -9 default
  bool a22_only = false;            // A22 and its inverse only
  bool a22_out = false;
  std::string how_houtput = "GINFI";  // form of the H-inverse file: "GINFI", "BIN...", "DELTA"
  bool g22_out = false;
  bool g22inv_out = false;
  bool a22inv_out = false;
  bool tmatrix_out = false;
  bool binfile_g22 = false;
  bool binfile_a22 = false;
  bool binfile_a22inv = false;
  bool binfile_evecs = false;
  bool grm_only = false;            // build G only
  bool g22eig_out = false;          // eigenvalues of G
  std::string how_eigs = "none";    // "EIGONLY" or "EIGVECS"
  bool apylike = false;             // APY or Woodbury form of the G inverse
  std::string apy_core = "PEDFI";   // "FIRST", "RANDM", "PROGY"
  double apy_prop = 0.0;            // APY core as a proportion of the genotyped animals
  double wood_eigpc = -1.0;         // percentage of eigenvalues kept (Woodbury)
  bool check_h22 = false;
  bool h22eig = false;
  int32_t nrhs_pardiso = 200;       // right-hand sides per solve of the log determinant
  bool need_hdiag = false;
  int32_t nhdiag = 0;               // diagonal elements of H to compute; -9 all
  std::string how_hdiag = "AFTER";  // or "TLIKE": end after the diagonal
  bool scalegtoa22 = false;
  bool metaest_only = false;
  bool agamma_only = false;
  // --- metafounders and the add-on block (added with the metafounder builder)
  double deth = 0.0;                // log determinant of H; 0 = not computed
  double meta_scale = 1.0;          // metafounder scale factor k
  int32_t mfnn = -1;                // SNPs used in the Gamma estimate
  // --- end metafounders

  // ---- further settings
  double halpha1 = 0.0;             // the alpha in force after its codes were handled
  double haa = 0.0;                 // alpha found when G is scaled to A22
  bool keep_alpha = false;          // keep a negative given alpha
  bool prelambda = true;            // alpha J added before the blending with lambda
  std::string ensurea22 = "INVERT";  // A22 when missing: "INVERT" its inverse, "BUILDX" it
  std::string a22_content = "XXX";  // what a22 holds: "XXX" nothing, "A22", "INV" its inverse
  bool need_a22 = false;            // A22 itself is needed by the assembly
  double ss_denom = -1.0;           // denominator d of G (1/d once G is formed); -1 not computed
  double zero_h22 = 1e-12;          // elements below it are not written
  std::string x22_nonpd;            // dense matrix whose inversion failed; blank none
  bool use_pardiso = false;         // A22-inverse formed by the sparse direct solver
  bool a11schur = false;            // the Schur term is in a22inv, its storage released
  std::string ff_g22;               // files the matrices were last written to; blank none
  std::string ff_a22;
  std::string ff_a22inv;

  // ---- dense matrices and vectors
  Mat<double> g22;                  // (nanim22, nanim22) G
  Mat<double> g22core;              // (nanim33, nanim22) APY core rows of G
  Vec<double> g22diag;              // (nanim33+1 : nanim22) APY non-core diagonal of G
  Mat<double> a22;                  // (nanim22, nanim22) A22 or its inverse (a22_content)
  Mat<double> a22core;              // APY core rows of A22
  Vec<double> a22diag;              // APY non-core diagonal of A22
  Mat<double> a22inv;               // (nanim22, nanim22) A22-inverse
  Mat<double> a11;                  // (nanim11r, nanim11r) dense A^11 of the indirect operator
  Mat<double> h22;                  // work matrix of the modification of G
  Vec<double> eigz2;                // eigenvalues of the last eigen-decomposition
  Mat<double> v22;                  // its eigenvectors
  Vec<double> fvec;                 // (markers) frequency of the counted allele used for centring
  Vec<logical> lvec;                // (markers) left out of the Gamma estimate
  Mat<double> qall;                 // (metafounders, animals) metafounder proportions
  Mat<double> mfqq;                 // (metafounders, nanim22) ... of the genotyped animals

  // ---- summary results
  int32_t nanim11r = 0;             // non-genotyped animals in the block A^11
  bool g22_done = false;            // raw G formed in this run
  bool a22inv_set = false;          // a22inv holds A22-inverse
  double gbar = 0, dgbar = 0, ggbar = 0;  // means of G: all, diagonal, off-diagonal
  double g22min = 0, g22max = 0, dg22min = 0, dg22max = 0;  // extremes: off-diagonal, diagonal
  double a22bar = 0, da22bar = 0, aa22bar = 0;  // means of A22
  double a22min = 0, a22max = 0, da22min = 0, da22max = 0;
  double detg22 = 0;                // log determinants (0 after an APY inversion)
  double deta22 = 0;
  double deta11 = 0;
  double detgt = 0;                 // log det(tau G^-1 + (1 - omega) A22^-1), for the log det of H
  bool shortcut_done = false;       // the all-genotyped shortcut wrote "FullGRMInv.BIN" in this run
  int32_t nrelated = 0;             // genotyped animals and their relatives (the diagonal of H)
  int32_t nrank = 0;                // eigenvalues of G above 1e-12
  int32_t n95 = 0, n98 = 0, n99 = 0;  // eigenvalues reaching 95, 98, 99 % of their sum
  double eigtop_g22 = 0, eigbot_g22 = 0, condno_g22 = 0;
  int64_t nnz1 = 0, nnz2 = 0;       // elements written by the last dense writes
  double dh22min = 0, dh22max = 0;  // extremes of the diagonal of H22 and their positions
  int32_t idhmin = 0, idhmax = 0;
  double h22min = 0, h22max = 0;    // extremes off the diagonal of H22, rows and columns
  int32_t ihmin = 0, jhmin = 0, ihmax = 0, jhmax = 0;
};

extern hhinverse_t hhinverse;

}  // namespace tvn
