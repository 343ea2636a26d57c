// Solutions of random effects whose solution vector alone does not give the
// value on the scale of the traits: a factor-analytic model fitted as a
// common-factor effect and the specific-factor effect after it, and the
// marker effects of the hybrid marker model with the breeding values of
// its animals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvn {

// Units of the marker-effect files.
constexpr int marker_unit = 13;     // "RnSoln_MarkerEffects.dat"
constexpr int marker_tr_unit = 131; // "RnSoln_MarkerEffects-tr.dat"
constexpr int fa_unit = 1;          // the combined factor-analytic file

// For effect t the specific factors of the common-factor effect t - 1: the
// file "RnSoln_" + first letter of effect t - 1 + "+" + name of t + "-tr.dat"
// with common and specific parts and their sum per level and trait, when the
// two effects form a factor-analytic pair; Lc (m x m, column-major) the
// factor of the common-factor covariance matrix.
void ffa_model(int32_t t, const std::vector<double>& Lc, int32_t m);

// Lines of the marker effect t into the open solution file (and the
// back-transformed one in principal-component analyses), after the files of
// the marker solutions themselves: breeding values of the animals, from
// their own equations or, for genotyped animals, their genotypes times the
// marker solutions. L (m x m): the factor of its covariance matrix; nzero
// counts the solutions exactly zero.
void marker_re(int32_t t, const std::vector<double>& L, int32_t m, int64_t& nzero);

}  // namespace tvn
