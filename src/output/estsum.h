// The pieces of the estimates summary: covariance matrices from the model's
// components, the one numbering of the component vector, sampling
// covariances from the average-information matrix and the block of one
// covariance matrix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvn_array.h"

namespace tvn {

// Channels of the summary ("SumEstimates.out" or "BestSoFar.out") and of
// "BestExtended".
inline constexpr int sum_unit = 3;
inline constexpr int ext_unit = 103;

// ---- the component vector
// Component: element (i, j), i <= j, of matrix k (0 the residual), residual
// step t (1 outside the residual steps of a random regression).
struct component_t {
  int32_t k, i, j, t;
};
// Order of the components of matrix k (1 for a diagonal matrix of one
// shared variance) and whether only its diagonal is held.
int32_t comp_order(int32_t k);
bool comp_diagonal(int32_t k);
// The covariance components in the order of the component vector: the
// residual matrix step by step, the permanent-environment effect within the
// residual (rows of traits with repeated records only), the other random
// effects in increasing number; each by the rows of its upper triangle or
// its diagonal. Stops when the count differs from estimates.nsigs.
std::vector<component_t> covariance_components();

// Positions of the components, by matrix, element and residual step.
class component_index {
 public:
  component_index();
  const std::vector<component_t>& list() const { return list_; }
  // Position of element (i, j) in either order; 0 when it has none.
  int32_t position(int32_t k, int32_t i, int32_t j, int32_t t = 1) const;

 private:
  std::vector<component_t> list_;
  std::vector<std::vector<int32_t>> at_;  // per (k, t): position by packed element
  std::vector<int32_t> first_;            // first slot of each matrix in at_
};

// Phenotypic covariances follow the components in single- and multiple-trait
// analyses: position of (i, j) of traits 1..nq, 0 in other analyses.
bool has_phen_positions();
int32_t phen_position(int32_t i, int32_t j);

// Contribution of element (u, v) of matrix k with weight w to the phenotypic
// covariance of traits p and q (p <= q).
struct phen_term_t {
  int32_t p, q, k, u, v;
  double w;
};
// All contributions of the residual and the random effects (those carrying
// penalised-spline coefficients excepted): the value of a phenotypic
// covariance and its sampling covariances come from the same list. A row
// whose trait lies outside 1..nq stops the run ("err get_iq").
std::vector<phen_term_t> phenotypic_terms();
// Trait of row i of matrix k (0 the residual, rows are traits).
int32_t row_trait(int32_t k, int32_t i);
// The listing of the trait map and the stop for a row without a valid trait.
[[noreturn]] void bad_row_trait(int32_t k, int32_t i, int32_t d);

// User-defined functions name only components, phenotypic covariances and
// earlier weighted sums; otherwise the run stops, naming the function.
void check_usrdefs();

// ---- covariance matrices
// sig (mfit, mfit, 0:krand) from model.cov; random-regression residual
// steps go to residualvars.eevec instead.
void covvec2sig(Array<double, 3>& sig);
// The phenotypic matrix (mfit, mfit) from the stack; ok when formed, its
// components then also stand in estimates.covvec.
void calc_phenvars(const Array<double, 3>& sig, bool& ok, Mat<double>& phen);
// estimates.covvec(1..nsigs) from the stack (and the residual steps).
void sig2covvec(const Array<double, 3>& sig);

// ---- sampling covariances
// derivs.hess2 and derivs.cov2vec from the AI matrix; options.serrors stays
// set only when this succeeds.
void approxai_covs();
// Coefficients of the linear functions (z, z) and derivs.cov2vec.
void set_lin_funcs(Mat<double>& linfun);
// Rows and columns nsigs+1..nsigz of derivs.hess2 from the coefficients.
void lin_func_covs(const Mat<double>& linfun);

// ---- information without full rank
// The sampling covariances from an information matrix a (half-stored,
// order n) whose slot i is measured in unit[i - 1]: the eigen-decomposition
// of U a U (U the diagonal of the units), directions with an eigenvalue below
// numbers.eigzer (or lost in the rounding of the largest) dropped; null marks
// the slots with a loading of 0.1 or more on a dropped direction: the data
// carry no information on them.
struct info_inverse_t {
  std::vector<double> cov;  // n x n, column-major
  std::vector<bool> null;
  int32_t dropped = 0;
};
info_inverse_t invert_information(const double* a, int32_t n, const std::vector<double>& unit);
// The mark of a sampling variance that is not available (a quiet NaN: every
// function of it is not available either).
double not_available();
// A sampling error in the field of the one-item format fmt of the given
// width: "n/a", right-aligned, when it is not available.
std::string se_field(double v, std::string_view fmt, int width);

// ---- the block of one covariance matrix
// k: 0 residual, 1..krand random effects, krand+1 phenotypic matrix, krand+2
// a sum of paired effects; S and Ph full storage with leading dimension
// numbers.mfit; R: variance ratios wanted (Ph formed).
void write_covmat(int32_t k, int32_t n, int32_t r, const double* S, const double* Ph, bool R,
                  Vec<std::string>& covlines, Mat<double>& texvals);

}  // namespace tvn

namespace tvn {

// ---- sections of the summary, written on sum_unit
// A section title placed into a rule of 78 "*" from column 6, after a blank
// line.
void write_title(std::string_view title);
// Convergence criteria of the last three iterates.
void wr_conv_crit();
// User-defined weighted sums, variance ratios and correlations; the sums'
// values go to their places in estimates.covvec.
void write_usrdef();
// The residual (measurement-error) matrix of every class of a random
// regression; failed is raised when a sampling variance is negative.
void write_mecovs(bool& failed);

}  // namespace tvn
