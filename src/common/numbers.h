// Counts, sizes and operational tolerances shared by all passes.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct numbers_t {
  int32_t ibig4 = 2147483647;
  int32_t ibig = 2147483647;
  double zero = 1e-8;
  double small = 1e-4;
  double eigzer = 1e-6;
  double psmall = 1e-3;
  double xlsmall = -3.4538776394910684;  // half the natural logarithm of psmall
  double zzero = 1e-16;
  double fudge_factor = 1e-8;  // added to the diagonals of the MME with "--fudge"
  int64_t newczhz = 0;         // size of the coefficient matrix asked for; -1: ask later
  int32_t isweet = 0;          // pairs of random effects of "--sweet"
  int32_t nrankx = 0;          // rank of the fixed part; -999: not determined
  int32_t nq = 0;              // traits
  int32_t krand = 0;           // random-effect covariance matrices given

  // ---- parameter-file reader
  int32_t mrand = 0;        // covariance matrices the arrays over matrices hold (0..mrand)
  int32_t mmeta = 0;        // distinct random-regression control variables
  int32_t mcov = 0;         // distinct covariables over traits
  int32_t mfix = 0;
  int32_t mext = 0;
  int32_t mfit = 0;         // largest order of a covariance matrix
  int32_t nq_repeats = 0;
  int32_t nq_single = 0;
  // --- data-file checks (sort check and repeated-record counts)
  Vec<int32_t> mxobs;       // (nq): most records of one trait on one individual
  // --- end data-file checks
  // per trait (1..nq)
  Vec<int32_t> nfix;        // fixed effects
  Vec<int32_t> ncov;        // covariables
  Vec<int32_t> nrand;       // random effects
  Vec<int32_t> next;        // extra effects
  Vec<int32_t> nmeta;       // control variables of random regression
  Vec<int32_t> nreff;       // random-effect coefficients
  Vec<int32_t> neff;
  Vec<int32_t> nfr;
  Vec<int32_t> n2fr;
  Vec<int32_t> nsemip;      // penalised-spline covariables
  // ---- model map
  Vec<int32_t> nfxx;        // (nq): fixed effects with the mean counted as one
  int32_t lim1 = 0;         // fixed regression coefficients over all traits
  double zero12 = 1e-12;
  double tolzer = 1e-12;
  // --- relationship inverses (added with the relationship-inverse builders)
  int32_t nanim = 0;  // animals of the pedigree list
  // --- end relationship inverses
  // ---- first data scan
  int32_t nsubject = 0;     // subjects (individuals with records); 0 without a subject column
  int32_t mobs = 0;         // most observations of one subject
  int32_t mobx = 0;         // mobs, at most parameters.maxobs
  int32_t maxnr = 0;        // first estimate of the equations one subject's records touch
  int32_t mreg = 0;         // largest number of fixed regression coefficients of a trait
  // --- recoding
  int32_t maxnrgg = 0;   // maxnr plus the genetic-group equations
  int32_t meff = 0;      // most effect positions of a record (largest neff)
  // --- end recoding
  // --- mixed-model assembly
  int32_t nsrow = 0;     // rows of the ordered system, the right-hand side last
  int32_t ndimrow = 0;   // last position of the design-row work vectors
  // --- end mixed-model assembly
};

extern numbers_t numbers;

}  // namespace tvn
