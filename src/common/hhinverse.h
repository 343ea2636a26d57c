// Options of the genomic relationship matrix and the H-inverse.
#pragma once

#include <string>

namespace tvn {

struct hhinverse_t {
  // --- read by the pedigree list
  bool apylike = false;      // the genomic inverse is of the APY kind (animal type 3 meaningful)
  bool agamma_only = false;  // the run writes the metafounder A-inverse only
  // --- end pedigree list
  double hlambda = -9;  // weight of G against A22; -9 = unset
  bool hlamb_set = false;  // lambda given as a run option
  std::string how_solve_d1 = "XXXXXXX";  // solver of the H-inverse diagonal; X... = unset
  // ---- set from the parameter file (option blocks)
  double hepsil = 0.0;              // added to the diagonal of G when positive
  std::string apy_form = "FULLINV";  // or "MISZTAL", "MISZTA2".."MISZTA4", "WOODBUR"
  bool need_deth = false;           // log determinant of a "HIN" effect from "deth.dat"
  bool scale_agamma = false;
  bool agamma_out = false;
  std::string how_mfgamma = "glsqu";  // or "emalg"
  double freqmf = 0.0;              // minimum allele frequency of the Gamma estimate
  std::string how_center;           // centring of genotypes (4 characters)
  std::string how_grm;              // method of G ("x": not given)
  std::string ff_g22inv = "GRMInv.dat";  // inverse-GRM file of back-solving
  bool binfile_g22inv = false;
};

inline hhinverse_t hhinverse;

}  // namespace tvn
