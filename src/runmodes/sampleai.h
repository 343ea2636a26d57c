// The sampling run: replicates of the estimates of a finished analysis drawn
// from the normal distribution whose covariance matrix is the inverse of its
// average-information (AI) matrix, on the parameter scale or on the
// covariance scale, with the comparison of their moments with the AI
// sampling variances in "SumSampleAI.out".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/tvn_array.h"
#include "common/units.h"

namespace tvn {

// The AI matrix of the covariance components ("AvInfoCovs", order
// estimates.nsigs) and of the parameters ("AvInfoParms", order
// estimates.nparm, with the parameterisation of every matrix into
// estimates.para_form, logdiagonals and index), half-stored into a. Each
// must belong to the best point read (its log L within numbers.small of
// estimates.xbest) and to the model; any mismatch stops the run.
void read_aicovs(std::vector<double>& a);
void read_aipars(std::vector<double>& a);

namespace sample_aimatrix_detail {

// The state of one sampling run, shared by its steps. Packed matrices hold
// the upper triangle by rows.
struct SampleRun {
  // ---- the set sampled
  int32_t ksingle = -1;  // the single matrix sampled; -1 all
  int32_t mxord = 0;     // order of the single matrix, else the largest order
  int32_t krank = 0;     // fitted rank of the single matrix
  int32_t ncomps = 0;    // covariance components sampled
  int32_t npars = 0;     // parameters sampled
  int32_t ncomp0 = 0;    // components before the single matrix
  int32_t ipos = 0;      // parameters before the single matrix; then the running position
  int32_t kcur = 0;      // matrix being worked on
  std::string sampfile;  // samples file
  std::string sumline;   // one summary line, sent out by wr_mm2

  // ---- AI matrices and their decompositions
  std::vector<double> aicovs;  // packed nsigs: covariance-scale AI, then its inverse
  std::vector<double> aipars;  // packed nparm: parameter-scale AI, then its inverse
  Mat<double> eig1;            // (mxord, 0:krand): eigenvalues of the estimated matrices
  Vec<int32_t> ntrunc;         // (0:krand): samples changed by truncation
  Mat<double> vsamp;           // (ncomps, ncomps): sampling covariances of the components
  Vec<double> covlim;          // (ncomps): estimate + 8 sampling standard deviations
  Vec<double> zbar, zcov;      // sums (then means) and packed cross-products (then covariances)
  Vec<double> evals, evinv;    // eigenvalues of the decomposed matrix and reciprocals kept
  Mat<double> evecs;
  Vec<double> eiginv;          // eigenvalues of the inverse information of the sampled set
  int32_t nnonzero = 0;        // eigenvalues counted as non-zero in the summary
  double eigmax = 0, eigmin = 0;
  double diamin = 1e36, diamax = -1e36;

  // ---- the samplers
  std::vector<double> aihalf;  // packed input of get_qqlow, its work space afterwards
  Mat<double> qq;              // the factor: qq qq' = the matrix factored
  int32_t nvalid = 0;          // valid pivots
  Mat<double> aiinvp;          // (npars, npars): inverse AI of the sampled parameters
  Vec<double> estim;           // mean of the draws
  Vec<double> psums, psumsq;   // sums (then means) and packed cross-products of the parameters
  Vec<double> xsamp, covsamp, uplim;
  Vec<std::string> sampnames;  // parameter names
  int32_t ndraws = 0, nsamp = 0;
  int32_t ipoff = -1, ifirst = 0, ilast = 0, icpos = 0;
  bool badsample = false;
  TextOut samples;       // the samples file while the sampler runs
  std::string recline;   // one record of the samples file
  std::vector<double> mwork;  // one matrix of a draw (mfit x mfit)

  // ---- the driver's steps, in run order: up to the moments of the samples
  void draw_samples();
  void refuse_models();
  void choose_set();
  void read_best();
  void invert_aicovs();
  void decompose_pars();
  void decompose_covs();
  void sample();
  void moments();
  // ---- internal procedures
  // Pivoted Cholesky factor of the packed matrix of order n in aihalf into qq,
  // the pivots chosen on each diagonal relative to the element's own
  // variance (free of the units of the elements).
  void get_qqlow(int32_t n);
  void sample_covs();
  // x: packed matrix of order k, replaced by its eigenvalue truncation when
  // it is not of the fitted rank (eigenvalues relative to the scales of its
  // rows); counts a change in ntrunc(m).
  void truncate_ss(double* x, int32_t k, int32_t m);
  void sample_chols();
  // Matrix k of the parameter vector x into out (packed); badsample for a
  // matrix that is not valid or beyond the limits of the components.
  void sample2cov(int32_t k, int32_t& ncount, double* x, double* out);
  // One record of n values to the samples file.
  void write_record(const double* v, int32_t n);
  // The summary file and its screen lines; ends the run.
  void summary();
  void wr_mm2();
};

}  // namespace sample_aimatrix_detail

}  // namespace tvn
