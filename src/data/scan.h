// The first data scan and the set-up steps it runs: level code lists, means
// and standard deviations, distinct covariable values, residual-variance
// classes and basis functions of random regressions, social groups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/tvn_array.h"
#include "data/data.h"

namespace tvn {

// Basis functions of the random regressions at every level of their control variable.
void phimatrix();
// Residual-variance class of every level of the residual's control variable, then phimatrix.
void mm2ages();
// Sorted distinct values of every covariable (covmeans), one more pass over the data.
void collect_covalues();

namespace scan1st {

// Kinds of level lists.
enum class ListKind { fixed, random, extra, control, time };

// Adds the code of x (truncated) to the list of effect ieff of trait t of the given kind.
void accum_levels(int32_t t, int32_t ieff, ListKind kind, double x, std::string_view name);
// Adds the level code of the interaction of fixed effect f of trait t, formed from
// the values x1 and x2 of its two columns (common/codes.h: interaction_code).
void accum_interaction(int32_t t, int32_t f, double x1, double x2, std::string_view name);
// Inserts code into the list whose count is *nlev and whose codes start at codes
// (capacity maxlev); ieff and it are the list's indices for messages.
void accum_codelist(int32_t code, int32_t ieff, int32_t it, int32_t* nlev, int32_t* codes,
                    int32_t maxlev, std::string_view name);
// Stops when a list's new count exceeds its capacity.
void check_maxlevs(int32_t code, int32_t ieff, int32_t it, int32_t nlev, int32_t maxlev,
                   std::string_view name);
// Checks the code of genetic random effect r of trait t against its pruned pedigree.
void check_pedlist(int32_t t, int32_t r, double x, std::string_view name);
// Returns the memory of the lookup tables of accum_codelist and check_pedlist
// (the scan over, they are not needed again).
void release_lookup_tables();
// Covariance matrix of random-effect term r of trait t.
int32_t random_matrix(int32_t r, int32_t t);

// Accumulates value x of control variable m of trait t.
void accum_means(int32_t t, int32_t m, double x);
// One observation x into count n, sum, sum of squares, sum of squared
// deviations from the mean (updated with each value, so that values far
// from 0 keep their digits), minimum and maximum.
void accum_stat(int32_t* n, double& sum, double& ssq, double& dev, double& mn, double& mx, double x);
// The same for the n-th value x of a count kept elsewhere.
void accum_value(int32_t n, double& sum, double& ssq, double& dev, double& mn, double& mx, double x);
// Sum, sum of squares and sum of squared deviations of n values into mean
// and standard deviation (in sum and ssq).
void finalise_stat(int32_t n, double& sum, double& ssq, double dev);
// Means and standard deviations of everything, with the trait check.
void calculate_means();
// Stops for a covariable that takes one value only.
void check_covariation();
// In a SNP-by-SNP run, the stop for the data column of SNP covariable k of
// trait t whose placeholder values are unfit (what: how); nothing for
// another covariable.
void snp_placeholder_stop(int32_t k, int32_t t, std::string_view what);

}  // namespace scan1st

}  // namespace tvn
