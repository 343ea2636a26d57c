// Random-effect solution files "RnSoln_" + effect name + ".dat" and their
// variants: the header line, the solution lines with standard errors and
// accuracies, the inbreeding coefficients they show, and the elements of the
// inverse of the coefficient matrix that the writers read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/recfile.h"
#include "output/outlier.h"

namespace tvn {

// Units of the files of one random effect, and of the export files that
// stay open from the fixed-effect writer to the end of the random ones.
constexpr int rnsoln_unit = 1;      // "RnSoln_" + name + ".dat"
constexpr int rnsoln_tr_unit = 11;  // "RnSoln_" + name + "-tr.dat", back-transformed
constexpr int rrcovars_unit = 17;   // "RRCovars_" + name + ".dat"

// The 121-character header line of random effect t, one name over each
// column of its lines: typed, every line ends in an animal-type label;
// diagonals, the lines with standard errors show the diagonal elements of
// the relationship matrix behind a general inverse. For an effect with
// structure "NRM" or "SEX" iped receives the number of its relationship
// matrix (whose identities and inbreeding the lines show); else unchanged.
std::string get_wline(int32_t t, int32_t& iped, bool typed = false, bool diagonals = false);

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

// Trait of the analysis to which a line of coefficient `trait` of the
// effect belongs (the trait of its "AllSolutions" records); 0: none.
int32_t analysis_trait(int32_t trait, int32_t effect);

// Three-character label of an animal type: "NOG" without genotypes, "GEN"
// genotyped, "COR" core animal, "GGR" genetic group, "xxx" any other.
std::string animal_type_label(int32_t type);

// The random-effect writer (write_randsolns in output/output.h) with the
// Cholesky factor of the coefficient matrix at the estimates given, from
// which the outlier statistics (options.aomran) are formed. The form
// without it makes the analysis' factor current first.
void write_randsolns(const cfactor_t& factor);

// Element (i, j) of the inverse of the coefficient matrix held in its
// storage (i, j equation numbers in the current order; 0 when either is 0).
double inverse_element(int32_t i, int32_t j);

// The identities and values of levels first..last from a file of the
// diagonal of the relationship matrix behind a general inverse (".hdiags",
// ".gdiags": running number from first, identity and value on each line);
// false, with the message "read error", when the file does not hold them so.
bool read_diagonal_file(const std::string& file, int32_t first, int32_t last, std::vector<int32_t>& id,
                        std::vector<double>& value);

// Makes sure the inbreeding coefficients of every pedigree are in
// nnrminverse.inbreed: computed in this run, read from "inbreed.bin" when
// that file fits this run, otherwise (reported) computed afresh.
void get_inbreed();

}  // namespace tvn
