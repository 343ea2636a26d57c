// The model read from the parameter file. Names are kept as written (at most
// 20 characters, no padding; "" is a blank name). Arrays over covariance
// matrices run from 0 (the residuals) to numbers.mrand.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct model_t {
  // effect names per (effect, trait), 20 characters
  Array<std::string, 2> random;
  Array<std::string, 2> fixed;
  Array<std::string, 2> extra;
  Array<std::string, 2> rricontrol;
  std::string runopline;   // the run-options line of the parameter file
  int32_t subset_type = 0;  // > 0: write parameter files for subsets of traits
  // per covariance matrix 0..mrand: fitted rank and order
  Array<int32_t, 1> krfit;
  Array<int32_t, 1> kkfit;
  Vec<logical> mean;  // per trait 1..nq: a mean is fitted
  std::string analysis;     // analysis type as given (15 characters)
  std::string commentline;  // text of the COMMENT line (75 characters)

  // ---- parameter-file reader
  // analysis line
  int32_t anal_type = -9;        // 1 UNI, 2 MUV, 3 RR, 4 MRR, 5 SPE; -9 not given
  std::string bnalysis;          // "UNI", "MUV", "RR1", "MRR" or "SPE"

  // per trait (1..nq)
  Vec<std::string> trait;        // column name of the trait
  Vec<logical> subject_set;      // a subject identifier is given
  Vec<std::string> subjname;     // (MAXTRAIT): subject identifier

  // terms per (term, trait)
  Array<std::string, 2> covar;   // (MAXCOV, MAXTRAIT): covariables as written, with "(...)"
  Array<std::string, 2> covcov;  // (MAXCOV, MAXTRAIT): "XXX", or the code of a spline
  Array<std::string, 2> covzer;  // (MAXCOV, MAXTRAIT): "FIT", "IGN" or blank
  Array<std::string, 2> covrand; // (MAXRAND, MAXTRAIT): covariance structure
  Array<int32_t, 2> iqrun;       // (MAXTRAIT, MAXRAND): position of trait t in the line's list; -9
  Array<int32_t, 2> jqrun;       // (MAXTRAIT, MAXRAND): trait at position j of effect i
  Array<int32_t, 2> jqrun2;      // (MAXTRAIT, MAXRAND)
  Array<int32_t, 2> varset;      // (MAXRAND, MAXTRAIT): 1 once a VAR line names the effect
  Vec<std::string> rrcontrol;    // (MAXMETA): distinct control variables of random regression

  // covariance matrices 0..mrand
  Array<double, 2> cov;          // (n(2n+1), 0:mrand): values as read, upper triangle by rows
  Vec<std::string> krandom;      // name; "residual" for 0
  Vec<logical> diagonal;         // option "DIA"
  Vec<logical> identity;         // option "IDE"
  Vec<logical> nostart;          // option "NOS"
  Vec<logical> diagon1;          // diagonal option ending in "G1"
  // per random-effect covariance matrix 1..krand

  // residuals of random-regression analyses
  std::string rr_resvar;         // "HOM", "HET", "IND" or "FUN"
  int32_t rr_resteps = 1;        // residual-variance classes; 1 outside random regression
  std::string me_control;        // control variable of the classes
  Array<int32_t, 2> me_range;    // (2, rr_resteps): range of each class

  // ---- model map
  // covariables (mcov, nq): lowest and highest order, B-spline degree
  Mat<int32_t> nreg0, nreg, covdegree;
  // random-effect terms (mrand, nq): coefficients of a random-regression term,
  // its basis code (0 POL, 1 LEG, 2 BSP, 4 EIG, 8 ONE, 9 USR, -1 IDE) and degree
  Mat<int32_t> kfitrnd, irtype, spldegree;
  Vec<int32_t> ngeneff;          // (nq): terms with structure "NRM" or "SEX"
  Mat<int32_t> irmeta;           // (0:mrand, nq): control variable of a term; row 0 the residual's
  Mat<int32_t> jrmeta;           // (mmeta, nq): term that uses control variable j
  // covariance matrices
  Mat<int32_t> kranno;           // (krand, nq): term of matrix k in trait t; -c spline c; 0 none
  Mat<int32_t> nranno;           // (mrand, nq): matrix of term j
  Vec<int32_t> nnq;              // (krand): traits in which the matrix is fitted
  Vec<logical> ksigam;           // (krand+2): matrix joins two effects A+B
  Mat<int32_t> kqrun;            // (2nq, 0:krand+2): traits of each matrix in order
  Vec<logical> semiprnd;         // (krand): carries a penalised spline
  Vec<int32_t> semipno;          // (krand): that spline covariable
  Mat<int32_t> mark_sigam;       // (mrand, nq): 1 effect A, 2 effect B of a joint matrix; -1
  Mat<int32_t> kranno2, nranno2; // (krand, nq), (mrand, nq): effect B of a joint matrix
  Vec<int32_t> nnq2;             // (krand): traits of effect B
  Mat<int32_t> add_sigam;        // (mrand, nq): offset of a term's block in its joint matrix
  // random regression
  Vec<int32_t> kkmeta;           // (0:krand): control variable; 0 the residual's
  Vec<int32_t> rrtype, rrdegree; // (krand): basis code and degree
  Vec<int32_t> mrrfit;           // (mmeta): most coefficients on the control variable
  Mat<int32_t> ksfit;            // (krand, nq): coefficients of matrix k in trait t
  Mat<int32_t> kzfit;            // (mrand, nq): coefficients of a term of a joint matrix
  // --- relationship inverses (added with the relationship-inverse builders)
  Vec<std::string> kovrnd;       // (krand) covariance structure: "NRM", "SEX", "HIN", "GIN", ...
  // --- end relationship inverses
  // ---- first data scan
  Vec<int32_t> me_runno;         // (levels of the residual's control variable): residual class
};

extern model_t model;

}  // namespace tvn
