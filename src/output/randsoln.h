// Random-effect solution files "RnSoln_" + effect name + ".dat" and their
// variants: the header line, the solution lines with standard errors and
// accuracies, the inbreeding coefficients they show, and the elements of the
// inverse of the coefficient matrix that the writers read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/recfile.h"

namespace tvn {

// Units of the files of one random effect, and of the export files that
// stay open from the fixed-effect writer to the end of the random ones.
constexpr int rnsoln_unit = 1;      // "RnSoln_" + name + ".dat"
constexpr int rnsoln_tr_unit = 11;  // "RnSoln_" + name + "-tr.dat", back-transformed
constexpr int rrcovars_unit = 17;   // "RRCovars_" + name + ".dat"

// The 121-character header line of random effect t. For an effect with
// structure "NRM" or "SEX" iped receives the number of its relationship
// matrix (whose identities and inbreeding the lines show); else unchanged.
std::string get_wline(int32_t t, int32_t& iped);

// One solution line (without its line end) of a level of effect `effect`:
// the standard error and accuracy are derived from solutions.solerrs
// (unit rnsoln_tr_unit: from solutions.serrpc) when solutions.solserrors is
// set, the layout is chosen by the options in force. F: inbreeding of the
// level, or minus the diagonal of the relationship matrix behind a general
// inverse. se (when given) receives the standard error (0 without them).
std::string sol_line(int unit, int32_t level, int32_t id, int32_t trait, int32_t eq, int32_t effect,
                     double sol, double F, double tii, double gu, double aom,
                     std::string_view label, double* se = nullptr);
// Writes that line to the open unit; lines of the main file (unit
// rnsoln_unit) also go to the "AllSolutions" files when options.pymix_out.
void write_sol(int unit, int32_t level, int32_t id, int32_t trait, int32_t eq, int32_t effect,
               double sol, double F, double tii, double gu, double aom, std::string_view label);

// The "AllSolutions" exports: output/allsolns.h.

// Element (i, j) of the inverse of the coefficient matrix held in its
// storage (i, j equation numbers in the current order; 0 when either is 0).
double inverse_element(int32_t i, int32_t j);

// Makes sure the inbreeding coefficients of every pedigree are in
// nnrminverse.inbreed: computed in this run, read from "inbreed.bin" when
// that file fits this run, otherwise (reported) computed afresh.
void get_inbreed();

}  // namespace tvn
