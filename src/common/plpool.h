// Pooling of part-analysis estimates by penalised likelihood.
#pragma once

#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct plpool_t {
  bool pseuped_set = false;  // a pseudo-pedigree design was given
  double part_small = 1e-4;  // floor for eigenvalues of pooled matrices
  // ---- set from the parameter file (option blocks)
  std::string pseudoped;            // design keyword (7 characters)
  bool pseuped_inbuilt = false;     // one of the inbuilt designs
  int32_t nfam = -1;                // family size of the design; -1 before one is read
  int32_t nff = 0;                  // nfam(nfam+1)/2
  int32_t lsire = 1;
  int32_t ldam = 1;
  int32_t lpro = 1;
  int32_t igen = -1;                // covariance matrices of the design; -1 none
  int32_t icsq = -1;
  int32_t imat = -1;
  int32_t ires = 0;                 // residual matrix of the design
  Array<double, 2> pseucov;         // (nff, 0:krand): coefficient matrices, half-stored
  Vec<int32_t> kqvec;               // (0:krand)
  double part_deltal = 0.005;       // convergence criterion of the pooling cycle
  bool part_singlin = false;        // all part estimates in one file
  bool make_pentarget = false;      // shrinkage target from the pooled matrices
  // ---- part estimates and the pseudo pedigree of the maximisation
  int32_t ll = 1;                   // mean-square levels the arrays over levels hold
  Array<int32_t, 2> itr;            // (0:mfit, nfiles): traits of each part, then their numbers
  Array<double, 4> pcovs;           // (mfit, mfit, 0:krand, nfiles): part estimates
  double dfw = -1.0;                // degrees of freedom within the smallest family unit
  double dfc = 0.0;                 // "fullsib": between dams within sires
  double dfb = 0.0;                 // between sires or families
  Vec<double> dfvec;                // (ll): degrees of freedom of the levels in order
  // ---- one evaluation of the pooling likelihood
  bool part_derivs = false;         // the evaluation forms derivatives too
  Array<double, 3> sigall;          // (mfit, mfit, 0:krand): pooled matrices at the point
  Array<double, 3> der1sig;         // (mfit, mfit, nparm): their derivatives by parameter
  Array<double, 4> qqall;           // (L, L, nparm, ll): V^-1 dV of the current part
  Vec<logical> qqall0;              // (nparm): no derivative terms in the current part
  // ---- the runs of the penalised pooling run
  int32_t krand1 = 0;               // slot of the phenotypic matrix in zig; 0 without random effects
  Array<double, 3> sig;             // (mfit, mfit, 0:krand): matrices of the run just finished
  Vec<double> fnorm;                // (npenal): summed F-norms of the differences to run 0
  Vec<double> fnormp;               // (npenal): F-norm of the phenotypic difference to run 0
  Array<double, 3> eigall;          // (mfit, 0:krand, 0:npenal): eigenvalues of every matrix and run
  Array<double, 4> zig;             // (mfit, mfit, 0:krand1, 0:npenal): matrices of every run
};

extern plpool_t plpool;

}  // namespace tvn
