// The parameters being estimated.
// Estimation state per covariance matrix; the parameter-file reader sets the
// start values below, the parameterisation fills in the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct estimates_t {
  // per covariance matrix 0..maxrand: Cholesky diagonals on the log scale (0/1)
  Vec<logical> logdiagonals;
  Vec<logical> change2logs;   // (0:mrand)
  Vec<int32_t> isamev;        // (0:mrand): matrix whose values this one shares; -9 none
  bool allsame = false;
  bool reorder = true;
  // ---- parameterisation (covariance matrices <-> parameter vector)
  Vec<std::string> para_form;   // (0:krand): "Variance", "Cholesky", "Original", "CanonDec"
  Vec<int32_t> nnparm;          // (0:krand): parameters of each matrix
  int32_t nparm = 0;            // all parameters
  int32_t nrparm1 = 0;          // residual matrix (all steps)
  int32_t nrparm2 = 0;          // "PEQ" effect
  int32_t nrparm = 0;           // nrparm1 + nrparm2: leading residual block
  int32_t ngparm = 0;           // nparm - nrparm
  int32_t nsigs = 0;            // covariance components of all matrices
  int32_t nsigz = 0;            // length of covvec and covnames
  Vec<double> parvec;           // (nparm)
  Vec<double> parbest;          // (nparm): best point
  Vec<double> parnew;           // (nparm): trial point of an AI-REML step
  Vec<double> parsave;          // (nparm): start of the current EM iterate
  Vec<std::string> parnames;    // (nparm), 14 characters
  Vec<std::string> covnames;    // (nsigz), 14 characters
  Vec<double> covvec;           // (nsigz)
  Vec<logical> parlogs;         // (nparm): parameter holds a logarithm
  Vec<logical> notfixed;        // (nparm)
  Vec<logical> notsame;         // (nparm)
  Array<int32_t, 2> iparnos;    // (4, nparm): matrix, row, column, step
  Array<int32_t, 4> jparnos;    // (mfit, mfit, 0:krand, steps): parameter of element
  Array<int32_t, 2> kparnos;    // (nparm, 2): pairs of equal parameters
  Array<int32_t, 2> index;      // (mfit*steps, 0:krand): row order of the Cholesky factor
  int32_t mestep = 1;           // residual step being processed
  int32_t npreres = 0;
  int32_t nrdend = 0;
  int32_t ngdstrt = 0;
  int32_t ngdend = 0;
  int32_t nrderivs = 0;
  int32_t ngderivs = 0;
  // (nparm): a variance held at its bound 0, its effect out of the data part
  // (the model without it); zero_reported: the best point is that of such a
  // model, and its matrices carry these variances as 0
  Vec<logical> atzero;
  bool zero_reported = false;
  // (nparm): a diagonal of a factor at its floor after the search, its effect
  // in the model: a matrix at the edge of its parameter space, whose other
  // parameters are maximised again with it held there while log L rises
  // beyond the floor
  Vec<logical> atfloor;
  // (0:krand; empty: all 1): the factor by which the floors of the diagonals
  // of a matrix's Cholesky factor lie below their ordinary value, on the
  // scale of the squared diagonal: lowered by the search along the edge of
  // the matrix and by a continuation that starts below the ordinary floor
  std::vector<double> floordepth;
  double xbest = -1e36;         // best log likelihood
  // log L of the point "BestPoint" holds while the searches have found none
  // as good (a continuation's start): the file is replaced only by a better
  // point; bestgroups: the matrix groups of the best point as the file holds
  // them, written to it or not
  double filebest = -1e36;
  std::vector<std::vector<double>> bestgroups;
  double xbest00 = -1e36;       // unpenalised log likelihood of the best point
  double bestpen = 0;           // half the penalty at the best point
  // the model's matrices (model.cov) as the first parameterisation of the
  // run left them: its starting values
  std::vector<double> startcov;
};

// One-letter labels of the covariance matrices 0..13 ("Z" the residual).
struct letters_t {
  std::string aa = "ZABCDEFGHIJKLM";
};

extern estimates_t estimates;
extern letters_t letters;

}  // namespace tvn
