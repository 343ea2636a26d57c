// Options of the genomic relationship matrix and the H-inverse.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct hhinverse_t {
  double hlambda = -9;  // weight of G against A22; -9 = unset
  bool hlamb_set = false;  // lambda given as a run option
  std::string how_solve_d1 = "XXXXXXX";  // solver of the H-inverse diagonal; X... = unset
  // --- metafounders and the add-on block (added with the metafounder builder)
  double hepsil = 0.0;              // epsilon with which "FullGRMInv.BIN" was built
  std::string apy_form = "FULLINV";  // APY forms begin "MISZTA"
  bool need_deth = false;           // log determinant of a HIN effect from "deth.dat"
  double deth = 0.0;                // log determinant of H
  bool scale_agamma = false;        // A-Gamma inverse scaled (written into its header)
  bool agamma_out = false;          // write the A-Gamma inverse in an H-inverse run
  double meta_scale = 1.0;          // metafounder scale factor k
  std::string how_mfgamma = "glsqu";  // method of the Gamma estimate
  double freqmf = 0.0;              // minimum allele frequency of the Gamma estimate
  int32_t mfnn = -1;                // SNPs used in the Gamma estimate
  // --- end metafounders
};

inline hhinverse_t hhinverse;

}  // namespace tvn
