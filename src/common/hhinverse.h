// Options of the genomic relationship matrix and the H-inverse.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct hhinverse_t {
  double hlambda = -9;  // weight of G against A22; -9 = unset
  bool hlamb_set = false;  // lambda given as a run option
  std::string how_solve_d1 = "XXXXXXX";  // solver of the H-inverse diagonal; X... = unset
  // ---- set from the parameter file (option blocks)
  double hepsil = 0.01;             // added to the diagonal of G when positive
  std::string apy_form = "FULLINV";  // or "MISZTAL", "MISZTA2".."MISZTA4", "WOODBUR"
  bool need_deth = false;           // log determinant of a "HIN" effect from "deth.dat"
  bool scale_agamma = false;
  bool agamma_out = false;
  std::string how_mfgamma = "glsqu";  // or "emalg"
  double freqmf = 0.0;              // minimum allele frequency of the Gamma estimate
  std::string how_center = "FREQ";  // centring of genotypes (4 characters)
  std::string how_grm = "VRADEN1";  // method of G: "VRADEN1", "YANG"; "x": G-inverse given
  std::string ff_g22inv = "GRMInv.dat";  // inverse-GRM file of back-solving
  bool binfile_g22inv = false;
  double homega = 1.0;              // factor of the A22 inverse
  double htau = 1.0;                // factor of the G inverse
  double halpha = 0.0;              // G replaced by beta G + alpha
  double hbeta = 1.0;
  bool need_gmeans = false;         // alpha not 0 or beta not 1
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
  int32_t nhdiag = 0;               // -9: the diagonal of H is asked for
  std::string how_hdiag = "AFTER";  // or "TLIKE": end after the diagonal
  bool scalegtoa22 = false;
  bool metaest_only = false;
  bool agamma_only = false;
  // --- metafounders and the add-on block (added with the metafounder builder)
  double deth = 0.0;                // log determinant of H
  double meta_scale = 1.0;          // metafounder scale factor k
  int32_t mfnn = -1;                // SNPs used in the Gamma estimate
  // --- end metafounders
};

extern hhinverse_t hhinverse;

}  // namespace tvn
