// The writer of the fixed-effect solutions file and what rides on its
// traversal: the passes over the data file that count records and form raw
// means per level and per covariable value, the covariable curves and the
// LaTeX rows. Internal to src/output; the tests call the parts directly.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvn_array.h"

namespace tvn::fixsoln {

// Channels of the writer.
constexpr int fix_unit = 1;      // "FixSolutions.out"
constexpr int curve_unit = 19;   // "Curve_" files
constexpr int data_unit = 51;    // the data file
constexpr int tex_unit = 111;    // "covar.tex", then "fixed.tex"

// State of one call of write_fixsolns, shared by its passes and the curve
// writer.
struct work_t {
  Vec<double> dvec;      // record buffer of the data passes
  Vec<int32_t> nrecs;    // records per level (1..n) or per covariable value (lo..hi)
  Vec<double> fbar;      // sums of the trait values, then raw means
  Vec<double> svec;      // solutions of the levels as deviations from their average
  Vec<double> regcoeff;  // (0:mreg): coefficients of the current covariable level
  Vec<double> pvec;      // (1:mreg+1): basis values at one covariable value
  bool raw_means = true;  // the record counts and raw means of the effects are formed
  // the current covariable: trait, number, nesting level and number of
  // levels (1 when not nested), nesting effect (> 0 fixed, < 0 extra)
  int32_t t = 0, k = 0, l = 1, nlev = 1, neff = 0;
  int64_t lo = 0, hi = -1;  // its padded value range nint(min) - 1 .. nint(max) + 1
  std::string curve;                  // the open curve file
  std::set<std::string> curve_files;  // curve files written in this call
  // record counts and sums of the trait values per level of every fixed
  // effect of every trait ([t][i], levels from 0), formed by one pass over
  // the data at the first call of gather_fixinfo; the first code of no
  // level met for an effect (missed)
  struct level_counts {
    std::vector<int32_t> nrecs;
    std::vector<double> sum;
    bool missed = false;
    int32_t code = 0;
  };
  std::vector<std::vector<level_counts>> fixed;
  bool fixed_counted = false;
};

// Whether the record counts and raw means of the effects are formed (and
// the trailer line says so when not, the columns holding "n/a"): in every
// run, the solve-only runs too, unless the raw means are switched off.
bool raw_means_formed();

// Solution of original equation e (0 for an equation outside the system),
// and its standard error: the square root of the inverse diagonal when that
// is positive, else the value itself (0 outside the system).
double solution(int64_t e);
double std_error(int64_t e);

// Nearest integer, halves away from zero, of a value within 32 bits; false
// for one beyond (or not a number).
bool nint_checked(double x, int64_t& n);

// ---- passes over the data file (open on data_unit)
// Fixed effect i of trait t: nrecs, fbar and svec over its levels; returns
// the average solution of the levels (those outside the system count as 0).
// The first call counts the levels of every fixed effect in one pass.
double gather_fixinfo(work_t& w, int32_t i, int32_t t);
// Extra effect e of trait t: nrecs and fbar over its levels.
void gather_extinfo(work_t& w, int32_t e, int32_t t);
// Covariable k of trait t over its value range w.lo..w.hi; L the number of
// levels of the nesting effect (1: not nested), w.l the level counted.
void gather_covinfo(work_t& w, int32_t k, int32_t t, int32_t L);
// Adds the record in w.dvec with trait value y to the covariable counts.
void accum_covnos(work_t& w, double y, int32_t k, int32_t t, int32_t L);

// ---- covariable curves
// Name of the curve file of covariable k of trait t, unique among the names
// taken in this call (recorded in w.curve_files).
std::string curve_file(work_t& w, int32_t k, int32_t t);
// The name of that file without its end: stem + ".dat", or stem + "-<n>.dat".
std::string curve_stem(int32_t k, int32_t t);
// The start of the name of every curve file.
inline constexpr const char* curve_stem_prefix = "Curve_";
// The curve of the current covariable level (w.t, w.k, w.l of w.nlev) with
// the coefficients in w.regcoeff: opens the file at level 1, closes it
// after the last.
void covar_curve(work_t& w);

// ---- LaTeX rows and export records
// t-value of a solution (0 without a positive standard error) and its
// stars: "***", "** ", "*  " beyond 3.2905, 2.5758 and 1.96, else blanks.
double t_value(double sol, double se);
std::string stars(double t);

// Opens a result file on a channel (replaced); a failure stops the run.
void open_result(int u, const std::string& file);
// Closes a result file; a failed write stops the run naming the file.
void close_result(int u, const std::string& file);

}  // namespace tvn::fixsoln
